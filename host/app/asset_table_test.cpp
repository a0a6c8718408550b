/*
 * Checks that the compiled-in index page and the table of files agree. The first test takes the
 * script and style names out of the HTML and looks them up as a browser's request would; the
 * second checks the order of the table and that lookups match exact paths.
 */
#include "host/app/asset_table.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace tolvan::host {
namespace {

TEST(AssetTable, IndexRefersToTheHashedFilesTheTableHolds) {
  const Asset* index = findAsset("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(index->mimeType, "text/html; charset=utf-8");
  const std::string html(index->data);

  std::smatch script;
  ASSERT_TRUE(std::regex_search(html, script, std::regex(R"re(<script type="module" src="(/assets/index-[0-9a-f]{8}\.js)")re")))
      << html;
  const Asset* js = findAsset(script[1].str());
  ASSERT_NE(js, nullptr) << script[1];
  EXPECT_EQ(js->mimeType, "text/javascript; charset=utf-8");
  // One module: morphdom is inside, and nothing is left to import.
  EXPECT_NE(js->data.find("function morphdomFactory"), std::string_view::npos);
  EXPECT_EQ(js->data.find("from 'morphdom'"), std::string_view::npos);
  EXPECT_EQ(js->data.find("export default"), std::string_view::npos);

  std::smatch style;
  // A page without a style sheet link passes; when there is a link, the table must hold its file.
  if (std::regex_search(html, style, std::regex(R"re(href="(/assets/index[^"]*\.css)")re"))) {
    const Asset* css = findAsset(style[1].str());
    ASSERT_NE(css, nullptr) << style[1] << " is not in the table";
    EXPECT_EQ(css->mimeType, "text/css; charset=utf-8");
  }
  EXPECT_EQ(html.find("/assets/index.js"), std::string::npos);
}

TEST(AssetTable, IsSortedAndFindsOnlyWhatItHolds) {
  auto table = assetTable();
  ASSERT_FALSE(table.empty());
  // Strictly less, so a path that occurs twice fails as well as one out of order.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
  // Compares addresses: the lookup must give the table's own entry, not a copy.
  for (const Asset& a : table) EXPECT_EQ(findAsset(a.path), &a);
  EXPECT_EQ(findAsset("/assets/index.js"), nullptr);
  EXPECT_EQ(findAsset("/index.html/"), nullptr);
  EXPECT_EQ(findAsset("/../index.html"), nullptr);
}

}  // namespace
}  // namespace tolvan::host
