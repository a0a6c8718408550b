// The till's interface for one page, over a message channel: the host's services,
// the interface loop, the page session and the application shell. Both
// executables use it: the window (tolvan) and the loopback server (tolvan-serve).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/host_runtime.h"

namespace tolvan::host {

class TillApp {
 public:
  // `sendToPage` is called on the interface loop with each message for the page;
  // the transport hands it to its own thread.
  TillApp(HostOptions options, std::function<void(std::string)> sendToPage);
  ~TillApp();  // calls shutdown() when it has not run
  TillApp(const TillApp&) = delete;
  TillApp& operator=(const TillApp&) = delete;

  // A message from the page; any thread.
  void receive(std::string message);
  // Saves what must survive (the open tickets), then stops the interface loop.
  // Blocks; safe to call twice.
  void shutdown();
  // The host's command door, for what the transport itself asks of the host (the
  // window's link script opening an address). Any thread.
  const Dispatcher& dispatcher() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan::host
