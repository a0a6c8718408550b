#include "host/host_runtime.h"

#include <cstdlib>
#include <stdexcept>

#include "host/config/app_config.h"
#include "host/config/command_policy.h"

namespace tolvan::host {

std::filesystem::path defaultAppDataDir() {
  const std::string kIdentifier(config::kIdentifier);
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kIdentifier;
  }
  // Without a home there is no folder of this user's own: a shared one such as /tmp
  // would hand the database to every user of the machine.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/')
    throw std::runtime_error(
        "no folder for the till's data: neither HOME nor XDG_DATA_HOME is set to an absolute path");
  return std::filesystem::path(home) / ".local" / "share" / kIdentifier;
}

namespace {

// The program that updates replace and restarts start: this program's own file, as
// it was when the program started.
std::filesystem::path installedProgram(const HostOptions& o) {
  return o.updater.installedProgram.empty() ? process::runningProgram() : o.updater.installedProgram;
}

}  // namespace

updater::UpdaterSettings updaterSettingsFor(const HostOptions& o, const config::AppConfiguration& record) {
  const config::UpdaterChannel channel = config::updaterChannel(record);
  updater::UpdaterSettings s;
  s.endpoint = o.updater.endpoint.empty() ? channel.endpoint : o.updater.endpoint;
  s.pubkey = o.updater.pubkey.empty() ? channel.pubkey : o.updater.pubkey;
  s.currentVersion = record.version;
  s.installedProgram = installedProgram(o);
  s.extraCaFile = o.extraCaFile;
  s.connectTimeout = o.httpConnectTimeout;
  s.stallTimeout = o.httpStallTimeout;
  s.disabled = o.updater.disabled;
  return s;
}

HostRuntime::HostRuntime(HostOptions options)
    : options_(std::move(options)),
      workers_(options_.workerThreads),
      dispatcher_(config::commandPolicy()),
      sql_(workers_, options_.appData, {{kDatabaseAddress, sql::builtinMigrations()}}),
      http_(http::HttpOptions{options_.extraCaFile, options_.httpConnectTimeout, options_.httpStallTimeout}),
      path_(options_.appData),
      fs_(workers_, options_.appData),
      opener_(workers_),
      updater_(updaterSettingsFor(options_, config::compiledConfiguration())),
      process_(installedProgram(options_), options_.updater.endProgram) {
  // The shell's own core group.
  path_.registerWith(dispatcher_);
  // The command groups, in their fixed order. Registering opens nothing: no file,
  // no database, no connection.
  opener_.registerWith(dispatcher_);
  http_.registerWith(dispatcher_);
  updater_.registerWith(dispatcher_);
  process_.registerWith(dispatcher_);
  fs_.registerWith(dispatcher_);
  sql_.registerWith(dispatcher_);
}

HostRuntime::~HostRuntime() {
  // Queued commands finish before the databases close.
  workers_.stop();
  sql_.closeAll();
}

}  // namespace tolvan::host
