/*
 * Calls the routing functions directly, with no window or web view. The page tests compare answers
 * with the compiled-in asset table and policy, while the asset test builds a small data folder on
 * disk and requests its files through addresses written by assetAddress. Refusals and origins are
 * tables of cases, and the script test feeds awkward texts through jsStringLiteral and reads them
 * back with a JSON parser.
 */
#include "host/window/page_routes.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/app/asset_table.h"
#include "host/config/app_config.h"
#include "host/config/csp.h"
#include "tests/support/temp_dir.h"

namespace tolvan::host::window {
namespace {

namespace stdfs = std::filesystem;

// The first header whose name matches exactly, case included; a missing one gives an empty string,
// so comparing with a non-empty value fails.
std::string header(const SchemeResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return {};
}

TEST(PageScheme, ServesTheCompiledInFilesWithThePolicy) {
  const std::string csp(config::kContentSecurityPolicy);
  const Asset* index = findAsset("/index.html");
  // Fatal, because `index` is dereferenced below.
  ASSERT_NE(index, nullptr);
  // The first address has only "/" as its path, which must also find the index page; the third
  // checks that query and fragment are dropped before the lookup.
  for (const char* uri : {"tolvan://localhost/", "tolvan://localhost/index.html", "tolvan://localhost/index.html?x=1#top"}) {
    SchemeResponse r = pageResponse(uri, "GET", csp);
    EXPECT_EQ(r.status, 200) << uri;
    EXPECT_EQ(r.bytes(), index->data) << uri;
    EXPECT_EQ(r.mimeType.rfind("text/html", 0), 0u) << r.mimeType;
    EXPECT_EQ(header(r, "Content-Security-Policy"), csp);
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  }
  // Every file of the table is reachable under its own path.
  for (const Asset& a : assetTable()) {
    // Table paths bring their own leading '/', so the prefix is written without one.
    SchemeResponse r = pageResponse("tolvan://localhost" + std::string(a.path), "GET", csp);
    EXPECT_EQ(r.status, 200) << a.path;
    EXPECT_EQ(r.mimeType, a.mimeType);
  }
}

TEST(PageScheme, RefusesOtherPathsHostsAndMethods) {
  const std::string csp(config::kContentSecurityPolicy);
  struct Case {
    const char* uri;
    const char* method;
    int status;
  };
  // Paths must match the table as written: "%69" stands for 'i', yet "%69ndex.html" is refused,
  // and ".." is not resolved. Only the last case reaches the method check, as its prefix is right.
  const Case cases[] = {
      {"tolvan://localhost/nothing.js", "GET", 404},
      {"tolvan://localhost/../index.html", "GET", 404},
      {"tolvan://localhost/%69ndex.html", "GET", 404},
      {"tolvan://other/index.html", "GET", 404},
      {"tolvan://localhost.evil/index.html", "GET", 404},
      {"asset://localhost/index.html", "GET", 404},
      {"tolvan://localhost/index.html", "POST", 405},
  };
  for (const Case& c : cases) {
    SchemeResponse r = pageResponse(c.uri, c.method, csp);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.bytes().find("<html"), std::string_view::npos) << c.uri;
  }
}

// The address the page uses for a local file: the whole path percent-encoded.
std::string assetAddress(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "asset://localhost/";
  // Unsigned, because isalnum is undefined for negative values and the shift below needs 0..255:
  // '/' is 0x2F and becomes "%2F".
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

TEST(AssetScheme, ServesCachedImagesOnly) {
  testing::TempDir temp;
  const stdfs::path appData = temp.path() / "com.quenmar.tolvan";
  stdfs::create_directories(appData / "product-images");
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');
  // The temporary stream closes at the end of the statement, so the bytes are on file before they
  // are requested.
  std::ofstream(appData / "product-images" / "42.jpg", std::ios::binary) << png;
  std::ofstream(appData / "tolvan.db", std::ios::binary) << "SQLite format 3";

  const std::vector<std::string>& scope = config::compiledConfiguration().security.assetScope;
  SchemeResponse ok = assetResponse(assetAddress((appData / "product-images" / "42.jpg").string()), "GET", appData, scope);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.bytes(), png);
  EXPECT_EQ(ok.mimeType, "image/png");  // by content, whatever the name says
  EXPECT_EQ(header(ok, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(ok, "Cache-Control"), "no-store");

  const std::string refused[] = {
      assetAddress((appData / "tolvan.db").string()),
      assetAddress((appData / "product-images" / ".." / "tolvan.db").string()),
      assetAddress((appData / "product-images" / "missing.jpg").string()),
      "asset://elsewhere/" + assetAddress((appData / "product-images" / "42.jpg").string()).substr(18),
  };
  for (const std::string& uri : refused) {
    SchemeResponse r = assetResponse(uri, "GET", appData, scope);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_NE(r.bytes(), "SQLite format 3") << uri;
  }
}

TEST(DeliveryScript, WritesAnyTextAsAStringLiteralThatReadsBackTheSame) {
  const std::string texts[] = {
      "",
      R"({"type":"render","html":"<p class=\"x\">a</p>"})",
      "quote \" backslash \\ slash /",
      "line\nbreak\r\ttab \x01\x1f\x7f",
      "</script><script>alert(1)</script>",
      "separators \u2028 and \u2029",
      "accents áéíóú ñ € and 🧾",
      "\");alert(1);(\"",
  };
  for (const std::string& text : texts) {
    std::string literal = jsStringLiteral(text);
    // Every escape used is also JSON's, so a JSON parser reads the literal back.
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), text) << literal;
    // A raw line feed would end the literal early and make the script a syntax error.
    EXPECT_EQ(literal.find('\n'), std::string::npos);
    EXPECT_EQ(literal.find("\u2028"), std::string::npos);
  }
  // Bytes that are not UTF-8 (a lone continuation byte, a truncated sequence, an
  // overlong form, a surrogate) become U+FFFD, one per byte.
  EXPECT_EQ(jsStringLiteral("a\x80z"), "\"a\\ufffdz\"");
  // The first two bytes of the euro sign, E2 82 AC: E2 fails for want of a third byte, then 82
  // fails as a lead byte.
  EXPECT_EQ(jsStringLiteral("\xe2\x82"), "\"\\ufffd\\ufffd\"");
  // An overlong '/': C0 is no valid lead byte, and AF is then a lone continuation byte.
  EXPECT_EQ(jsStringLiteral("\xc0\xaf"), "\"\\ufffd\\ufffd\"");
  // Would decode to the surrogate U+D800; after ED the second byte may not exceed 9F.
  EXPECT_EQ(jsStringLiteral("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");

  // The message's own quotes are escaped, so the page receives one string and not an object.
  EXPECT_EQ(deliveryScript("{\"a\":1}"), "void window.__tolvanReceive?.(\"{\\\"a\\\":1}\");");
}

TEST(PageOrigin, OnlyTheWindowsOwnPagesCount) {
  struct Case {
    const char* uri;
    bool own;
  };
  const Case cases[] = {
      {"tolvan://localhost/index.html", true},   {"tolvan://localhost/", true},
      {"tolvan://localhost", false},             {"tolvan://localhost.evil/", false},
      {"tolvan://localhost@evil/", false},       {"tolvan://other/index.html", false},
      {"http://localhost/index.html", false},    {"https://example.com/", false},
      {"about:blank", false},                    {"data:text/html,x", false},
      {"asset://localhost/%2Fx", false},         {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isOwnPage(c.uri), c.own) << c.uri;
  EXPECT_EQ(pageAddress("index.html"), "tolvan://localhost/index.html");
}

}  // namespace
}  // namespace tolvan::host::window
