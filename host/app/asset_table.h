// The compiled-in page files: index.html, the page script, the style sheet and the
// icon, each served under its path with its MIME type.
//
// The script and the style sheet carry a short hash of their content in their
// names ("/assets/index-3f9c1a2b.js"), computed by the build, and the compiled-in
// index.html refers to them by those names, so a web view never keeps a stale copy.
#pragma once

#include <span>
#include <string_view>

namespace tolvan::host {

struct Asset {
  std::string_view path;      // "/index.html", "/assets/index-<hash>.js", "/tolvan.png", ...
  std::string_view mimeType;  // "text/html; charset=utf-8", "text/javascript; charset=utf-8", ...
  std::string_view data;      // the file's exact bytes
};

// Every compiled-in file, sorted by path.
std::span<const Asset> assetTable();

// The file served under `path` (the request's path without query or fragment);
// "/" and "" give "/index.html". Null when there is no such file.
const Asset* findAsset(std::string_view path);

}  // namespace tolvan::host
