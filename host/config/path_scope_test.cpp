/*
 * Tests path scopes against a real folder tree with symbolic links, because resolving a path
 * depends on what exists on disk. The fixture builds the tree under a fresh temp folder for each
 * of its tests and removes it afterwards. Those tests mostly take their scope from the command
 * policy and pass it to pathAllowed with a chosen application-data folder. The pattern and refusal
 * tests need no tree and call their functions directly.
 */
#include "host/config/path_scope.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tolvan::host::config {
namespace {
namespace fs = std::filesystem;

// The patterns come from commandPolicy() rather than from this file, so a changed grant for one of
// these keys shows up in the tests below.
CommandScope grantedScope(std::string_view key) {
  return checkCommand(commandPolicy(), key, {"main", "", Origin::Local, ""}).scope;
}

// A temp folder holding:
//   appdata/tolvan.db
//   appdata/product-images/{existing.jpg, sub/}
//   appdata/product-images/escape.jpg -> outside/secret.txt
//   appdata/product-images/dangling.jpg -> outside/missing.txt
//   appdata/product-images/linkdir -> outside
//   appdata/product-images-evil/
//   outside/secret.txt
//   applink -> appdata
class PathScope : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvan-path-scope-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The temp folder may itself lie behind a link. Resolved paths are compared with ones built
    // from root, so root has to be canonical as well.
    root = fs::canonical(tmpl);
    appData = root / "appdata";
    images = appData / "product-images";
    fs::path outside = root / "outside";
    fs::create_directories(images / "sub");
    fs::create_directories(appData / "product-images-evil");
    fs::create_directories(outside);
    std::ofstream(appData / "tolvan.db") << "db";
    std::ofstream(images / "existing.jpg") << "jpg";
    std::ofstream(outside / "secret.txt") << "secret";
    fs::create_symlink(outside / "secret.txt", images / "escape.jpg");
    // The target is deliberately not created. weakly_canonical then leaves the link's own name,
    // which looks like a file directly in the image folder, and only reachesLink refuses it.
    fs::create_symlink(outside / "missing.txt", images / "dangling.jpg");
    fs::create_directory_symlink(outside, images / "linkdir");
    fs::create_directory_symlink(appData, root / "applink");
  }
  // remove_all deletes links without following them.
  void TearDown() override { fs::remove_all(root); }

  // Joins as plain text on purpose: path's operator/ would let "/new.jpg" replace the folder,
  // since it is absolute.
  std::string in(const fs::path& folder, const std::string& rest) const { return folder.string() + rest; }

  fs::path root, appData, images;
};

TEST_F(PathScope, ConfinesFileCommandsToTheImageFolder) {
  struct Case {
    const char* key;
    std::string path;
    bool allowed;
  };
  // mkdir is granted the image folder itself, write_file and exists only what lies directly in it.
  // A trailing "/" changes nothing, as resolving drops it. "/sub/../a.jpg" is refused although it
  // would land in the folder, because a ".." component is refused before anything is resolved. The
  // NUL case is built as a std::string so that the bytes after the NUL are kept.
  const Case cases[] = {
      {"plugin:fs|write_file", in(images, "/new.jpg"), true},
      {"plugin:fs|write_file", in(images, "/existing.jpg"), true},
      {"plugin:fs|exists", in(images, "/new.jpg"), true},
      {"plugin:fs|mkdir", in(images, ""), true},
      {"plugin:fs|mkdir", in(images, "/"), true},
      {"plugin:fs|write_file", in(images, ""), false},
      {"plugin:fs|write_file", in(images, "/"), false},
      {"plugin:fs|exists", in(images, ""), false},
      {"plugin:fs|mkdir", in(appData, ""), false},
      {"plugin:fs|write_file", in(appData, "/tolvan.db"), false},
      {"plugin:fs|exists", in(appData, "/tolvan.db"), false},
      {"plugin:fs|write_file", in(appData, "/product-images-evil/a.jpg"), false},
      {"plugin:fs|write_file", in(images, "/sub/a.jpg"), false},
      {"plugin:fs|write_file", in(images, "/../tolvan.db"), false},
      {"plugin:fs|write_file", in(images, "/sub/../a.jpg"), false},
      {"plugin:fs|write_file", in(images, "/escape.jpg"), false},
      {"plugin:fs|write_file", in(images, "/dangling.jpg"), false},
      {"plugin:fs|write_file", in(images, "/linkdir/a.jpg"), false},
      {"plugin:fs|write_file", std::string(in(images, "/a.jpg")) + '\0' + "x", false},
      {"plugin:fs|write_file", "product-images/a.jpg", false},
      {"plugin:fs|write_file", "appdata/product-images/a.jpg", false},
      {"plugin:fs|write_file", "", false},
  };
  const PathVariables vars{appData};
  for (const Case& c : cases) {
    EXPECT_EQ(pathAllowed(grantedScope(c.key), c.path, vars), c.allowed) << c.key << " " << c.path;
  }
}

