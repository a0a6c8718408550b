// The updater command group: "plugin:updater|check" and
// "plugin:updater|download_and_install", against the one compiled-in endpoint.
//
//   check {} -> null when no newer version is offered, else
//       {rid, currentVersion, version, date, body, rawJson}; the found update is
//       held under `rid` until the program ends, so that an install that failed
//       (or whose restart failed) can be tried again with the same `rid`.
//       The endpoint must be https ("The configured updater endpoint must use a
//       secure protocol like `https`.", before any request). GET with Accept
//       "application/json": 204 is no update; another status outside 200..299 fails
//       with "update endpoint did not respond with a successful status code"; a
//       request that cannot be carried out fails with "error sending request for
//       url (<endpoint>): <reason>". Then the manifest (manifest.h): a version not
//       above the running one is no update; the platform entry is chosen last.
//
//   download_and_install {onEvent: channel, rid} -> null once the new program is
//       installed (the caller then asks "plugin:process|restart" to start it).
//       On the channel (host/channel.h): {event: "Started", data: {contentLength}}
//       (null when the server does not say), {event: "Progress", data:
//       {chunkLength}} per received piece, {event: "Finished"} when the download is
//       complete. Then, in this order, each failure stopping everything after it:
//       - the minisign signature against the public key (minisign.h);
//       - the signed trusted comment must name the offered version ("version:<v>"
//         as one of its tab-separated fields), so that an older signed package
//         cannot be offered as a newer one;
//       - the package kind by its first bytes (package.h);
//       - the hand-over (handover.h): the installed program is replaced atomically.
//       Nothing is written before all checks have passed. The package address must
//       be https; the package is held in memory, at most kMaxPackageBytes. One
//       install runs at a time.
//
// Requests run on the group's own threads; answers and channel messages come from
// there. Failure texts never hold the signature or key.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/command.h"

namespace tolvan::host {
class Dispatcher;
}

namespace tolvan::host::updater {

inline constexpr std::size_t kMaxPackageBytes = std::size_t{256} * 1024 * 1024;
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} * 1024 * 1024;

// What tests and tolvan-serve may put in place of the compiled-in settings. The
// product (`tolvan`) never sets any of them.
struct UpdaterOverrides {
  std::string endpoint;                     // empty: the compiled-in endpoint
  std::string pubkey;                       // empty: the compiled-in public key
  std::filesystem::path installedProgram;   // empty: this program's own file
  std::function<void()> endProgram;         // empty: SIGTERM to this process (process group)
  // No update channel at all: a check finds nothing and sends nothing (tolvan-serve
  // unless it is given an endpoint: it must never install the product over itself).
  bool disabled = false;
};

struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;
  std::string currentVersion;
  std::filesystem::path installedProgram;
  std::filesystem::path extraCaFile;  // tests only
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::seconds stallTimeout{60};
  bool disabled = false;  // see UpdaterOverrides
};

class UpdaterGroup {
 public:
  explicit UpdaterGroup(UpdaterSettings settings);
  // Stops the transfers under way and waits for the group's threads.
  ~UpdaterGroup();
  UpdaterGroup(const UpdaterGroup&) = delete;
  UpdaterGroup& operator=(const UpdaterGroup&) = delete;

  void registerWith(Dispatcher& dispatcher);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvan::host::updater
