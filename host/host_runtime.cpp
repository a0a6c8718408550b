#include "host/host_runtime.h"

#include <cstdlib>

#include "host/config/command_policy.h"

namespace tolvan::host {

std::filesystem::path defaultAppDataDir() {
  constexpr const char* kIdentifier = "com.quenmar.tolvan";
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kIdentifier;
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/tmp") / ".local" / "share" / kIdentifier;
}

HostRuntime::HostRuntime(HostOptions options)
    : options_(std::move(options)),
      workers_(options_.workerThreads),
      dispatcher_(config::commandPolicy()),
      sql_(workers_, options_.appData, {{kDatabaseAddress, sql::builtinMigrations()}}),
      http_(http::HttpOptions{options_.extraCaFile, options_.httpConnectTimeout, options_.httpStallTimeout}),
      path_(options_.appData),
      fs_(workers_, options_.appData) {
  sql_.registerWith(dispatcher_);
  http_.registerWith(dispatcher_);
  path_.registerWith(dispatcher_);
  fs_.registerWith(dispatcher_);
}

HostRuntime::~HostRuntime() {
  // Queued commands finish before the databases close.
  workers_.stop();
  sql_.closeAll();
}

}  // namespace tolvan::host
