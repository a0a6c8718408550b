// The host's services for one run: the worker threads, the dispatcher with the
// compiled-in command policy, and the command groups registered on it.
#pragma once

#include <chrono>
#include <filesystem>

#include "host/config/app_config.h"
#include "host/dispatcher.h"
#include "host/fs/fs_group.h"
#include "host/fs/path_group.h"
#include "host/http/http_group.h"
#include "host/opener/opener_group.h"
#include "host/process/process_group.h"
#include "host/sql/sql_group.h"
#include "host/updater/updater_group.h"
#include "host/worker_pool.h"

namespace tolvan::host {

// The database address the interface opens, and to which the migrations belong.
inline constexpr const char* kDatabaseAddress = "sqlite:tolvan.db";

struct HostOptions {
  std::filesystem::path appData;  // the application-data folder (database and image cache)
  std::size_t workerThreads = 8;
  // HTTP: certificates trusted besides the system's store (tests only; the product
  // leaves it empty), and the limits that keep a request from hanging.
  std::filesystem::path extraCaFile;
  std::chrono::milliseconds httpConnectTimeout{15000};
  std::chrono::seconds httpStallTimeout{60};
  // The update channel's test seam: another endpoint, key, installed program or way
  // to end (tests and tolvan-serve only; the product leaves it empty).
  updater::UpdaterOverrides updater;
};

// The updater's settings for `options`: the endpoint, public key and version of
// the configuration record `record`, unless the options put others in their place.
updater::UpdaterSettings updaterSettingsFor(const HostOptions& options, const config::AppConfiguration& record);

// $XDG_DATA_HOME/com.quenmar.tolvan, else ~/.local/share/com.quenmar.tolvan. Each
// variable counts only when it holds an absolute path; throws std::runtime_error
// with a message for the user when neither does.
std::filesystem::path defaultAppDataDir();

class HostRuntime {
 public:
  explicit HostRuntime(HostOptions options);
  ~HostRuntime();

  Dispatcher& dispatcher() { return dispatcher_; }
  const std::filesystem::path& appData() const { return options_.appData; }

 private:
  HostOptions options_;
  WorkerPool workers_;
  Dispatcher dispatcher_;
  sql::SqlGroup sql_;
  http::HttpGroup http_;
  fs::PathGroup path_;
  fs::FsGroup fs_;
  opener::OpenerGroup opener_;
  updater::UpdaterGroup updater_;
  process::ProcessGroup process_;
};

}  // namespace tolvan::host
