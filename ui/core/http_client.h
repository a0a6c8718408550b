// The interface's HTTP client: one request over the host's HTTP commands.
//
// httpRequest forms the request (header names in lower case; the body as the
// caller's bytes, and for a text body the caller gives its content type), sends
// "plugin:http|fetch" and "plugin:http|fetch_send", and reads the whole body with
// "plugin:http|fetch_read_body", piece by piece, until the end byte. Responses with
// the status 101, 103, 204, 205 or 304 have no body: nothing is read and `hasBody`
// is false (the host's body resource is released at once).
//
// Failures are HostError: the host's text unchanged (a refused address, a request
// that could not be carried out, a failed read), or "response body too large" when
// the body passes `maxBodyBytes`. When a read fails or the body is too large,
// "plugin:http|fetch_cancel_body" releases the body before the failure goes on.
// Any status is a response, not a failure; callers judge it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ui/core/host.h"

namespace tolvan::ui {

struct HttpResponse {
  int status = 0;
  std::string statusText;
  std::string url;  // the final address, after redirects
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  bool hasBody = false;
};

Task<HttpResponse> httpRequest(Host& host, std::string method, std::string url,
                               std::vector<std::pair<std::string, std::string>> headers, std::optional<Bytes> body,
                               std::size_t maxBodyBytes = SIZE_MAX);

// True for the statuses whose responses carry no body (101, 103, 204, 205, 304).
bool isNullBodyStatus(int status);

// The body as UTF-8 text: a leading byte-order mark is dropped and every malformed
// sequence becomes U+FFFD. Empty when there is no body.
std::string bodyText(const HttpResponse& response);

// The body text parsed as JSON. Throws Json::parse_error when there is no body or
// the text is not JSON.
Json bodyJson(const HttpResponse& response);

// Bodies of at least this size are decoded and parsed off the interface loop. A
// smaller one parses in well under a millisecond, less than the two thread
// wake-ups of a hand-off cost a pull that reads thousands of small pages (one
// per variable product).
inline constexpr std::size_t kParseOffLoopBytes = 64 * 1024;

// bodyJson without holding up the interface loop: a body of kParseOffLoopBytes
// or more is decoded and parsed off the loop (see offLoop); a smaller one in
// place, where handing it over would cost more than the parse. The value, or
// the parse_error, is bodyJson's either way.
Task<Json> parseBodyJson(HttpResponse response);

// Work off the interface loop. Everything on the loop holds up every other flow
// (a scan at the till waits behind it), so CPU-heavy work on answers (decoding
// and parsing a large body, turning a page of store records into rows) runs on
// a few background threads kept for it.

// Frees `value` on those threads: a parsed page of a hundred store records takes
// about a millisecond to free.
void releaseOffLoop(Json value);

// Runs `work` on those threads, then `done` on the loop that `home` belongs to.
// A loop that is being destroyed first waits for the work it handed off, so
// `done` never reaches a loop that is gone; on a stopped loop it is dropped
// with the loop's other pending work. `work` must not throw.
void handOff(const boost::asio::any_io_executor& home, std::function<void()> work, std::function<void()> done);

// Runs `work` on those threads and resumes the caller on its own executor with
// what `work` returned, or with what it threw. `work` must only read what no
// flow on the loop changes meanwhile (the caller waits, so its own values are
// safe) and must be copyable.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> offLoop(F work) {
  auto initiation = [](auto handler, F job) {
    using Outcome = std::pair<std::exception_ptr, std::optional<R>>;
    auto outcome = std::make_shared<Outcome>();
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
    const boost::asio::any_io_executor home = boost::asio::get_associated_executor(*waiting);
    auto run = [outcome, job = std::move(job)]() mutable {
      try {
        outcome->second.emplace(job());
      } catch (...) {
        outcome->first = std::current_exception();
      }
    };
    auto resume = [outcome, waiting] { (*waiting)(outcome->first, std::move(outcome->second)); };
    handOff(home, std::move(run), std::move(resume));
  };
  auto operation =
      boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
          initiation, boost::asio::use_awaitable, std::move(work));
  std::optional<R> value = co_await std::move(operation);
  co_return std::move(*value);
}

}  // namespace tolvan::ui
