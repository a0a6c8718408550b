/*
 * Checks which addresses resolve to a file and which type the leading bytes give. The fixture
 * builds a real folder tree with links, and the tests encode paths into it the way the page does
 * before passing them to resolveAssetPath. One test uses the compiled configuration's scope,
 * another passes scopes of its own, and the type test needs no files.
 */
#include "host/app/asset_scope.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "host/config/app_config.h"
#include "tests/support/temp_dir.h"
#include "ui/sync/image_cache.h"

namespace tolvan::host {
namespace {

namespace fs = std::filesystem;

// The path part of the address the page loads: what follows "asset://localhost".
std::string encode(const std::string& path) { return "/" + tolvan::ui::assetPathEncode(path); }

// Escapes every dot, the one before the extension included: "/../tolvan.db" becomes
// "/%2E%2E/tolvan%2Edb", which must decode to the same refused path.
std::string escapeDots(std::string address) {
  std::string out;
  for (char c : address) out += c == '.' ? std::string("%2E") : std::string(1, c);
  return out;
}

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// next step. Binary mode keeps the "\r\n" of the PNG signature unchanged.
void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

class AssetScopeTest : public ::testing::Test {
 protected:
  // The database lies one level above the images and "elsewhere" lies outside the application
  // data, so each link leads to a file or folder that exists. A refusal then comes from the scope
  // and not from a dangling link.
  void SetUp() override {
    appData_ = temp_.path() / "com.quenmar.tolvan";
    images_ = appData_ / "product-images";
    fs::create_directories(images_ / "nested");
    fs::create_directories(temp_.path() / "elsewhere");
    writeFile(images_ / "42.jpg", "\xFF\xD8\xFF\xE0jpeg");
    writeFile(images_ / "name with space é.png", "\x89PNG\r\n\x1A\npng");
    writeFile(images_ / "nested" / "1.jpg", "jpeg");
    writeFile(appData_ / "tolvan.db", "SQLite format 3");
    writeFile(temp_.path() / "elsewhere" / "secret.jpg", "secret");
    fs::create_symlink(appData_ / "tolvan.db", images_ / "db-link.jpg");
    fs::create_symlink(temp_.path() / "elsewhere", images_ / "out");
    fs::create_symlink(images_ / "42.jpg", images_ / "alias.jpg");
  }

  testing::TempDir temp_;
  fs::path appData_;
  fs::path images_;
};

TEST_F(AssetScopeTest, ServesOnlyFilesDirectlyInTheImageFolder) {
  struct Case {
    std::string address;
    bool served;
  };
  const std::string images = images_.string();
  const std::string app = appData_.string();
  const std::vector<Case> cases = {
      {encode(images + "/42.jpg"), true},
      {encode(images + "/name with space é.png"), true},
      {encode(images + "/alias.jpg"), true},  // a link that stays inside
      {encode(app + "/tolvan.db"), false},
      {encode(images + "/../tolvan.db"), false},
      {escapeDots(encode(images + "/../tolvan.db")), false},  // ".." escaped
      {encode(images + "/%2E%2E/tolvan.db"), false},  // escaped twice: decoded once, no such file
      {encode(images + "/db-link.jpg"), false},        // a link that leads out
      {encode(images + "/out/secret.jpg"), false},     // a folder link that leads out
      {encode(images + "/nested/1.jpg"), false},       // deeper than the folder itself
      {encode(images), false},                          // the folder itself
      {encode(images + "/missing.jpg"), false},
      {encode(images + "/42.jpg") + "%00", false},
      {encode(images + "/42.jpg%"), false},
      {"/" + images + "/42.jpg", true},  // unescaped slashes decode to the same path
      {"/product-images/42.jpg", false},  // relative to nothing: the path must be absolute
      {encode("product-images/42.jpg"), false},
      {"", false},
      {"/", false},
  };
  const std::vector<std::string>& scope = config::compiledConfiguration().security.assetScope;
  for (const Case& c : cases) {
    std::optional<fs::path> file = resolveAssetPath(c.address, appData_, scope);
    EXPECT_EQ(file.has_value(), c.served) << c.address;
    // The result has its links resolved, so it is compared with the canonical folder; the
    // temporary folder may itself be reached through a link. For alias.jpg the result is 42.jpg,
    // in the same folder.
    if (file && c.served) EXPECT_EQ(file->parent_path(), fs::canonical(images_)) << c.address;
  }
}

// The scope is the configuration record's, not a copy of its own: another scope
// serves another folder, and the image folder no more.
TEST_F(AssetScopeTest, FollowsTheScopeItIsGiven) {
  writeFile(temp_.path() / "elsewhere" / "7.png", "png");
  const std::vector<std::string> elsewhere = {(temp_.path() / "elsewhere").string() + "/*"};
  EXPECT_TRUE(resolveAssetPath(encode((temp_.path() / "elsewhere" / "7.png").string()), appData_, elsewhere));
  EXPECT_FALSE(resolveAssetPath(encode(images_.string() + "/42.jpg"), appData_, elsewhere));
  // With no patterns nothing can match, so an empty scope refuses every file.
  EXPECT_FALSE(resolveAssetPath(encode(images_.string() + "/42.jpg"), appData_, {}));
  // One matching pattern is enough: the image matches the first of these and not the second.
  const std::vector<std::string> both = {"$APPDATA/product-images/*", elsewhere.front()};
  EXPECT_TRUE(resolveAssetPath(encode(images_.string() + "/42.jpg"), appData_, both));
}

TEST(ImageMimeType, ReadsTheTypeFromTheFirstBytes) {
  struct Case {
    std::string bytes;
    std::string_view type;
  };
  // Entries with NUL bytes give their length, since a literal would otherwise end at the first
  // one: 4 + 4 + 8 = 16 for WebP and 4 + 8 = 12 for AVIF. The AVIF literal is split because the
  // "f" after \x1C would be read as another hex digit.
  const std::vector<Case> cases = {
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"RIFF", "application/octet-stream"},
      {std::string("\0\0\0\x1C" "ftypavif", 12), "image/avif"},
      {"<svg onload=alert(1)>", "application/octet-stream"},
      {"<html>", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(imageMimeType(c.bytes), c.type) << c.bytes;
}

}  // namespace
}  // namespace tolvan::host
