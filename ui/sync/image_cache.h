// The local copy of each product's image, so that the sale screen shows
// pictures without a network.
//
// One file per product or variation, "<id>.jpg", in the folder "product-images"
// of the per-user application-data folder, holding the bytes of the image
// address's answer exactly as received (whatever the format). A file, once
// written, is never refreshed or deleted. The page loads a file through the
// shell's asset scheme, which serves only that folder.
//
// Every file operation goes through the host's path and fs commands, and the
// download through the host's HTTP client, so the command policy decides: an
// address outside the HTTP scope or a path outside the image folder is
// refused, and the image then stays missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/core/host.h"

namespace tolvan::ui {

inline constexpr const char* PRODUCT_IMAGE_FOLDER = "product-images";
// The largest image kept; a bigger answer is dropped and no file is written.
inline constexpr std::size_t MAX_PRODUCT_IMAGE_BYTES = 10u * 1024 * 1024;

// The folder's absolute path: the application-data folder joined with
// "product-images" ("plugin:path|resolve_directory", "plugin:path|join").
// The folder need not exist.
Task<std::string> productImageDir(Host& host);

// A product's file: the folder joined with "<id>.jpg". Throws
// std::invalid_argument for an id that is not a positive whole number: the
// file name is made from nothing else.
Task<std::string> productImagePath(Host& host, std::int64_t productId);
// The same inside a folder already resolved.
Task<std::string> productImagePath(Host& host, const std::string& dir, std::int64_t productId);

// The address under which the page loads a product's file.
Task<std::string> productImageSrc(Host& host, std::int64_t productId);
// "asset://localhost/" followed by the whole path percent-encoded
// (assetPathEncode).
std::string assetAddress(std::string_view path);

// Every byte other than the ASCII letters and digits and - _ . ! ~ * ' ( ) as
// "%XX" (upper-case hex), so "/", "\" and ":" are encoded too. Used for asset
// addresses and for the path header of "plugin:fs|write_file".
std::string assetPathEncode(std::string_view text);

// Makes sure a product's image file exists:
//  - an id that is not positive, or an empty address: nothing;
//  - a file already at the path: nothing (an image changed in the store keeps
//    the file already cached);
//  - else creates the folder with any missing parents, GETs the address with
//    no header at all, and writes the whole body when the status is 200-299
//    and the body is at most MAX_PRODUCT_IMAGE_BYTES. The host writes the file
//    through a temporary one, so a broken download never leaves a truncated
//    image behind.
// Throws when a host command fails (refused address, network, write); the
// caller decides whether that matters. A status outside 200-299 or an answer
// too large writes nothing and does not throw.
Task<void> cacheProductImage(Host& host, std::int64_t productId, std::string address);
// The same inside a folder already resolved.
Task<void> cacheProductImage(Host& host, const std::string& dir, std::int64_t productId, std::string address);

}  // namespace tolvan::ui