TEST_F(PathScope, ImageFolderMayBeCreatedBeforeAnyFolderExists) {
  const fs::path fresh = root / "fresh" / "com.quenmar.tolvan";
  const PathVariables vars{fresh};
  // Nothing below root/fresh exists yet. The missing tail is kept as given, and reachesLink stops
  // at the first part that is not found, so the patterns can still match.
  EXPECT_TRUE(pathAllowed(grantedScope("plugin:fs|mkdir"), (fresh / "product-images").string(), vars));
  EXPECT_TRUE(pathAllowed(grantedScope("plugin:fs|write_file"), (fresh / "product-images/a.jpg").string(), vars));
  EXPECT_FALSE(pathAllowed(grantedScope("plugin:fs|mkdir"), fresh.string(), vars));
}

TEST_F(PathScope, AppDataReachedThroughALinkIsResolved) {
  // pathPatternMatches resolves the variable's value too, so "applink" becomes "appdata" on both
  // sides. Without that, the link's name would be compared with resolved paths and both allowed
  // cases would fail.
  const PathVariables vars{root / "applink"};
  const CommandScope scope = grantedScope("plugin:fs|write_file");
  EXPECT_TRUE(pathAllowed(scope, (images / "a.jpg").string(), vars));
  EXPECT_TRUE(pathAllowed(scope, (root / "applink/product-images/a.jpg").string(), vars));
  EXPECT_FALSE(pathAllowed(scope, (root / "applink/tolvan.db").string(), vars));
}

TEST_F(PathScope, ResolvesLinksToWhereTheyLead) {
  // Resolving does not refuse a link that leads outside; it reports the target, and the scope's
  // patterns then fail to match it.
  EXPECT_EQ(resolveScopedPath((images / "escape.jpg").string()), root / "outside/secret.txt");
  EXPECT_EQ(resolveScopedPath((images / "./new.jpg").string()), images / "new.jpg");
  EXPECT_EQ(resolveScopedPath((images / "a/b/").string()), images / "a/b");
}

TEST(PathPattern, GlobsNeverCrossAFolder) {
  const PathVariables vars{"/data/app*"};  // a variable's value is taken literally
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"$APPDATA/product-images/*", "/data/app*/product-images/a.jpg", true},
      {"$APPDATA/product-images/*", "/data/appX/product-images/a.jpg", false},
      {"$APPDATA/product-images/*", "/data/app*/product-images/a/b.jpg", false},
      {"$APPDATA/product-images/?.jpg", "/data/app*/product-images/a.jpg", true},
      {"$APPDATA", "/data/app*", true},
      {"$APPDATAX/a", "/data/app*X/a", false},
      {"$HOME/*", "/home/a", false},
      {"/tmp/*.jpg", "/tmp/a.jpg", true},
      {"/tmp/*.jpg", "/tmp/a/b.jpg", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pathPatternMatches(c.pattern, c.path, vars), c.match) << c.pattern << " ~ " << c.path;
}

TEST(PathScopeRefusal, NamesThePath) {
  EXPECT_EQ(forbiddenPathRefusal("/home/u/.ssh/id_rsa"), "forbidden path: /home/u/.ssh/id_rsa");
}

}  // namespace
}  // namespace tolvan::host::config
