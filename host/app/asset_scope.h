// The asset scheme's scope: which local files a page address may load.
//
// The page names a local file as "asset://localhost/" followed by the file's whole
// absolute path percent-encoded ("/" written as %2F). The host serves such a file
// only when it matches a pattern of the configuration record's asset scope
// (security.assetScope of host/config/app_config.h): "$APPDATA/product-images/*",
// a file directly in the product image cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::host {

// `addressPath` is the address's path: "/" followed by the percent-encoded absolute
// path ("/%2Fhome%2Fu%2F...%2Fproduct-images%2F42.jpg"). It is decoded once; then
// the path must be absolute, hold no ".." part and no NUL byte, and resolve
// (symbolic links followed) to an existing regular file that matches one of the
// `scope` patterns, "$APPDATA" standing for `appData`. Gives the resolved file, or
// nullopt when refused.
std::optional<std::filesystem::path> resolveAssetPath(std::string_view addressPath,
                                                      const std::filesystem::path& appData,
                                                      const std::vector<std::string>& scope);

// The MIME type of an image file by its first bytes (JPEG, PNG, GIF, WebP, AVIF,
// BMP, ICO); "application/octet-stream" for anything else. The image cache keeps
// whatever the store sent under one extension, so the extension says nothing. Serve
// with "X-Content-Type-Options: nosniff".
std::string_view imageMimeType(std::string_view firstBytes);

}  // namespace tolvan::host
