/*
 * Turns a request address and method into a complete SchemeResponse, and a message into a line of
 * script. Both response functions go the same way: pathAfter checks the prefix and cuts out the
 * path, the method is checked, the file is looked up, and only then are body and headers filled
 * in. Refusals go through failure(). jsStringLiteral walks its input with utf8Length, and
 * deliveryScript puts the result into a call.
 */
#include "host/window/page_routes.h"

#include <cstdint>
#include <fstream>
#include <iterator>

#include "host/app/asset_scope.h"
#include "host/app/asset_table.h"

namespace tolvan::host::window {
namespace {

// The path of "<prefix><rest>", with query and fragment dropped; nullopt when `uri`
// does not begin with `prefix`.
std::optional<std::string_view> pathAfter(std::string_view uri, std::string_view prefix) {
  if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view path = uri.substr(prefix.size() - 1);  // keep the leading '/'
  return path.substr(0, path.find_first_of("?#"));
}

SchemeResponse failure(int status, std::string reason) {
  SchemeResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.mimeType = "text/plain; charset=utf-8";
  r.staticBody = "not found";
  if (status == 405) r.staticBody = "method not allowed";
  r.headers = {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
  return r;
}

// One UTF-8 sequence at the front of `s`: its length, or 0 when it is not valid
// UTF-8 (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8Length(std::string_view s, std::uint32_t& codePoint) {
  // Plain char may be signed, which would make bytes from 0x80 up compare as negative. `s` must
  // not be empty, since b(0) is read at once.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    codePoint = c;
    return 1;
  }
  std::size_t n;
  // Range of the second byte, narrowed below for four lead bytes: after E0 it starts at A0,
  // because E0 80..9F would be overlong, and after ED it ends at 9F, because ED A0 begins the
  // surrogates. F0 and F4 likewise keep out overlong forms and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    codePoint = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    codePoint = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    codePoint = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    unsigned char t = b(i);
    if (t < (i == 1 ? lo : 0x80) || t > (i == 1 ? hi : 0xBF)) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    codePoint = (codePoint << 6) | (t & 0x3F);
  }
  return n;
}

}  // namespace

std::string pageAddress(std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  return std::string(kPagePrefix) + std::string(page);
}

bool isOwnPage(std::string_view uri) { return uri.substr(0, kPagePrefix.size()) == kPagePrefix; }

SchemeResponse pageResponse(std::string_view uri, std::string_view method, std::string_view contentSecurityPolicy) {
  std::optional<std::string_view> path = pathAfter(uri, kPagePrefix);
  if (!path) return failure(404, "Not Found");
  if (method != "GET" && method != "HEAD" && !method.empty()) return failure(405, "Method Not Allowed");
  const Asset* asset = findAsset(*path);
  if (asset == nullptr) return failure(404, "Not Found");
  SchemeResponse r;
  r.mimeType = std::string(asset->mimeType);
  r.staticBody = asset->data;
  r.headers = {
      {"Content-Security-Policy", std::string(contentSecurityPolicy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-cache"},
  };
  return r;
}

SchemeResponse assetResponse(std::string_view uri, std::string_view method, const std::filesystem::path& appData,
                             const std::vector<std::string>& scope) {
  constexpr std::string_view kPrefix = "asset://localhost/";
  std::optional<std::string_view> path = pathAfter(uri, kPrefix);
  if (!path) return failure(404, "Not Found");
  if (method != "GET" && method != "HEAD" && !method.empty()) return failure(405, "Method Not Allowed");
  std::optional<std::filesystem::path> file = resolveAssetPath(*path, appData, scope);
  if (!file) return failure(404, "Not Found");

  std::ifstream in(*file, std::ios::binary);
  if (!in) return failure(404, "Not Found");
  std::string bytes;
  bytes.reserve(64 * 1024);
  char buffer[64 * 1024];
  // A short last read fails but still has bytes to append: 70000 bytes arrive as 65536, then 4464,
  // then 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxAssetBytes) return failure(404, "Not Found");
  }
  // Reaching the end sets eof and fail but not bad, so this catches a read error that would
  // otherwise pass a partial file off as whole.
  if (in.bad()) return failure(404, "Not Found");

  SchemeResponse r;
  // Must come before the move below, after which `bytes` can no longer be relied on.
  r.mimeType = std::string(imageMimeType(std::string_view(bytes).substr(0, 64)));
  r.body = std::move(bytes);
  // The cache file of a product is replaced in place by a later sync.
  r.headers = {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
  return r;
}

std::string jsStringLiteral(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  out += '"';
  while (!text.empty()) {
    std::uint32_t cp = 0;
    std::size_t n = utf8Length(text, cp);
    if (n == 0) {
      out += "\\ufffd";
      // Only one byte is skipped, so a valid character right after a bad byte is kept.
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 15];
        } else {
          out.append(text.data(), n);
        }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string deliveryScript(std::string_view message) {
  // `void` discards whatever the receiver returns, so the script itself evaluates to undefined.
  return "void window.__tolvanReceive?.(" + jsStringLiteral(message) + ");";
}

}  // namespace tolvan::host::window
