// A small HTTPS server on loopback for tests, over the test CA's server
// certificate (tests/support/test_ca.h).
//
// It binds 127.0.0.1 on a free port and serves HTTP/1.1 over TLS: keep-alive, and
// any number of connections at once (one thread each). Every request, its body
// read whole, goes to the handler, and the handler's TestResponse is sent back
// after its `delay`; its faults close the connection before the answer or halfway
// through the body (which the head announced whole).
//
// The handler is called on the server's connection threads, possibly on several
// at once: what it shares with the test needs a lock or an atomic. A handler that
// throws answers 500 with the exception's text.
//
// The certificate names "localhost" and 127.0.0.1, so baseUrl() and
// baseUrlAs("localhost") reach the same server under two origins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/test_http_types.h"

namespace tolvan::testing {

class TlsTestServer {
 public:
  // Binds 127.0.0.1 on a free port and starts serving at once.
  explicit TlsTestServer(std::function<TestResponse(const TestRequest&)> handler);
  // Closes every connection (also ones waiting out a delay) and joins the threads.
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const;
  std::string baseUrl() const;                             // "https://127.0.0.1:<port>"
  std::string baseUrlAs(std::string_view hostName) const;  // "https://<hostName>:<port>"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan::testing
