// The link opener command group: "plugin:opener|open_url".
//
//   open_url {url} -> null once the system has been asked to open the address with
//       its default program (a web browser, a mail or phone program). The address
//       must lie inside the call's scope, which for this group is the group-wide
//       opener scope of the command policy (mailto:, tel:, http:, https:);
//       otherwise the call fails with "Not allowed to open url <url>" and nothing
//       is started. Naming a program to open it with (`with`) is refused: the
//       system's own choice is the only one.
//
// The address is handed to the launcher as one value, never through a shell. The
// product's launcher asks GIO (g_app_info_launch_default_for_uri); it needs no
// window or display of its own, so the group can be built and called anywhere.
// Launching runs on the host's worker threads.
#pragma once

#include <functional>
#include <string>

namespace tolvan::host {
class Dispatcher;
class WorkerPool;
}  // namespace tolvan::host

namespace tolvan::host::opener {

// Opens `url` with the system's default program. Answers an empty text on success,
// else the reason it failed.
using Launcher = std::function<std::string(const std::string& url)>;

// The product's launcher, through GIO.
std::string launchWithSystem(const std::string& url);

class OpenerGroup {
 public:
  explicit OpenerGroup(WorkerPool& workers, Launcher launcher = launchWithSystem);

  void registerWith(Dispatcher& dispatcher);

 private:
  WorkerPool& workers_;
  Launcher launcher_;
};

}  // namespace tolvan::host::opener
