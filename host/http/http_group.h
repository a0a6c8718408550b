// The HTTP command group: "plugin:http|fetch", "plugin:http|fetch_send",
// "plugin:http|fetch_read_body" and "plugin:http|fetch_cancel_body", over libcurl.
//
//   fetch {clientConfig: {method, url, headers: [[name, value], ...], data: [bytes] | null,
//          maxRedirections, connectTimeout, proxy, danger}}
//       -> the rid of the prepared request. The url must parse and lie inside the
//          call's scope ("url not allowed on the configured scope: <url>").
//   fetch_send {rid}
//       -> {status, statusText, url, headers: [[name, value], ...], rid} once the head of
//          the final response has arrived; `rid` names its body. The prepared request
//          is released.
//   fetch_read_body {rid}
//       -> raw bytes: the next piece of the body (at most kMaxBodyPieceBytes, never
//          empty) followed by the flag byte 0, or the single byte 1 at the end, when
//          the body is released. A transfer that fails mid-body fails the read (after
//          the pieces that did arrive), and the body is released.
//   fetch_cancel_body {rid} -> null; stops the transfer and releases the body (a rid
//          that is no longer held is nothing to release).
//
// Resource ids are numbers, unique for the life of the group.
//
// Transfers run on one thread of the group's own (libcurl's multi interface). A
// body is never held whole: at most a bounded buffer of it waits for the reader,
// and the transfer pauses while that buffer is full.
//
// What a request may do, whatever its caller asks:
// - TLS is always verified (peer and host name) against the system's CA store, plus
//   the extra CA file of the options when one is given (tests only). `danger` asking
//   for less is refused; `proxy` and `connectTimeout` are not honoured (proxies come
//   from the environment, as libcurl reads them).
// - Redirects are followed here, never by libcurl: at most 10 hops (fewer when
//   maxRedirections says so), each hop checked against the scope (its refusal is the
//   scope text) and refused when it goes from https to http; 303, and 301/302 after
//   a POST, continue as GET without a body. The Authorization header never reaches
//   an origin (scheme, host, port) other than the first request's.
// - A connection that is not up within the connect timeout, or a transfer that
//   moves less than 1 byte per second for the stall timeout, fails.
// - Failure texts name the url and libcurl's reason; they never carry request
//   headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

namespace tolvan::host {
class Dispatcher;
}

namespace tolvan::host::http {

// The largest piece of body that one fetch_read_body answers (its flag byte aside).
inline constexpr std::size_t kMaxBodyPieceBytes = 64 * 1024;

struct HttpOptions {
  std::filesystem::path extraCaFile;  // PEM certificates trusted besides the system's; empty: none
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::seconds stallTimeout{60};
};

class HttpGroup {
 public:
  // Throws std::runtime_error when the extra CA file cannot be read.
  explicit HttpGroup(HttpOptions options);
  // Stops every transfer; calls still waiting fail.
  ~HttpGroup();
  HttpGroup(const HttpGroup&) = delete;
  HttpGroup& operator=(const HttpGroup&) = delete;

  void registerWith(Dispatcher& dispatcher);

  class Engine;

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace tolvan::host::http
