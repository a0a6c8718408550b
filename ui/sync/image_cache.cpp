/*
 * Works out where a product's image file lies, gives its asset address and fills the file once. It
 * keeps no state of its own: each step is a host command, awaited in turn. Paths build on one
 * another, from the application-data folder to the image folder to the file. Caching checks for
 * the file, makes the folder, downloads, then writes, and ends early once there is nothing to
 * write.
 */
#include "ui/sync/image_cache.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "ui/core/http_client.h"

namespace tolvan::ui {
namespace {

// The application-data folder ("plugin:path|resolve_directory").
constexpr int kAppDataDirectory = 14;

// Both strings are taken by value, so the coroutine owns them across the await. An answer that is
// not a string becomes a HostError.
Task<std::string> joinPath(Host& host, std::string head, std::string tail) {
  Json paths = Json::array();
  paths.push_back(std::move(head));
  paths.push_back(std::move(tail));
  Json args = Json::object();
  args["paths"] = std::move(paths);
  Json joined = co_await host.call("plugin:path|join", std::move(args));
  if (!joined.is_string()) throw HostError("plugin:path|join gave no path");
  co_return joined.get<std::string>();
}

// Spelled-out ASCII ranges do not depend on the locale, and bytes from 0x80 up are left to be
// encoded.
bool keptAsIs(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string assetPathEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The byte must be unsigned: 0xC3 gives the digits 12 and 3, "%C3", while a negative char would
  // index before kHex.
  for (unsigned char c : text) {
    if (keptAsIs(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string assetAddress(std::string_view path) { return "asset://localhost/" + assetPathEncode(path); }

Task<std::string> productImageDir(Host& host) {
  Json args = Json::object();
  args["directory"] = kAppDataDirectory;
  Json appData = co_await host.call("plugin:path|resolve_directory", std::move(args));
  if (!appData.is_string()) throw HostError("plugin:path|resolve_directory gave no path");
  co_return co_await joinPath(host, appData.get<std::string>(), PRODUCT_IMAGE_FOLDER);
}

Task<std::string> productImagePath(Host& host, const std::string& dir, std::int64_t productId) {
  // The file name is made from the whole-number id alone, never from store text.
  if (productId <= 0) throw std::invalid_argument("no product image for id " + std::to_string(productId));
  co_return co_await joinPath(host, dir, std::to_string(productId) + ".jpg");
}

Task<std::string> productImagePath(Host& host, std::int64_t productId) {
  // Checked here as well, so that a bad id fails before the folder is resolved.
  if (productId <= 0) throw std::invalid_argument("no product image for id " + std::to_string(productId));
  std::string dir = co_await productImageDir(host);
  co_return co_await productImagePath(host, dir, productId);
}

Task<std::string> productImageSrc(Host& host, std::int64_t productId) {
  std::string path = co_await productImagePath(host, productId);
  co_return assetAddress(path);
}

// dir is held by reference across the awaits, so it must outlive the task; address is owned.
Task<void> cacheProductImage(Host& host, const std::string& dir, std::int64_t productId, std::string address) {
  if (productId <= 0 || address.empty()) co_return;
  const std::string path = co_await productImagePath(host, dir, productId);

  Json existsArgs = Json::object();
  existsArgs["path"] = path;
  Json exists = co_await host.call("plugin:fs|exists", std::move(existsArgs));
  // Only a plain true counts as present; another answer goes on to the download.
  if (exists.is_boolean() && exists.get<bool>()) co_return;

  Json options = Json::object();
  options["recursive"] = true;
  Json mkdirArgs = Json::object();
  mkdirArgs["path"] = dir;
  mkdirArgs["options"] = std::move(options);
  co_await host.call("plugin:fs|mkdir", std::move(mkdirArgs));

  // An image is not a store request: no authorisation, no header at all.
  std::vector<std::pair<std::string, std::string>> noHeaders;
  HttpResponse response;
  bool tooLarge = false;
  try {
    response = co_await httpRequest(host, "GET", std::move(address), std::move(noHeaders), std::nullopt,
                                    MAX_PRODUCT_IMAGE_BYTES);
  } catch (const HostError& e) {
    // The client gives up on a body past the cap; anything else is a real failure.
    if (std::string_view(e.what()) != "response body too large") throw;
    // Reached only on the client's exact message: if that wording changes, an oversized image
    // throws instead of being skipped.
    tooLarge = true;
  }
  if (tooLarge || response.status < 200 || response.status > 299) co_return;

  Headers headers;
  // The body carries the image bytes, so the path travels as a header; encoding keeps it ASCII.
  headers["path"] = assetPathEncode(path);
  co_await host.callWithBytes("plugin:fs|write_file", std::move(response.body), std::move(headers));
}

Task<void> cacheProductImage(Host& host, std::int64_t productId, std::string address) {
  // Returning here spares the host call that resolves the folder.
  if (productId <= 0 || address.empty()) co_return;
  std::string dir = co_await productImageDir(host);
  co_await cacheProductImage(host, dir, productId, std::move(address));
}

}  // namespace tolvan::ui
