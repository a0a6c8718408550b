/*
 * Runs the product reads and saves against a test host with a real SQL database and a simulated
 * store. The read tests insert rows directly, while the save tests pull a small store into the
 * local database, save through it, and then look at both sides: the request the store received and
 * the row left behind. The flow helpers open the database inside a coroutine so that the test host
 * can run each call to its end.
 */
#include "ui/screens/products/products_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/core/catalogue.h"
#include "tests/support/catalogue_seed.h"
#include "ui/core/json_text.h"
#include "ui/sync/pull_test_fixture.h"

namespace tolvan::ui::screens {
namespace {

using pulltest::StoreLink;
using testing::StoreFault;
using testing::StoreProduct;
using testing::StoreVariation;
using ::testing::ElementsAre;

// The handle lives in this coroutine's frame until the page is read, which is needed because
// listProductsPage takes the database by reference.
Task<ProductPage> pageFlow(Host& host, std::string search, double page) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await listProductsPage(db, std::move(search), page);
}

// Keeps the handle alive over the awaited read, as pageFlow does.
Task<ProductForm> formFlow(Host& host, ProductListItem item) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await loadProductForm(db, std::move(item));
}

std::vector<std::string> namesOf(const ProductPage& page) {
  std::vector<std::string> names;
  for (const ProductListItem& item : page.items) names.push_back(item.name);
  return names;
}

// Walks the page border from both sides: 52 matches, then exactly 51, then a search with one match
// and a page far beyond the end.
TEST(ListProductsPage, ReadsOneRowMoreThanAPageToKnowANextOneFollows) {
  testing::TestHost t;
  // The recursion counts i from 0 to 50, giving 51 simple products with ids 10 to 60 and names
  // P000 to P050. Odd values of i manage stock.
  t.run(pulltest::execFlow(
      t.host(),
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
      "INSERT INTO products (id, type, name, sku, price, manage_stock, stock_quantity, stock_status) "
      "SELECT i + 10, 'simple', printf('P%03d', i), printf('S%03d', i), 2.5, i % 2, 3, 'weird' FROM n"));
  // The variable parent must not be listed. Its name sorts right after P000, so if it slipped in
  // it would take the second place on the first page.
  t.run(pulltest::execFlow(t.host(),
                           "INSERT INTO products (id, parent_id, type, name, sku, price, stock_status) VALUES "
                           "(1, NULL, 'variable', 'P000 padre', 'PADRE', 9, NULL),"
                           " (2, 1, 'variation', 'P999 hija', NULL, 9, 'onbackorder')"));
  // 52 sellable rows: 50 + 2.
  const ProductPage first = t.run(pageFlow(t.host(), "", 0));
  EXPECT_TRUE(first.hasMore);
  ASSERT_EQ(first.items.size(), 50u);
  // i = 0 gives id 10 and unmanaged stock, and the unknown status 'weird' is read as "instock".
  EXPECT_EQ(first.items[0], (ProductListItem{10, std::nullopt, "simple", "P000", "S000", 2.5, false, 3, "instock"}));
  EXPECT_TRUE(first.items[1].manageStock);

  // 52 rows less the 50 of the first page leave two, so no further page follows.
  const ProductPage second = t.run(pageFlow(t.host(), "", 1));
  EXPECT_FALSE(second.hasMore);
  EXPECT_THAT(namesOf(second), ElementsAre("P050", "P999 hija"));
  // The NULL SKU becomes an empty string and the NULL stock count stays empty.
  EXPECT_EQ(second.items[1], (ProductListItem{2, 1, "variation", "P999 hija", "", 9, false, std::nullopt, "onbackorder"}));

  // Exactly 51 rows read for 51 matches: another page, which holds one.
  t.run(pulltest::execFlow(t.host(), "DELETE FROM products WHERE id = 2"));
  // Row 51 is read as the extra one on page 0 and is shown as the only item on page 1.
  EXPECT_TRUE(t.run(pageFlow(t.host(), "", 0)).hasMore);
  EXPECT_THAT(namesOf(t.run(pageFlow(t.host(), "", 1))), ElementsAre("P050"));
  // The spaces are trimmed and case is ignored, so " s05 " finds only the SKU S050.
  EXPECT_FALSE(t.run(pageFlow(t.host(), " s05 ", 0)).hasMore);
  EXPECT_THAT(namesOf(t.run(pageFlow(t.host(), " s05 ", 0))), ElementsAre("P050"));
  // Page 7 starts at row 350, past the end, and gives an empty page, not an error.
  EXPECT_TRUE(t.run(pageFlow(t.host(), "", 7)).items.empty());
}

