/*
 * Serves the page over HTTP and its messages over a WebSocket, all on one io_context run by one
 * thread, so connections and channels need no lock among themselves. The accept loop starts a
 * coroutine for each connection, which answers plain requests in turn or, after checking an
 * upgrade, hands its socket to a Channel. Text from the page goes straight to the session's
 * handlers; text to the page may come from other threads and is posted to the server's thread.
 * Stopping cuts off that posting first, then closes the acceptor and the channel on the server's
 * thread and joins it.
 */
#include "host/serve/loopback_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "host/app/asset_scope.h"
#include "host/config/app_config.h"
#include "host/config/csp.h"

namespace tolvan::host::serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// How long a failed accept waits before the next.
constexpr std::chrono::milliseconds kAcceptRetryPause{200};

// Draws 32 random bytes and writes each as two hex digits, high half first: 0xA7 becomes "a7". The
// 64 characters need no escaping in an address or a cookie.
std::string randomToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the access token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference is, so the timing does not tell
// how much of a guess was right. It needs equal lengths, which are checked first.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of `name` in a query text ("a=1&token=..."), taken as it stands.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
  // For "a=1&token=ab" the first round drops "a=1&" and the second returns "ab". The first match
  // wins, a bare "token" gives an empty value rather than nullopt, and the result points into
  // `query`.
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2").
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
  // The blank after each ';' is trimmed, so "a=1; b=2" yields "2" for b. A part without '=' is
  // passed over, and the result points into `header`.
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Hands messages for the page to the server's thread while the server lives.
struct Poster {
  // Held across asio::post as well, so that once stop() has cleared `io` under it no post is still
  // using the io_context.
  std::mutex mutex;
  // Null before the server is set up and after it stops; messages are then dropped.
  asio::io_context* io = nullptr;
  template <class F>
  void post(F&& f) {
    std::lock_guard lock(mutex);
    if (io != nullptr) asio::post(*io, std::forward<F>(f));
  }
};

using Clock = std::chrono::steady_clock;

// One page's WebSocket with its outgoing queue, used on the server's thread only. A stream allows
// one write at a time, so send() only queues while a write or a hold is pending, and each finished
// write starts the next.
class Channel {
 public:
  explicit Channel(tcp::socket socket) : ws(std::move(socket)), holdTimer(ws.get_executor()) {}

  // Sends `message` no earlier than `due`, after the messages sent before it.
  void send(std::string message, Clock::time_point due = {}) {
    if (closed) return;
    // A later message takes over a later due time: after one due at 50 ms, one due at 20 ms also
    // waits until 50. The message being written is still in the queue here.
    if (!queue.empty() && due < queue.back().due) due = queue.back().due;
    queue.push_back({std::move(message), due});
    if (!writing) writeNext();
  }

  // Tells the page that another page has taken its place (close code
  // kTakenOverCloseCode) and ends the channel; the read loop then finishes. A page
  // that does not answer the close is cut off by the handshake time-out.
  void takeOver() {
    if (closed) return;
    closed = true;
    // Keeps the channel alive until the close has finished, even if its read loop ends first.
    auto keep = self.lock();
    ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(kTakenOverCloseCode), "taken over"), [keep](beast::error_code) {});
  }

  // Ends the channel at once; the read loop then finishes.
  void drop() {
    closed = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close(ec);
  }

  websocket::stream<tcp::socket> ws;
  PageChannel handlers;
  bool closed = false;
  // Set by runChannel. Weak, so that the channel does not own itself; pending operations lock it
  // to keep the channel alive until they complete.
  std::weak_ptr<Channel> self;

 private:
  struct Pending {
    std::string text;
    Clock::time_point due;
  };

  // Needs a non-empty queue. It waits until the front message is due, then writes it; `writing`
  // stays true until nothing is pending.
  void writeNext() {
    writing = true;
    auto keep = self.lock();
    if (queue.front().due > Clock::now()) {
      holdTimer.expires_at(queue.front().due);
      holdTimer.async_wait([this, keep](beast::error_code ec) {
        if (ec || closed) {
          writing = false;
          return;
        }
        writeNext();
      });
      return;
    }
    ws.text(true);
    // The buffer points into the front element, which therefore leaves the queue only when the
    // write is done. Adding to the back of a deque does not move it.
    ws.async_write(asio::buffer(queue.front().text), [this, keep](beast::error_code ec, std::size_t) {
      queue.pop_front();
      if (ec || queue.empty() || closed) {
        writing = false;
        if (ec) queue.clear();
        return;
      }
      writeNext();
    });
  }

  // Due times never fall from front to back.
  std::deque<Pending> queue;
  asio::steady_timer holdTimer;
  bool writing = false;
};

}  // namespace

