// The updater's HTTPS requests, over libcurl, carried out on the calling thread.
//
// Only https addresses are fetched, redirects included (at most 5). TLS is always
// verified (peer and host name) against the system's CA store, plus the extra CA
// file when one is given (tests only). A connection that is not up within the
// connect timeout, or a transfer that moves less than 1 byte per second for the
// stall timeout, fails; so does one that `stop` asks to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tolvan::host::updater {

struct FetchOptions {
  std::filesystem::path extraCaFile;
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::seconds stallTimeout{60};
  const std::atomic<bool>* stop = nullptr;  // checked while the transfer runs
};

struct FetchHooks {
  // The final response's head: its status and announced size. Returning false
  // ends the transfer (as a failure the caller already knows about).
  std::function<bool(long status, std::optional<std::uint64_t> contentLength)> onHead;
  // Each received piece of the body, in order; returning false ends the transfer.
  std::function<bool(std::span<const char> piece)> onPiece;
};

struct FetchOutcome {
  bool ok = false;       // the transfer ran to its end
  long status = 0;       // the final response's status, 0 when none arrived
  bool stoppedByHook = false;
  std::string error;     // libcurl's reason when !ok
};

// GET `url` with the header Accept `accept`. The head hook runs before the first
// piece, and also for a response without a body.
FetchOutcome fetch(const std::string& url, const std::string& accept, const FetchOptions& options,
                   const FetchHooks& hooks);

// Whether `url` is an absolute https address with a host.
bool isHttpsUrl(const std::string& url);

}  // namespace tolvan::host::updater
