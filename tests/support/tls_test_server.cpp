/*
 * Runs an HTTPS server on loopback that answers requests through a handler given by the test. One
 * thread accepts connections and starts a further thread for each, which does the handshake and
 * then reads, answers and repeats while the connection is kept alive. The handler runs on those
 * connection threads, possibly several at once, so it must guard its own shared state. Stopping
 * relies on a flag, a condition variable and socket shutdowns to release blocked threads before
 * they are joined.
 */
#include "tests/support/tls_test_server.h"

#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tests/support/test_ca.h"

namespace tolvan::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// 64 MiB. A larger body makes the read fail, and the connection ends without an answer.
constexpr std::uint64_t kMaxRequestBody = 64u * 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

struct TlsTestServer::Impl {
  std::function<TestResponse(const TestRequest&)> handler;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  // Guards the stop flag, the live map, the connection counter and, while the accept thread runs,
  // the thread list.
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::map<int, int> live;  // connection number -> its socket's descriptor
  int nextConnection = 0;
  std::vector<std::thread> connections;
  std::thread acceptThread;

  void acceptLoop();
  void serve(tcp::socket& socket);
  // Waits `delay`; false when the server stops meanwhile.
  bool waitOut(std::chrono::milliseconds delay);
  TestRequest toTestRequest(const http::request<http::string_body>& req) const;
};

void TlsTestServer::Impl::acceptLoop() {
  while (true) {
    tcp::socket socket(io);
    error_code ec;
    acceptor.accept(socket, ec);
    std::lock_guard lock(mutex);
    // Checked under the lock the destructor takes to set the flag: a connection is either
    // registered in time to be shut down there, or dropped here.
    if (stopping) return;
    if (ec) continue;
    const int number = nextConnection++;
    // The descriptor is read before the socket moves into the thread's lambda.
    live[number] = socket.native_handle();
    connections.emplace_back([this, number, socket = std::move(socket)]() mutable {
      serve(socket);
      std::lock_guard done(mutex);
      live.erase(number);  // before the close, so that the descriptor is never shut down once reused
      error_code ignored;
      socket.close(ignored);
    });
  }
}

bool TlsTestServer::Impl::waitOut(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex);
  // The predicate covers spurious wake-ups, and a stop that came before the wait gives false at
  // once.
  return !wake.wait_for(lock, delay, [this] { return stopping; });
}

TestRequest TlsTestServer::Impl::toTestRequest(const http::request<http::string_body>& req) const {
  TestRequest in;
  in.method = std::string(req.method_string());
  in.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name = lower(field.name_string());
    auto [it, added] = in.headers.emplace(name, std::string(field.value()));
    // Repeated headers are joined in order of arrival: "a" and then "b" become "a, b".
    if (!added) it->second += ", " + std::string(field.value());
  }
  in.body = req.body();
  return in;
}

void TlsTestServer::Impl::serve(tcp::socket& socket) {
  asio::ssl::stream<tcp::socket&> stream(socket, tls);
  error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  // Kept across requests, because a read may take in the start of the next one. The parser, by
  // contrast, serves a single message and is made anew each time.
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const http::request<http::string_body>& req = parser.get();

    TestResponse out;
    try {
      out = handler(toTestRequest(req));
    } catch (const std::exception& e) {
      // Starts from a fresh answer, so a handler that throws yields a plain 500 with the
      // exception's text, without delay or fault.
      out = TestResponse{};
      out.status = 500;
      out.body = e.what();
    }
    if (out.delay.count() > 0 && !waitOut(out.delay)) return;
    if (out.fault == TestResponse::Fault::DropBeforeResponse) return;

    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(out.status));
    // insert adds rather than replaces, so repeated names such as Set-Cookie are all sent.
    for (const auto& [name, value] : out.headers) res.insert(name, value);
    res.body() = out.body;
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it must follow the body assignment.
    res.prepare_payload();

    if (out.fault == TestResponse::Fault::DropMidBody) {
      // The head announces the whole body; half of it comes, then the connection ends.
      http::response_serializer<http::string_body> serializer(res);
      http::write_header(stream, serializer, ec);
      if (ec) return;
      // For an 11-byte body the head says 11 and 5 bytes follow. Returning without a TLS shutdown
      // leaves the client with a cut-off answer.
      asio::write(stream, asio::buffer(out.body.data(), out.body.size() / 2), ec);
      return;
    }
    http::write(stream, res, ec);
    if (ec) return;
    if (!res.keep_alive()) {
      stream.shutdown(ec);
      return;
    }
  }
}

TlsTestServer::TlsTestServer(std::function<TestResponse(const TestRequest&)> handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  const TestCa& ca = testCa();
  impl_->tls.use_certificate_chain_file(ca.serverCertFile.string());
  impl_->tls.use_private_key_file(ca.serverKeyFile.string(), asio::ssl::context::pem);

  // Port 0 lets the system choose a free port, which is read back after the bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  Impl* impl = impl_.get();
  // Started last, when the handler, certificates and port are ready. Since the socket already
  // listens, clients can connect as soon as the constructor returns.
  impl_->acceptThread = std::thread([impl] { impl->acceptLoop(); });
}

TlsTestServer::~TlsTestServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Blocked reads and writes return at once; the threads then end.
    for (const auto& [number, fd] : impl_->live) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->wake.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);  // ends a blocked accept
  // The accept thread is joined first, so the connection list can no longer grow while it is
  // walked without the lock. The lock must be free by now, as ending connections take it to remove
  // themselves.
  impl_->acceptThread.join();
  for (std::thread& t : impl_->connections) t.join();
  error_code ignored;
  impl_->acceptor.close(ignored);
}

std::uint16_t TlsTestServer::port() const { return impl_->port; }

std::string TlsTestServer::baseUrl() const { return baseUrlAs("127.0.0.1"); }

// Changes only the name in the URL, so a test can choose which name the certificate is checked
// against; the server still listens on 127.0.0.1.
std::string TlsTestServer::baseUrlAs(std::string_view hostName) const {
  return "https://" + std::string(hostName) + ":" + std::to_string(impl_->port);
}

}  // namespace tolvan::testing