// The server's state. Token, port and cookie name are fixed before the thread starts and only read
// afterwards; `current` and `delays` belong to the server's thread from then on.
struct LoopbackServer::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)), token(randomToken()) {}

  ServerOptions options;
  std::string token;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::string cookieName;
  std::shared_ptr<Channel> current;
  std::shared_ptr<Poster> poster = std::make_shared<Poster>();
  std::thread thread;
  std::once_flag stopOnce;

  bool hostAllowed(std::string_view host) const {
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }
  // Browsers name the opening page's origin in a WebSocket handshake, so pages of other sites are
  // refused. A missing header reads as empty and is refused as well.
  bool originAllowed(std::string_view origin) const {
    const std::string suffix = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
  }
  bool cookieAllowed(const Request& req) const {
    auto it = req.find(http::field::cookie);
    if (it == req.end()) return false;
    std::optional<std::string_view> value = cookieValue(it->value(), cookieName);
    return value && sameSecret(*value, token);
  }

  // A short text answer that is not cached and keeps the connection open if the request asked for
  // that.
  Response plain(const Request& req, http::status status, std::string_view text) const {
    Response res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = text;
    res.prepare_payload();
    return res;
  }

  // Everything but the WebSocket upgrade.
  Response handle(const Request& req) const {
    // Host first, then token or cookie, then the method: a caller without access gets 403 whatever
    // it asks, and 405 goes only to one already let in.
    if (!hostAllowed(req[http::field::host])) return plain(req, http::status::forbidden, "Forbidden");
    std::string_view target = req.target();
    std::size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

    // The page load with the run's token lets the browser in: it gets the cookie.
    bool setCookie = false;
    if (std::optional<std::string_view> given = queryValue(query, "token")) {
      // A token in the query is decisive: a wrong one, or one on another path, is refused even
      // when the cookie is right.
      if (!(path == "/" || path == "/index.html") || !sameSecret(*given, token))
        return plain(req, http::status::forbidden, "Forbidden");
      setCookie = true;
    } else if (!cookieAllowed(req)) {
      return plain(req, http::status::forbidden, "Forbidden");
    }
    if (req.method() != http::verb::get) return plain(req, http::status::method_not_allowed, "Method Not Allowed");

    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // The first address carries the token; this keeps it out of the Referer header of later
    // requests.
    res.set("Referrer-Policy", "no-referrer");
    res.set("Cross-Origin-Resource-Policy", "same-origin");
    res.set("Content-Security-Policy", std::string(config::kContentSecurityPolicy));
    if (setCookie)
      res.set(http::field::set_cookie, cookieName + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");

    constexpr std::string_view kAssetPrefix = "/asset/";
    if (path.starts_with(kAssetPrefix)) {
      // Keeps the prefix's last slash: "/asset/%2Fhome" is passed on as "/%2Fhome". A path that
      // does not resolve and a file that cannot be opened both give 404.
      std::optional<std::filesystem::path> file =
          resolveAssetPath(path.substr(kAssetPrefix.size() - 1), options.appData,
                           config::compiledConfiguration().security.assetScope);
      std::optional<std::string> data = file ? readFile(*file) : std::nullopt;
      if (!data) return plain(req, http::status::not_found, "Not Found");
      // The type comes from the content, so it is worked out before the data is moved into the
      // body.
      res.set(http::field::content_type, std::string(imageMimeType(*data)));
      res.body() = std::move(*data);
    } else if (const Asset* asset = findAssetIn(path)) {
      res.set(http::field::content_type, std::string(asset->mimeType));
      res.body() = std::string(asset->data);
    } else {
      return plain(req, http::status::not_found, "Not Found");
    }
    res.prepare_payload();
    return res;
  }

  // Matches the path exactly as it stands; an empty path and "/" stand for "/index.html". The
  // result points into the asset table.
  const Asset* findAssetIn(std::string_view path) const {
    if (path.empty() || path == "/") path = "/index.html";
    for (const Asset& a : options.assets)
      if (a.path == path) return &a;
    return nullptr;
  }

  // The sender may outlive both channel and server: it holds the channel weakly and shares the
  // Poster, which drops messages after stop(). `this` is used only in jobs run by the server's own
  // io_context.
  SendToPage makeSend(const std::shared_ptr<Channel>& channel) {
    std::weak_ptr<Channel> weak = channel;
    std::shared_ptr<Poster> to = poster;
    return [this, weak, to](std::string message) {
      to->post([this, weak, message = std::move(message)]() mutable {
        if (auto ch = weak.lock()) ch->send(std::move(message), sendDue());
      });
    };
  }

  // When a message handed over now may go (server thread).
  Clock::time_point sendDue() {
    // With a limit of 5 ms it draws 0 to 5000 microseconds. Without one it returns the default
    // time, which holds nothing back.
    if (options.maxSendDelay.count() <= 0) return {};
    std::uniform_int_distribution<long> held(0, options.maxSendDelay.count() * 1000);
    return Clock::now() + std::chrono::microseconds(held(delays));
  }
  std::mt19937_64 delays;

  // A channel's whole life: handshake, taking the place, reading until an error or close, and
  // clearing up. The request must have passed runHttp's checks.
  asio::awaitable<void> runChannel(std::shared_ptr<Channel> channel, Request req) {
    channel->self = channel;
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = true;  // an idle till is not a dead page
    channel->ws.set_option(timeouts);
    // A message over 1 MiB (1048576 bytes) makes the read fail and so ends the channel.
    channel->ws.read_message_max(1 << 20);
    auto [acceptError] = co_await channel->ws.async_accept(req, kAwait);
    // A failed handshake leaves the page before it in place and starts no session.
    if (acceptError) co_return;

    // One page at a time: the newest one wins, and the one before is told so.
    if (current) current->takeOver();
    current = channel;
    // The earlier channel's read loop has not resumed yet, so its closed handler runs after this
    // new session is made. The owner must tell the two apart.
    if (options.sessions) channel->handlers = options.sessions(makeSend(channel));

    beast::flat_buffer buffer;
    while (true) {
      auto [ec, n] = co_await channel->ws.async_read(buffer, kAwait);
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      // Without this, the next message would be appended to the one just handled.
      buffer.consume(buffer.size());
      if (channel->ws.got_text() && channel->handlers.receive) channel->handlers.receive(std::move(text));
    }
    channel->closed = true;
    // A channel that was taken over must not clear its successor.
    if (current == channel) current.reset();
    if (channel->handlers.closed) channel->handlers.closed();
  }

  // Serves one connection, one request after another. The buffer outlives each round because a
  // read may already have fetched part of the next request.
  asio::awaitable<void> runHttp(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
      // Covers reading the request and writing the answer, so an idle connection also ends after
      // 30 seconds.
      stream.expires_after(std::chrono::seconds(30));
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(64 * 1024);
      auto [readError, n] = co_await http::async_read(stream, buffer, parser, kAwait);
      if (readError) co_return;
      Request req = parser.release();

      if (websocket::is_upgrade(req)) {
        // Checked before the handshake, so a refusal is a plain 403. The target must match
        // exactly: "/ws?x=1" is refused.
        const bool allowed = hostAllowed(req[http::field::host]) && originAllowed(req[http::field::origin]) &&
                             cookieAllowed(req) && req.target() == "/ws";
        if (allowed) {
          // The WebSocket stream has time-outs of its own, so the HTTP deadline is switched off
          // before the socket moves over.
          stream.expires_never();
          auto channel = std::make_shared<Channel>(stream.release_socket());
          asio::co_spawn(io, runChannel(std::move(channel), std::move(req)), asio::detached);
          co_return;
        }
        Response refused = plain(req, http::status::forbidden, "Forbidden");
        refused.keep_alive(false);
        auto [writeError, written] = co_await http::async_write(stream, refused, kAwait);
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }

      Response res = handle(req);
      const bool keepAlive = res.keep_alive();
      auto [writeError, written] = co_await http::async_write(stream, res, kAwait);
      if (writeError || !keepAlive) {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }

  asio::awaitable<void> acceptLoop() {
    asio::steady_timer pause(io);
    bool failing = false;
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of file descriptors, say: the waiting connection stays in the queue and
        // an accept at once would fail again. Wait, and serve the connections there
        // are meanwhile.
        if (!failing) std::cerr << "tolvan-serve: accepting a connection failed: " << ec.message() << "\n";
        failing = true;
        pause.expires_after(kAcceptRetryPause);
        co_await pause.async_wait(kAwait);
        continue;
      }
      // Ends the run of failures, so that the next one is logged again.
      failing = false;
      // Renders are sent as soon as they are made: without this, the tail of one
      // waits for the browser's delayed acknowledgement of the previous segment.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io, runHttp(std::move(socket)), asio::detached);
    }
  }
};