// The page statement as it reads without idx_products_page: every sellable row
// matched against the pattern, found through idx_products_type and sorted.
SqlStatement scannedPage(const std::string& search, int page) {
  SqlStatement s;
  // 51 is the page of 50 plus the extra row, and page 2 starts at offset 100. The order names only
  // the name column, so comparing with this statement also pins down how rows with equal names are
  // ordered.
  s.query = std::string("SELECT ") + PRODUCT_PAGE_COLUMNS +
            " FROM products WHERE type IN ('simple','variation') AND (name LIKE ? OR IFNULL(sku, '') LIKE ?)"
            " ORDER BY name LIMIT 51 OFFSET " + std::to_string(page * 50);
  // An empty search gives "%%", which matches every name.
  const std::string pattern = "%" + search + "%";
  s.values = Json{pattern, pattern};
  return s;
}

// Reads the pages while the index exists, drops the index, and reads them again with the plain
// statement. Both must give the same rows in the same order, so a change to the page query that
// alters ties or page borders shows up here.
TEST(ListProductsPage, TheIndexedPagesHoldTheSameRowsInTheSameOrderAsTheSortedScan) {
  testing::TestHost t;
  DatabaseHandle db = t.run(getDb(t.host()));
  const testing::SeededCatalogue seeded = testing::seedCatalogue(t.databaseFile(), {1500, 10, 0, 7});
  // Equal names across types, SKUs against id order, in the middle of the list.
  const Json middle = t.run(db.select(buildProductPageQuery("", 10).query));
  ASSERT_FALSE(middle.empty());
  const Json parent = t.run(db.select("SELECT id FROM products WHERE type = 'variable' LIMIT 1"));
  ASSERT_FALSE(parent.empty());
  // By SKU the new rows run 900003, 900002, 900001, the reverse of their ids, and they mix both
  // sellable types. An order that relied on SKU or type would differ from one that relied on id.
  t.run(db.execute("INSERT INTO products (id, parent_id, type, name, sku, price) VALUES "
                   "(900003, ?, 'variation', ?, '0', 1), (900001, NULL, 'simple', ?, 'B', 1), "
                   "(900002, NULL, 'simple', ?, 'A', 1)",
                   Json{parent[0]["id"], middle[0]["name"], middle[0]["name"], middle[0]["name"]}));
  // Variable parents are left out of the count because the page query does not list them; the 3
  // are the rows just inserted.
  const int sellable = seeded.simpleProducts + seeded.variations + 3;
  // Checks the query plan with and without a search, since an equal result alone would not show
  // that the index is in use.
  for (const char* search : {"", "a"}) {
    const SqlStatement s = buildProductPageQuery(search, 3);
    const Json plan = t.run(db.select("EXPLAIN QUERY PLAN " + s.query, s.values));
    EXPECT_NE(plan.dump().find("idx_products_page"), std::string::npos) << plan.dump();
  }

  std::vector<std::pair<std::string, int>> reads;  // search, page
  // The <= also reads the page that starts exactly at the end: with 150 rows, pages 0 to 3 are
  // read and page 3 is empty.
  for (int page = 0; page * PRODUCT_PAGE_SIZE <= sellable; ++page) reads.emplace_back("", page);
  for (std::size_t w = 0; w < seeded.searchWords.size() && w < 5; ++w) {
    reads.emplace_back(seeded.searchWords[w], 0);
    reads.emplace_back(seeded.searchWords[w], 1);
  }
  // These results must be collected before the index is dropped, as the page query is meant to run
  // on it.
  std::vector<Json> indexed;
  for (const auto& [search, page] : reads) {
    const SqlStatement s = buildProductPageQuery(search, page);
    indexed.push_back(t.run(db.select(s.query, s.values)));
  }
  t.run(db.execute("DROP INDEX idx_products_page"));
  std::size_t rows = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const SqlStatement s = scannedPage(reads[i].first, reads[i].second);
    // Compares whole JSON results, so columns, row order and the extra row must all agree.
    EXPECT_EQ(indexed[i], t.run(db.select(s.query, s.values)))
        << "search \"" << reads[i].first << "\", page " << reads[i].second;
    rows += indexed[i].size();
  }
  EXPECT_GT(rows, static_cast<std::size_t>(sellable));  // every page read, and the searches found rows
}

