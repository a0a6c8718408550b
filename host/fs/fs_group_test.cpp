// The path and file-system commands through the whole road, on a real folder.
#include "host/fs/fs_group.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/fs/path_group.h"
#include "tests/support/test_host.h"

namespace tolvan {
namespace {

namespace stdfs = std::filesystem;
using testing::TestHost;
using ui::Bytes;
using ui::HostError;
using ui::Json;
using ui::Task;

Task<Json> call(ui::Host& host, std::string key, Json args) {
  co_return co_await host.call(std::move(key), std::move(args));
}

Task<Json> writeFile(ui::Host& host, Bytes bytes, ui::Headers headers) {
  co_return co_await host.callWithBytes("plugin:fs|write_file", std::move(bytes), std::move(headers));
}

// The path header as the interface writes it: everything but letters, digits and
// - _ . ! ~ * ' ( ) percent-encoded.
std::string encoded(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

ui::Headers pathHeader(const std::string& path) { return {{"path", encoded(path)}, {"options", "undefined"}}; }

Json pathArgs(const std::string& path) {
  Json args = Json::object();
  args["path"] = path;
  return args;
}

Json mkdirArgs(const std::string& path) {
  Json args = pathArgs(path);
  args["options"] = Json::object();
  args["options"]["recursive"] = true;
  return args;
}

std::string contentOf(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

template <class T>
std::string failureOf(TestHost& t, Task<T> flow) {
  try {
    t.run(std::move(flow));
  } catch (const HostError& e) {
    return e.what();
  }
  return "(no failure)";
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(PathCommands, ResolveTheAppDataFolderAndJoin) {
  TestHost t;
  Json fourteen = Json::object();
  fourteen["directory"] = 14;
  EXPECT_EQ(t.run(call(t.host(), "plugin:path|resolve_directory", fourteen)), t.appData().string());
  Json other = Json::object();
  other["directory"] = 15;
  EXPECT_EQ(failureOf(t, call(t.host(), "plugin:path|resolve_directory", other)), "unknown base directory 15");

  struct Case {
    std::vector<std::string> parts;
    std::string joined;
  } cases[] = {
      {{"/data/com.quenmar.tolvan", "product-images"}, "/data/com.quenmar.tolvan/product-images"},
      {{"/data/app/", "/product-images/", "12.jpg"}, "/data/app/product-images/12.jpg"},
      {{"/", "x"}, "/x"},
      {{"a", "", "b"}, "a/b"},
      {{}, "."},
  };
  for (const Case& c : cases) {
    Json args = Json::object();
    args["paths"] = c.parts;
    EXPECT_EQ(t.run(call(t.host(), "plugin:path|join", args)), c.joined);
  }
}

TEST(FsCommands, TheImageCacheIsMadeAndWritten) {
  TestHost t;  // the application-data folder does not exist yet
  const stdfs::path images = t.appData() / "product-images";
  ASSERT_FALSE(stdfs::exists(t.appData()));

  EXPECT_TRUE(t.run(call(t.host(), "plugin:fs|mkdir", mkdirArgs(images.string()))).is_null());
  EXPECT_TRUE(t.run(call(t.host(), "plugin:fs|mkdir", mkdirArgs(images.string()))).is_null());  // exists: no failure
  EXPECT_TRUE(stdfs::is_directory(images));
  struct stat st {};
  ASSERT_EQ(::stat(t.appData().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A name that needs its escapes, and bytes that are not text.
  const stdfs::path file = images / "café 7 (1).jpg";
  const std::string first("\xff\xd8\x00jpeg\x00\xd9", 9);
  EXPECT_EQ(t.run(call(t.host(), "plugin:fs|exists", pathArgs(file.string()))), false);
  EXPECT_TRUE(t.run(writeFile(t.host(), bytesOf(first), pathHeader(file.string()))).is_null());
  EXPECT_EQ(contentOf(file), first);
  EXPECT_EQ(t.run(call(t.host(), "plugin:fs|exists", pathArgs(file.string()))), true);

  // A shorter write replaces the content whole, and leaves nothing else behind.
  EXPECT_TRUE(t.run(writeFile(t.host(), bytesOf("ab"), pathHeader(file.string()))).is_null());
  EXPECT_EQ(contentOf(file), "ab");
  EXPECT_TRUE(t.run(writeFile(t.host(), Bytes{}, pathHeader(file.string()))).is_null());
  EXPECT_EQ(contentOf(file), "");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(images), stdfs::directory_iterator()), 1);
}

TEST(FsCommands, PathsOutsideTheImageFolderAreForbidden) {
  TestHost t;
  const stdfs::path images = t.appData() / "product-images";
  t.run(call(t.host(), "plugin:fs|mkdir", mkdirArgs(images.string())));
  const std::string db = (t.appData() / "tolvan.db").string();
  { std::ofstream(db) << "database"; }
  { std::ofstream(images / "other.jpg") << "other"; }
  stdfs::create_symlink(db, images / "to-db.jpg");
  stdfs::create_symlink(images / "other.jpg", images / "to-other.jpg");

  const std::string up = (images / ".." / "tolvan.db").string();
  const std::string deeper = (images / "sub" / "x.jpg").string();
  const std::string toDb = (images / "to-db.jpg").string();
  struct Case {
    std::string key;
    std::string path;
  } cases[] = {
      {"plugin:fs|write_file", db},
      {"plugin:fs|write_file", (t.appData() / "x.jpg").string()},
      {"plugin:fs|write_file", up},
      {"plugin:fs|write_file", deeper},
      {"plugin:fs|write_file", toDb},
      {"plugin:fs|exists", db},
      {"plugin:fs|exists", up},
      {"plugin:fs|mkdir", t.appData().string()},
      {"plugin:fs|mkdir", (images / "sub" / "deeper").string()},
      {"plugin:fs|write_file", "product-images/relative.jpg"},
  };
  for (const Case& c : cases) {
    std::string failure = c.key == "plugin:fs|write_file"
                              ? failureOf(t, writeFile(t.host(), bytesOf("x"), pathHeader(c.path)))
                              : failureOf(t, call(t.host(), c.key, c.key == "plugin:fs|mkdir" ? mkdirArgs(c.path)
                                                                                            : pathArgs(c.path)));
    EXPECT_EQ(failure, "forbidden path: " + c.path) << c.key;
  }
  EXPECT_EQ(contentOf(db), "database");
  EXPECT_FALSE(stdfs::exists(images / "sub"));

  // A link inside the folder stays a link: writing through it is refused.
  EXPECT_THAT(failureOf(t, writeFile(t.host(), bytesOf("x"), pathHeader((images / "to-other.jpg").string()))),
              ::testing::HasSubstr("symbolic link"));
  EXPECT_EQ(contentOf(images / "other.jpg"), "other");
}

TEST(FsCommands, WriteFileHeaders) {
  TestHost t;
  const stdfs::path images = t.appData() / "product-images";
  t.run(call(t.host(), "plugin:fs|mkdir", mkdirArgs(images.string())));
  const std::string file = (images / "1.jpg").string();
  struct Case {
    ui::Headers headers;
    std::string failure;  // empty: written
  } cases[] = {
      {{{"path", encoded(file)}}, ""},
      {{{"path", encoded(file)}, {"options", "{}"}}, ""},
      {{{"path", encoded(file)}, {"options", "{\"append\":true}"}}, "write_file does not append"},
      {{{"path", encoded(file) + "%2"}}, "invalid percent-encoding in the header `path`"},
      {{}, "missing header `path`"},
  };
  for (const Case& c : cases) {
    std::string failure = failureOf(t, writeFile(t.host(), bytesOf("data"), c.headers));
    EXPECT_EQ(failure, c.failure.empty() ? "(no failure)" : c.failure);
  }
}

}  // namespace
}  // namespace tolvan