// Binding happens on the caller's thread, so a port that cannot be had throws here. The thread
// starts last, when everything it reads is in place.
LoopbackServer::LoopbackServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& s = *impl_;
  s.delays.seed(s.options.sendDelaySeed);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), s.options.port);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(asio::socket_base::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  // Read back after binding, since port 0 lets the system choose.
  s.port = s.acceptor.local_endpoint().port();
  // Cookies do not tell ports apart: one name per server, so that two servers on
  // one machine do not overwrite each other's.
  s.cookieName = "tolvan_token_" + std::to_string(s.port);
  s.poster->io = &s.io;
  asio::co_spawn(s.io, s.acceptLoop(), asio::detached);
  // An exception from a handler leaves run() but does not stop the io_context, so it is logged and
  // run() is entered again. A normal return means the server was stopped.
  s.thread = std::thread([&s] {
    while (true) {
      try {
        s.io.run();
        return;
      } catch (const std::exception& e) {
        std::cerr << "tolvan-serve: " << e.what() << "\n";
      }
    }
  });
}

LoopbackServer::~LoopbackServer() { stop(); }

std::uint16_t LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

void LoopbackServer::stop() {
  // The destructor calls stop() too; a second call does nothing, and one made meanwhile waits for
  // the first. It must not come from the server's thread, which cannot join itself.
  std::call_once(impl_->stopOnce, [this] {
    Impl& s = *impl_;
    {
      // Let go before the join below, because a job on the server's thread may be waiting for it
      // in post().
      std::lock_guard lock(s.poster->mutex);
      s.poster->io = nullptr;
    }
    // The acceptor and the channel are used on the server's thread, so they are closed there.
    // io.stop() comes last and makes run() return with connections still open.
    asio::post(s.io, [&s] {
      beast::error_code ec;
      s.acceptor.close(ec);
      if (s.current) s.current->drop();
      s.current.reset();
      s.io.stop();
    });
    if (s.thread.joinable()) s.thread.join();
  });
}

}  // namespace tolvan::host::serve