// The insert gives no stock status, and the form still shows "instock". Only the id is set on the
// item, which is all the load uses.
TEST(LoadProductForm, ReadsTheLocalRowAndNamesAMissingOneInSpanish) {
  testing::TestHost t;
  t.run(pulltest::execFlow(t.host(), "INSERT INTO products (id, type, name, price, regular_price, sale_price, "
                                     "short_description, manage_stock, stock_quantity) VALUES "
                                     "(5, 'simple', 'Té', 2, '3', '2', '<p>Bio</p>', 1, 7)"));
  EXPECT_EQ(t.run(formFlow(t.host(), {.id = 5})), (ProductForm{"Té", "<p>Bio</p>", "3", "2", true, 7, "instock"}));
  try {
    t.run(formFlow(t.host(), {.id = 404}));
    // Reached only if nothing was thrown, so a silent success fails the test.
    FAIL() << "no error for a missing row";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "El art\u00edculo 404 no est\u00e1 en la base local.");
  }
}

// A store with one simple product and one variable product with a variation,
// pulled into the till.
struct SavedStore : StoreLink {
  // The pull comes last because it copies into the local database what the store holds at that
  // moment.
  SavedStore() {
    simpleId = store.addProduct({.name = "Té", .sku = "TE", .regularPrice = "3", .manageStock = true,
                                 .stockQuantity = 4, .description = "Largo", .shortDescription = ""});
    parentId = store.addProduct({.name = "Chaqueta", .type = "variable", .sku = "CH", .regularPrice = "30"});
    variationId = store.addVariation({.parentId = parentId, .sku = "CH-L", .regularPrice = "30",
                                      .manageStock = true, .stockQuantity = 2,
                                      .attributes = {{"Talla", "L"}}});
    pull();
  }
  // Builds the item a save starts from. Only id, parent, type and name are filled; SKU, price and
  // stock keep their defaults. The id must exist locally, since the first row is read unchecked.
  ProductListItem item(std::int64_t id) {
    const Json rows = this->rows("SELECT id, parent_id, type, name, sku, price, manage_stock, stock_quantity, "
                                 "stock_status FROM products WHERE id = " + std::to_string(id));
    ProductListItem it;
    it.id = id;
    it.parentId = rows[0]["parent_id"].is_null() ? std::nullopt : std::optional(rows[0]["parent_id"].get<std::int64_t>());
    it.type = rows[0]["type"].get<std::string>();
    it.name = rows[0]["name"].get<std::string>();
    return it;
  }
  // Includes columns that a save must leave alone, such as sku and updated_at, so that tests can
  // compare them before and after.
  Json row(std::int64_t id) {
    return rows("SELECT name, price, on_sale, manage_stock, stock_quantity, stock_status, regular_price, sale_price, "
                "short_description, sku, barcode, category_ids, featured, updated_at FROM products WHERE id = " +
                std::to_string(id))[0];
  }
  ProductListItem save(const ProductListItem& it, const ProductForm& form) {
    return t.run(saveProduct(host(), it, form));
  }
  std::int64_t simpleId = 0, parentId = 0, variationId = 0;
};

// The simple product renamed, priced with a comma and a sale, 2.5 units typed.
ProductForm renamed() {
  return {.name = "  Té verde ", .shortDescription = "Largo", .regularPrice = "12,5", .salePrice = "10",
          .manageStock = true, .quantity = 2.5, .status = "instock"};
}

