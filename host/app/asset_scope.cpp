/*
 * Turns the path of a page's asset address into a local file the page may load, and tells an
 * image's type from its leading bytes. The address is decoded, then resolved, then matched against
 * the scope, and only then tested for being a regular file; each refusal gives nullopt. Matching
 * uses the resolved path, so a link counts as the place it leads to.
 */
#include "host/app/asset_scope.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "host/config/path_scope.h"

namespace tolvan::host {
namespace fs = std::filesystem;

std::optional<fs::path> resolveAssetPath(std::string_view addressPath, const fs::path& appData,
                                         const std::vector<std::string>& scope) {
  if (!addressPath.starts_with('/') || appData.empty()) return std::nullopt;
  addressPath.remove_prefix(1);
  std::optional<std::string> decoded = config::percentDecode(addressPath);
  if (!decoded || decoded->empty()) return std::nullopt;
  // resolveScopedPath refuses a relative path, a ".." part and a NUL byte, and
  // follows links, so the test below sees where the file really is.
  std::optional<fs::path> resolved = config::resolveScopedPath(*decoded);
  if (!resolved) return std::nullopt;
  const config::PathVariables variables{appData};
  const bool inScope = std::any_of(scope.begin(), scope.end(), [&](const std::string& pattern) {
    return config::pathPatternMatches(pattern, *resolved, variables);
  });
  if (!inScope) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*resolved, ec) || ec) return std::nullopt;
  return resolved;
}

std::string_view imageMimeType(std::string_view b) {
  auto at = [&](std::size_t offset, std::string_view magic) {
    // The length test comes first because substr throws when the offset lies past the end.
    return b.size() >= offset + magic.size() && b.substr(offset, magic.size()) == magic;
  };
  if (at(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (at(0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (at(4, "ftypavif") || at(4, "ftypavis")) return "image/avif";
  if (at(0, "BM")) return "image/bmp";
  // The length is given because a plain literal would end at its first NUL byte and become an
  // empty text, which matches any input.
  if (at(0, std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace tolvan::host
