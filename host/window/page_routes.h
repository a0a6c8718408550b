// What the window serves and accepts, without GTK: its own two address schemes,
// the test of its own page origin, and the script that hands a message to the page.
//
//   "tolvan://localhost/<path>"   the compiled-in page files (host/app/asset_table.h),
//                                 each with the page's content-security policy;
//   "asset://localhost/<path>"    a product image of the cache, where <path> is the
//                                 file's absolute path percent-encoded
//                                 (host/app/asset_scope.h).
//
// The window calls these from its scheme handlers and signal handlers; everything
// here is plain data in, plain data out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::host::window {

inline constexpr std::string_view kPageScheme = "tolvan";
inline constexpr std::string_view kAssetScheme = "asset";
// Every document of the window lies under this prefix; nothing else may load.
inline constexpr std::string_view kPagePrefix = "tolvan://localhost/";

// The address of a configured page ("index.html" -> "tolvan://localhost/index.html").
std::string pageAddress(std::string_view page);

// True when `uri` is an address of the window's own page origin.
bool isOwnPage(std::string_view uri);

struct SchemeResponse {
  int status = 200;
  std::string reason = "OK";
  std::string mimeType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view staticBody;     // compiled-in bytes that live for the whole run
  std::optional<std::string> body; // bytes read for this request (takes precedence)

  std::string_view bytes() const { return body ? std::string_view(*body) : staticBody; }
};

// A request of the page scheme. GET only; the path of `uri` (query and fragment
// dropped) names a compiled-in file. Every answer carries `contentSecurityPolicy`.
SchemeResponse pageResponse(std::string_view uri, std::string_view method, std::string_view contentSecurityPolicy);

// The largest image the asset scheme serves.
inline constexpr std::size_t kMaxAssetBytes = 32 * 1024 * 1024;

// A request of the asset scheme: the file named by the address when it lies within
// `scope` (the configuration record's asset scope, "$APPDATA" being `appData`),
// with its type taken from its first bytes; 404 for anything else.
SchemeResponse assetResponse(std::string_view uri, std::string_view method, const std::filesystem::path& appData,
                             const std::vector<std::string>& scope);

// `text` as a double-quoted JavaScript string literal that reads back as the same
// text: quotes, backslashes, control characters and U+2028/U+2029 escaped, bytes
// that are not UTF-8 replaced by U+FFFD.
std::string jsStringLiteral(std::string_view text);

// The script that hands one message to the page script's receiver
// (window.__tolvanReceive); a page without one yet drops it.
std::string deliveryScript(std::string_view message);

}  // namespace tolvan::host::window