// Follows one edit through all its stages: the typed form, the request body, the returned item and
// the local row.
TEST(SaveProduct, PutsOnTheProductPathAndWritesTheAnswerIntoTheRow) {
  SavedStore s;
  const ProductListItem item = s.item(s.simpleId);
  const Json before = s.row(s.simpleId);
  EXPECT_EQ(before["short_description"], "Largo");  // the description stands in for an empty short one

  const ProductListItem saved = s.save(item, renamed());

  const auto writes = s.store.productUpdates();
  // One save must send one request.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "PUT");
  EXPECT_EQ(writes[0].route, "products/" + std::to_string(s.simpleId));
  // The body shows the clean-up of the typed values: the name is trimmed, "12,5" becomes "12.5"
  // and 2.5 units become 3. No stock status is sent while stock is managed.
  EXPECT_EQ(toJsonText(writes[0].body),
            R"({"regular_price":"12.5","sale_price":"10","name":"Té verde","short_description":"Largo",)"
            R"("manage_stock":true,"stock_quantity":3})");

  EXPECT_EQ(saved.name, "Té verde");
  // The price in force is the sale price 10, not the regular 12.5, and on_sale follows from the
  // store's answer.
  EXPECT_EQ(saved.price, 10);
  EXPECT_TRUE(saved.manageStock);
  EXPECT_EQ(saved.stockQuantity, 3);
  const Json after = s.row(s.simpleId);
  EXPECT_EQ(after["name"], "Té verde");
  EXPECT_EQ(after["price"], 10);
  EXPECT_EQ(after["on_sale"], 1);
  EXPECT_EQ(after["stock_quantity"], 3);
  EXPECT_EQ(after["regular_price"], "12.5");
  EXPECT_EQ(after["sale_price"], "10");
  EXPECT_EQ(after["short_description"], "Largo");
  for (const char* unchanged : {"sku", "barcode", "category_ids", "featured", "updated_at"}) {
    EXPECT_EQ(after[unchanged], before[unchanged]) << unchanged;
  }
}

// The form carries a name, a description and a quantity that must not reach the store. With stock
// management off the quantity 5 is sent as null and the status is sent instead, while the empty
// sale price goes out as an empty string.
TEST(SaveProduct, AVariationGoesToItsParentsPathWithoutNameAndKeepsItsLocalName) {
  SavedStore s;
  const ProductListItem item = s.item(s.variationId);
  ProductForm form{.name = "ignored", .shortDescription = "ignored", .regularPrice = "31", .salePrice = "",
                   .manageStock = false, .quantity = 5, .status = "outofstock"};
  const ProductListItem saved = s.save(item, form);

  const auto writes = s.store.productUpdates();
  ASSERT_EQ(writes.size(), 1u);
  // A variation is addressed below its parent, so the item's parent id has to be filled.
  EXPECT_EQ(writes[0].route,
            "products/" + std::to_string(s.parentId) + "/variations/" + std::to_string(s.variationId));
  EXPECT_EQ(toJsonText(writes[0].body),
            R"({"regular_price":"31","sale_price":"","manage_stock":false,"stock_quantity":null,)"
            R"("stock_status":"outofstock"})");
  EXPECT_EQ(saved.name, item.name);
  EXPECT_FALSE(saved.manageStock);
  EXPECT_EQ(saved.stockQuantity, std::nullopt);
  EXPECT_EQ(saved.stockStatus, "outofstock");
  const Json after = s.row(s.variationId);
  EXPECT_EQ(after["name"], item.name);
  EXPECT_EQ(after["manage_stock"], 0);
  EXPECT_TRUE(after["stock_quantity"].is_null());
  EXPECT_EQ(after["stock_status"], "outofstock");
  EXPECT_EQ(after["price"], 31);
}

// The request fails with 400, so the error must reach the caller and the local row must stay equal
// to the copy taken before.
TEST(SaveProduct, ARefusalLeavesTheRowAsItWasAndSaysWhatTheStoreAnswered) {
  SavedStore s;
  const ProductListItem item = s.item(s.simpleId);
  const Json before = s.row(s.simpleId);
  s.store.addFault(StoreFault::refuse("PUT", s.store.wcPath("products/*"), 400, "rest_invalid_param", "No."));
  try {
    s.save(item, renamed());
    FAIL() << "no error";
  } catch (const StoreError& e) {
    const std::string text = e.what();
    // A search limited to position 0 tests for a prefix: the text has to begin with the method,
    // the route and the status.
    EXPECT_EQ(text.rfind("PUT products/" + std::to_string(s.simpleId) + " -> 400 {", 0), 0u) << text;
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("cs_till")));
  }
  EXPECT_EQ(s.row(s.simpleId), before);
}

}  // namespace
}  // namespace tolvan::ui::screens
