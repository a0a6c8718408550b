/*
 * Checks the image cache from its pure text functions up to real files. Encoding is tested alone,
 * and paths through a test host. Caching is tested twice: through whole pulls, which must fetch an
 * image once and carry on past a refused one, and through direct calls, one for each way to end
 * without a file. Requests recorded by the store show whether the network was used, and the image
 * folder shows what was kept.
 */
#include "ui/sync/image_cache.h"

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/sync/pull_test_fixture.h"

namespace tolvan::ui {
namespace {

using pulltest::StoreLink;
using testing::StoreFault;
using testing::StoreProduct;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty text, so a
// missing file has to be tested with exists.
std::string fileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

StoreProduct withImage(std::int64_t id) {
  StoreProduct p;
  p.id = id;
  p.name = "P" + std::to_string(id);
  p.regularPrice = "1.00";
  p.hasImage = true;
  return p;
}

TEST(AssetPathEncode, EncodesEverythingButTheUnreservedMarks) {
  // The second path shows the encoding working byte by byte: the backslash gives %5C, the colon
  // %3A, the space %20, and the one letter ë gives two escapes, %C3%AB.
  struct Case {
    const char* path;
    const char* encoded;
  } cases[] = {
      {"/home/ana/.local/share/com.quenmar.tolvan/product-images/12.jpg",
       "%2Fhome%2Fana%2F.local%2Fshare%2Fcom.quenmar.tolvan%2Fproduct-images%2F12.jpg"},
      {"C:\\Users\\Zo\u00eb (caja 1)!~*'_-.jpg", "C%3A%5CUsers%5CZo%C3%AB%20(caja%201)!~*'_-.jpg"},
      {"a%b#c?d&e=f+g", "a%25b%23c%3Fd%26e%3Df%2Bg"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(assetPathEncode(c.path), c.encoded) << c.path;
  // The path's own leading slash is encoded too, so the only plain slashes are those of the
  // prefix.
  EXPECT_EQ(assetAddress("/a b/1.jpg"), "asset://localhost/%2Fa%20b%2F1.jpg");
}

Task<std::string> srcFlow(Host& host, std::int64_t id) { co_return co_await productImageSrc(host, id); }

TEST(ProductImagePaths, TheFileLiesInTheImageFolderAndIsServedByTheAssetScheme) {
  StoreLink link;
  // The expected path is built with std::filesystem, so the host's folder and join must agree with
  // it.
  const std::string file = (link.t.appData() / "product-images" / "42.jpg").string();
  EXPECT_EQ(link.t.run(srcFlow(link.host(), 42)), "asset://localhost/" + assetPathEncode(file));
  // The file name is made from a positive id only.
  EXPECT_THROW(link.t.run(srcFlow(link.host(), 0)), std::invalid_argument);
  EXPECT_THROW(link.t.run(srcFlow(link.host(), -7)), std::invalid_argument);
}

TEST(CacheProductImage, APullCachesEachImageOnceWithoutAnyCredentials) {
  StoreLink link;
  link.store.addProduct(withImage(1));
  link.store.addProduct(withImage(2));
  StoreProduct missing = withImage(3);
  link.store.addProduct(missing);
  // Product 3 has an image in the catalogue, but its address answers 404.
  link.store.addFault(StoreFault::refuse("GET", link.store.imagePath(3), 404, "not_found", "gone"));
  link.pull();

  EXPECT_EQ(fileText(link.imageFile(1)), link.store.imageBytes(1));
  EXPECT_EQ(fileText(link.imageFile(2)), link.store.imageBytes(2));
  EXPECT_FALSE(std::filesystem::exists(link.imageFile(3)));  // a 404 leaves no file; the pull went on
  const auto images = link.store.requestsTo("GET", link.store.imagePath(1));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_FALSE(images[0].headers.contains("authorization"));
  EXPECT_FALSE(images[0].headers.contains("content-type"));

  // A later full pull fetches only the image still missing, even when the
  // store's image changed.
  const std::string cached = fileText(link.imageFile(1));
  link.store.setImageBytes(1, "new bytes");
  // Forgets the first pull's requests, so the counts below belong to the second pull alone.
  link.store.clearRecords();
  link.pull();
  EXPECT_TRUE(link.store.requestsTo("GET", link.store.imagePath(1)).empty());
  EXPECT_TRUE(link.store.requestsTo("GET", link.store.imagePath(2)).empty());
  EXPECT_EQ(link.store.requestsTo("GET", link.store.imagePath(3)).size(), 1u);
  // Compared with the text read before the store's image changed, so a refreshed file would fail.
  EXPECT_EQ(fileText(link.imageFile(1)), cached);
}

Task<void> cacheFlow(Host& host, std::int64_t id, std::string address) {
  co_await cacheProductImage(host, id, std::move(address));
}

TEST(CacheProductImage, WhatCannotBeKeptWholeLeavesNoFile) {
  // Nothing means the call returns normally, Throws that it ends in a HostError; in both cases no
  // file may remain.
  enum class Outcome { Nothing, Throws };
  struct Case {
    const char* what;
    std::int64_t id;
    std::function<std::string(StoreLink&)> setUp;  // gives the address
    Outcome outcome;
    // Whether the image request gets as far as the store, which tells a refusal made beforehand
    // from a failed answer.
    bool asksTheStore;
  } cases[] = {
      {"404", 5,
       [](StoreLink& l) {
         l.store.addFault(StoreFault::refuse("GET", l.store.imagePath(5), 404, "not_found", "gone"));
         return l.server.baseUrl() + l.store.imagePath(5);
       },
       Outcome::Nothing, true},
      {"an answer above the size cap", 5,
       [](StoreLink& l) {
         // One byte past the cap, 10485761 bytes. The client's error for this size is swallowed,
         // so the row expects no throw.
         l.store.addFault(StoreFault::hugeBody("GET", l.store.imagePath(5), MAX_PRODUCT_IMAGE_BYTES + 1));
         return l.server.baseUrl() + l.store.imagePath(5);
       },
       Outcome::Nothing, true},
      {"a connection cut halfway through the body", 5,
       [](StoreLink& l) {
         // This error is not the size message, so it is thrown on, and the write is not reached.
         l.store.addFault(StoreFault::dropMidBody("GET", l.store.imagePath(5)));
         return l.server.baseUrl() + l.store.imagePath(5);
       },
       Outcome::Throws, true},
      {"an address outside the HTTP scope", 5, [](StoreLink&) { return std::string("http://example.invalid/5.jpg"); },
       Outcome::Throws, false},
      {"an id that names no file", 0, [](StoreLink& l) { return l.server.baseUrl() + l.store.imagePath(5); },
       Outcome::Nothing, false},
      {"a negative id", -5, [](StoreLink& l) { return l.server.baseUrl() + l.store.imagePath(5); },
       Outcome::Nothing, false},
      {"no address", 5, [](StoreLink&) { return std::string(); }, Outcome::Nothing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh host and store for each row keep faults, recorded requests and files from carrying
    // over.
    StoreLink link;
    link.store.addProduct(withImage(5));
    // Runs before the call because it may also plant the fault that the row is about.
    const std::string address = c.setUp(link);
    if (c.outcome == Outcome::Throws) {
      EXPECT_THROW(link.t.run(cacheFlow(link.host(), c.id, address)), HostError);
    } else {
      EXPECT_NO_THROW(link.t.run(cacheFlow(link.host(), c.id, address)));
    }
    EXPECT_EQ(link.store.requestsTo("GET", link.store.imagePath(5)).size(), c.asksTheStore ? 1u : 0u);
    const auto folder = link.t.appData() / "product-images";
    // The folder itself may exist, since it is made before the download. The exists test comes
    // first because is_empty throws on a missing folder. Any entry counts, whatever its name, so a
    // leftover partial file there would fail the row as well.
    const bool anyFile = std::filesystem::exists(folder) && !std::filesystem::is_empty(folder);
    EXPECT_FALSE(anyFile);
  }
}

}  // namespace
}  // namespace tolvan::ui
