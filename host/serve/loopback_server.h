// The loopback server of tolvan-serve: the page's compiled-in files over HTTP and
// the page's message channel over a WebSocket, on 127.0.0.1 only.
//
// It is a local server, and safe as one:
//   - it listens on 127.0.0.1 and nowhere else;
//   - each run draws a random token; the address it prints carries it
//     (http://127.0.0.1:<port>/?token=<t>). Loading the page with the right token
//     sets an HttpOnly, SameSite=Strict cookie, and every other request, the
//     WebSocket upgrade included, needs that cookie;
//   - the Host header must name 127.0.0.1:<port> or localhost:<port>, and the
//     WebSocket's Origin must be http://127.0.0.1:<port> or http://localhost:<port>;
//   - anything else is answered 403.
// The page carries the same content-security policy as in the window.
//
// Routes: the asset table's files ("/" is index.html); "/asset/<percent-encoded
// absolute path>" for files of the product image cache (the page's asset addresses,
// within the same scope as the window's asset scheme); "/ws" for the channel.
//
// One page at a time: a new channel takes the place of the one before it, which is
// closed with the close code kTakenOverCloseCode so that its page can say so.
//
// An accept that fails (out of file descriptors, say) is tried again after a pause;
// the connections already open are served meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "host/app/asset_table.h"

namespace tolvan::host::serve {

// The WebSocket close code of a page whose place another page has taken.
inline constexpr std::uint16_t kTakenOverCloseCode = 4001;

// Sends one text message to the page; any thread. Does nothing once the channel
// has closed.
using SendToPage = std::function<void(std::string message)>;

// What a channel's owner hands back for one page connection.
struct PageChannel {
  std::function<void(std::string message)> receive;  // a message from the page (server thread)
  std::function<void()> closed;                      // the channel ended (server thread)
};

// Called on the server's thread for each new page connection.
using SessionFactory = std::function<PageChannel(SendToPage send)>;

struct ServerOptions {
  std::uint16_t port = 1420;  // 0: a free port
  std::span<const Asset> assets;
  std::filesystem::path appData;  // "$APPDATA" of the image cache scope
  SessionFactory sessions;
  // For tests only: holds each message to the page back by a random time up to
  // this long (in order: a message never overtakes the one before it), so that
  // renders reach the page late, while the user goes on typing. 0: none.
  std::chrono::milliseconds maxSendDelay{0};
  std::uint64_t sendDelaySeed = 0;
};

class LoopbackServer {
 public:
  // Binds and listens at once (throws when the port cannot be had); serves on a
  // thread of its own until stop() or destruction.
  explicit LoopbackServer(ServerOptions options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // http://127.0.0.1:<port>/?token=<token>
  std::string url() const;
  // Closes the channel and stops serving; blocks until the server's thread ends.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan::host::serve
