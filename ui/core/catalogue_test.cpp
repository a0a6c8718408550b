/*
 * Checks the catalogue's queries by writing rows with plain SQL into a TestHost's database and
 * comparing what comes back, order included. Small coroutines fetch the database handle and await
 * one call on it, and TestHost::run takes such a task and hands back its result, so the tests read
 * as plain sequential code. Indexed searches are held against a plainly written reference
 * statement, over generated and hand-written rows. The product pages are tested through their
 * built statements. Each test makes its own host, so rows written in one do not reach another.
 */
#include "ui/core/catalogue.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/catalogue_seed.h"
#include "tests/support/test_host.h"
#include "ui/core/numbers.h"
#include "ui/core/runtime_indexes.h"

namespace tolvan::ui {

// Readable failure messages for rows.
static void PrintTo(const GridProduct& p, std::ostream* os) {
  *os << "{" << p.id << ", " << p.type << ", " << p.name << ", sku " << p.sku.value_or("null") << ", barcode "
      << p.barcode.value_or("null") << ", " << p.price << ", stock "
      << (p.stock_quantity ? std::to_string(*p.stock_quantity) : "null") << ", " << p.image_url.value_or("null")
      << ", tax " << (p.tax_rate ? std::to_string(*p.tax_rate) : "null") << ", sold "
      << (p.sold ? std::to_string(*p.sold) : "none") << "}";
}
// GoogleTest finds PrintTo through the argument's own namespace, so this has to stand outside the
// unnamed namespace below.
static void PrintTo(const CategoryOption& c, std::ostream* os) { *os << "{" << c.id << ", " << c.name << "}"; }

namespace {

using testing::TestHost;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The text is taken by value: the coroutine's frame then owns it while getDb is awaited, even when
// the caller passed a literal. The host is only referred to and must outlive the task.
Task<void> exec(Host& host, std::string sql) {
  DatabaseHandle db = co_await getDb(host);
  co_await db.execute(std::move(sql));
}

// Goes the whole way of listGridProducts, probe included, so the source is the one the probe
// picks.
Task<std::vector<GridProduct>> grid(Host& host, GridFilter filter) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await listGridProducts(db, std::move(filter));
}

Task<std::optional<GridProduct>> byCode(Host& host, std::string code) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await findProductByCode(db, std::move(code));
}

Task<std::vector<GridProduct>> variationsOf(Host& host, std::int64_t parentId) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await listVariations(db, parentId);
}

Task<std::vector<CategoryOption>> categories(Host& host) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await listCategoryOptions(db);
}

// Runs a statement exactly as built, with no probe before it. This lets a test force a grid source
// or run the reference statement.
Task<Json> run(Host& host, SqlStatement statement) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await db.select(std::move(statement.query), std::move(statement.values));
}

// Keeps the order of the rows, so comparing ids also compares the sorting.
std::vector<std::int64_t> idsOf(const std::vector<GridProduct>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

// A row without `sold` reads as -1, which keeps a missing value apart from the 0 of a product that
// sold nothing.
std::vector<double> soldOf(const std::vector<GridProduct>& rows) {
  std::vector<double> sold;
  for (const auto& r : rows) sold.push_back(r.sold.value_or(-1));
  return sold;
}

GridFilter searchFor(std::string text, bool matchSku = false) {
  GridFilter f;
  f.search = std::move(text);
  f.matchSku = matchSku;
  return f;
}

// The id is set even when it is 0, so a test can show that a present 0 counts the same as no
// category.
GridFilter inCategory(std::int64_t id) {
  GridFilter f;
  f.categoryId = id;
  return f;
}

TEST(GridProducts, UnfilteredGridOrdersByUnitsSoldThenName) {
  TestHost t;
  // Camiseta (2) is variable: its variations sold 2 and 3 units in two lines.
  // Zumo sold 4 in one line, Pan 3 in three lines (units count, not lines).
  // A custom line and a line of a product no longer stored count for nothing.
  t.run(exec(t.host(),
             "INSERT INTO products (id, parent_id, type, name, sku, barcode, price, stock_quantity, image_url, tax_rate) "
             "VALUES (1, NULL, 'simple', 'Zumo', 'Z1', NULL, 2.5, NULL, 'img/z.jpg', 10),"
             " (2, NULL, 'variable', 'Camiseta', 'C', NULL, 9, NULL, NULL, NULL),"
             " (21, 2, 'variation', 'Camiseta - S', 'C-S', '841', 9, 4, NULL, 21),"
             " (22, 2, 'variation', 'Camiseta - M', 'C-M', '842', 9, 1, NULL, 21),"
             " (3, NULL, 'simple', 'agua', NULL, NULL, 1, 7, NULL, 21),"
             " (4, NULL, 'simple', 'Bocadillo', NULL, NULL, 3, 7, NULL, 21),"
             " (5, NULL, 'simple', 'Pan', NULL, NULL, 1.2, 7, NULL, 4)"));
  t.run(exec(t.host(), "INSERT INTO orders (id, created_at) VALUES ('o1', '2024-01-01T00:00:00.000Z')"));
  t.run(exec(t.host(),
             "INSERT INTO order_items (order_id, product_id, name, qty, unit_price, line_total) VALUES "
             "('o1', 21, 'Camiseta - S', 2, 9, 18), ('o1', 22, 'Camiseta - M', 3, 9, 27), ('o1', 1, 'Zumo', 4, 2.5, 10),"
             " ('o1', 5, 'Pan', 1, 1.2, 1.2), ('o1', 5, 'Pan', 1, 1.2, 1.2), ('o1', 5, 'Pan', 1, 1.2, 1.2),"
             " ('o1', -7, 'Varios', 100, 1, 100), ('o1', 99, 'Retirado', 50, 1, 50)"));

  // The empty filter takes the best-sellers statement, which ranks sold and unsold rows apart and
  // then merges them.
  const auto rows = t.run(grid(t.host(), {}));
  EXPECT_THAT(idsOf(rows), ElementsAre(2, 1, 5, 4, 3));  // never a variation; "Bocadillo" < "agua" by bytes
  // Camiseta has 2 + 3 = 5 from its variations, and Pan 1 + 1 + 1 = 3. The unsold rows carry 0
  // rather than no value, because the query turns a missing sales row into 0.
  EXPECT_THAT(soldOf(rows), ElementsAre(5, 4, 3, 0, 0));
  // The fields are given by position. The NULL barcode and stock must come back as absent, not as
  // empty text or 0.
  GridProduct zumo{1, "simple", "Zumo", "Z1", std::nullopt, 2.5, std::nullopt, "img/z.jpg", 10.0, 4.0};
  EXPECT_EQ(rows[1], zumo);
}

TEST(GridProducts, FiltersAndWhatCountsAsUnfiltered) {
  TestHost t;
  // Vestido lists category 7 twice, which would give it two rows without DISTINCT. Its variation
  // is on sale and has \"abc\" in its name and SKU, so it would show up if the type condition were
  // lost.
  t.run(exec(t.host(),
             "INSERT INTO products (id, parent_id, type, name, sku, price, category_ids, on_sale, featured) VALUES "
             "(1, NULL, 'simple', 'Tarta 50% cacao', 'T50', 1, '[8]', 0, 0),"
             " (2, NULL, 'simple', 'Pack 150 g', 'P150', 1, NULL, 0, 0),"
             " (3, NULL, 'simple', 'abc', 'X1', 1, '[]', 0, 0),"
             " (4, NULL, 'simple', 'aXc', 'X2', 1, NULL, 0, 0),"
             " (5, NULL, 'variable', 'Vestido', 'abc-9', 1, '[7,7]', 1, 0),"
             " (6, 5, 'variation', 'Vestido abc - M', 'abc-9-1', 1, NULL, 1, 0),"
             " (7, NULL, 'simple', 'Zapato', 'Z', 1, '[8]', 0, 1),"
             " (8, NULL, 'simple', 'Bolso', 'B', 1, '[7,8]', 1, 0)"));
  t.run(exec(t.host(), "INSERT INTO orders (id, created_at) VALUES ('o1', '2024-01-01T00:00:00.000Z')"));
  // Zapato comes after Bolso and Pack by name, so its sale makes the best-sellers order differ
  // from the name order.
  t.run(exec(t.host(), "INSERT INTO order_items (order_id, product_id, name, qty, unit_price, line_total) "
                       "VALUES ('o1', 7, 'Zapato', 2, 1, 2)"));

  GridFilter matchSkuOnly;
  matchSkuOnly.matchSku = true;
  GridFilter onSale;
  onSale.onSale = true;
  GridFilter featured;
  featured.featured = true;
  // Zapato and Tarta are in category 8 too but do not match the text, so this case fails if either
  // condition is dropped.
  GridFilter categoryAndSearch = inCategory(8);
  categoryAndSearch.search = "BOL";

  // Among the unsold, capitals sort before small letters, and aXc comes before abc because the
  // byte of X is lower than that of b.
  const std::vector<std::int64_t> everything = {7, 8, 2, 1, 5, 4, 3};  // Zapato sold 2, then by name
  struct Case {
    const char* what;
    GridFilter filter;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"empty", {}, everything},
      {"blank search", searchFor(" \t "), everything},
      {"matchSku alone", matchSkuOnly, everything},
      {"category 0", inCategory(0), everything},
      {"% is a wildcard", searchFor("50%"), {2, 1}},
      {"_ is a wildcard", searchFor("a_c"), {4, 3}},
      {"case of A-Z ignored, trimmed", searchFor("  ABC "), {3}},
      {"matchSku adds the SKU, never a variation", searchFor("abc", true), {5, 3}},
      {"quotes are bound, not written", searchFor("x' OR '1'='1"), {}},
      {"category listed once", inCategory(7), {8, 5}},
      {"category and search", categoryAndSearch, {8}},
      {"on sale", onSale, {8, 5}},
      {"featured", featured, {7}},
  };
  // The search \"50%\" becomes the pattern \"%50%%\", which matches both \"Pack 150 g\" and
  // \"Tarta 50% cacao\". Its only run between wildcards has two characters, so there is no probe
  // and the grid is scanned.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected list doubles as the mark of an unfiltered case. A new filtered case must
    // therefore not expect this same list, or this check and the one on `sold` would misread it.
    EXPECT_EQ(isUnfilteredGrid(c.filter), c.ids == everything);
    const auto rows = t.run(grid(t.host(), c.filter));
    EXPECT_THAT(idsOf(rows), ElementsAreArray(c.ids));
    for (const auto& row : rows) EXPECT_EQ(row.sold.has_value(), c.ids == everything);
  }
}

// The grid's filtered statement as plainly written: every row read, the
// category through json_each, the search through LIKE. What the indexes find
// must be exactly what this finds, in the same order.
SqlStatement plainGridQuery(const GridFilter& f) {
  // The values must be pushed in the order their question marks appear in the text: the category
  // first, then the pattern once, or twice when the SKU is searched as well.
  SqlStatement st;
  std::string where = "p.type IN ('simple','variable')";
  const bool byCategory = f.categoryId && *f.categoryId != 0;
  if (byCategory) {
    where += " AND je.value = ?";
    st.values.push_back(*f.categoryId);
  }
  // Trims as the catalogue does, so a blank search adds no condition here either.
  if (f.search && !jsTrim(*f.search).empty()) {
    const std::string pattern = "%" + std::string(jsTrim(*f.search)) + "%";
    where += f.matchSku ? " AND (p.name LIKE ? OR p.sku LIKE ?)" : " AND p.name LIKE ?";
    st.values.push_back(pattern);
    if (f.matchSku) st.values.push_back(pattern);
  }
  if (f.onSale) where += " AND p.on_sale = 1";
  if (f.featured) where += " AND p.featured = 1";
  // json_each gives one row per array element, so a product listing '[1,1]' would appear twice
  // without DISTINCT. The limit of 300 is written out and has to follow GRID_LIMIT.
  st.query = std::string("SELECT DISTINCT p.id FROM products p") + (byCategory ? ", json_each(p.category_ids) je" : "") +
             " WHERE " + where + " ORDER BY p.name, p.id LIMIT 300";
  return st;
}

// Generated catalogues and random search texts (pieces of names with their
// case changed, accents, wildcards, one and two characters, unknown words),
// alone and with a category: the same rows in the same order as the plain
// statement.
TEST(GridProducts, IndexedSearchFindsWhatThePlainStatementFinds) {
  TestHost t;
  // Opening comes first, so that what is made at open is in place before the seeder writes to the
  // file.
  t.run(getDb(t.host()));
  // The first figure is the number of simple and variable products together. At ten times the row
  // limit, a broad filter can match more than 300 rows, and the cut is then compared as well.
  const auto seeded = testing::seedCatalogue(t.databaseFile(), {3000, 40, 50, 11});
  // Names that LIKE treats in ways a trigram index might not: non-ASCII case,
  // accents, wildcards in the name, equal names, short names, a category id
  // written as text, one listed twice, and no SKU.
  t.run(exec(t.host(),
             "INSERT INTO products (id, parent_id, type, name, sku, price, category_ids, on_sale, featured) VALUES "
             "(900001, NULL, 'simple', 'Café Ñandú', 'CAF-1', 1, '[1]', 1, 0),"
             " (900002, NULL, 'simple', 'CAFÉ ÑANDÚ', 'caf-2', 1, '[1,1]', 0, 1),"
             " (900003, NULL, 'simple', 'cafe nandu', NULL, 1, '[\"1\"]', 0, 0),"
             " (900004, NULL, 'simple', '100% algodón_x', 'A_B%C', 1, '[2]', 0, 0),"
             " (900005, NULL, 'simple', 'Café Ñandú', 'CAF-3', 1, '[1]', 0, 0),"
             " (900006, NULL, 'variable', 'ab', 'ab', 1, '[1]', 0, 0),"
             " (900007, 900006, 'variation', 'Café Ñandú - M', 'CAF-4', 1, '[1]', 0, 0),"
             " (900008, NULL, 'simple', 'Straße groß ☕', 'SS', 1, '[]', 0, 0)"));
  // Renames and removals after the first write are followed too.
  t.run(exec(t.host(), "UPDATE products SET name = 'Cafetera Ñandú', sku = 'REN-1' WHERE id = 900005"));
  // The search index covers name and SKU only; categories are read from the product row itself, so
  // both 1 and 2 must find this row from now on.
  t.run(exec(t.host(), "UPDATE products SET category_ids = '[2,1]' WHERE id = 900004"));
  // SQLite carries out REPLACE as a delete and an insert, and fires delete triggers for it only
  // when recursive_triggers is on. Upkeep of the index thus meets another path here than in the
  // updates above.
  t.run(exec(t.host(), "INSERT OR REPLACE INTO products (id, type, name, sku, price, category_ids) "
                       "VALUES (900008, 'simple', 'Straße klein', 'SK', 1, '[1]')"));

  // Read back after the changes above, so the pieces come from current names. The order by id
  // keeps the list, and with it the random picks, repeatable.
  std::vector<std::string> names;
  for (const Json& row : t.run(run(t.host(), {"SELECT name FROM products ORDER BY id"}))) names.push_back(row["name"]);
  // The hand-written rows use categories 1 and 2, and none of them lists 999999.
  std::vector<std::int64_t> categoryIds = seeded.categoryIds;
  categoryIds.insert(categoryIds.end(), {1, 2, 999999});

  // A fixed seed repeats the same filters on each run, though another standard library may draw
  // other numbers from it, as it is free to implement the distribution its own way.
  std::mt19937 rng(20261218);
  // Gives 0 to n - 1. With n = 0 the subtraction would wrap round to the largest value, so the
  // callers must pass a non-empty range.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::vector<std::string> odd = {"%", "_", "é", "É", "Ñ", "ñ", "ß", "☕", " ", "%a", "a_", "zq", "q", "xx"};
  // One text in four is an odd piece, one in four is one or two letters, and the other half are
  // cut from stored names.
  auto randomText = [&]() {
    std::string text;
    switch (pick(4)) {
      case 0:
        text = odd[pick(odd.size())];
        break;
      case 1:
        // One or two letters are too short for a trigram run, so even a grid asked to read from
        // the text index falls back to the scan.
        text = std::string(1, static_cast<char>('a' + pick(26))) + (pick(2) ? std::string(1, 'a' + pick(26)) : "");
        break;
      default: {
        const std::string& name = names[pick(names.size())];
        // Whole characters only: the page sends valid UTF-8.
        auto isStart = [&](std::size_t i) { return i >= name.size() || (name[i] & 0xC0) != 0x80; };
        // Takes one to eight bytes, then widens to whole characters. In \"Café\", whose é is bytes
        // 3 and 4, a start at 4 moves back to 3 and an end at 4 moves on to 5. The piece is never
        // empty, since the end lies beyond the start.
        std::size_t from = pick(name.size()), to = std::min(name.size(), from + 1 + pick(8));
        while (!isStart(from)) --from;
        while (!isStart(to)) ++to;
        text = name.substr(from, to - from);
        for (char& c : text) {
          if (std::isalpha(static_cast<unsigned char>(c)) && pick(2)) c ^= 0x20;  // ASCII letters only
        }
        if (pick(4) == 0) text.insert(pick(text.size() + 1), odd[pick(odd.size())]);
        // The added blanks must be trimmed before both the pattern and the trigram runs are made,
        // or the two would disagree.
        if (pick(6) == 0) text = " " + text + " ";
      }
    }
    return text;
  };

  // The rows written above first, then random filters.
  std::vector<GridFilter> filters;
  // \"cafetera\" and \"REN-1\" are the renamed row's new values, while \"groß\" stands only in the
  // replaced row's old name among those written above. \"a_b%\" and \"ab\" leave no run of three
  // characters, and \"100%\" leaves just \"100\".
  for (const char* text : {"cafetera", "REN-1", "ñandú", "ÑANDÚ", "Café", "caf", "traße k", "groß", "100%", "a_b%",
                           "ab"}) {
    filters.push_back(searchFor(text, true));
  }
  // A category without a search has no probe, and the row with '[1,1]' must still be listed once.
  filters.push_back(inCategory(1));
  filters.push_back(inCategory(2));
  // Roughly two in three filters have a search and one in three a category; each flag is set in
  // about one of eight, so combinations occur as well.
  for (int i = 0; i < 400; ++i) {
    GridFilter f;
    if (pick(3) != 0) f.search = randomText();
    f.matchSku = pick(2);
    if (pick(3) == 0) f.categoryId = categoryIds[pick(categoryIds.size())];
    f.onSale = pick(8) == 0;
    f.featured = pick(8) == 0;
    filters.push_back(f);
  }
  for (const GridFilter& f : filters) {
    SCOPED_TRACE("search '" + f.search.value_or("") + "' category " + std::to_string(f.categoryId.value_or(0)) +
                 " sku " + std::to_string(f.matchSku));
    // The reference sorts by name alone, whereas the unfiltered grid sorts by units sold. Random
    // filters can end up here with no search or a blank one.
    if (isUnfilteredGrid(f)) continue;
    std::vector<std::int64_t> expected;
    for (const Json& row : t.run(run(t.host(), plainGridQuery(f)))) expected.push_back(row["id"]);
    // Compares the ids in order, ties by id included, and stops the test at the first filter that
    // differs.
    ASSERT_EQ(idsOf(t.run(grid(t.host(), f))), expected);
    // Each source alone, whatever the probe would choose.
    for (GridSource source : {GridSource::scan, GridSource::text}) {
      std::vector<std::int64_t> found;
      // Skips the probe and forces the source. For a text without trigram runs, buildGridQuery
      // turns the text source back into a scan, so both passes are valid for any filter.
      for (const Json& row : t.run(run(t.host(), buildGridQuery(f, source)))) found.push_back(row["id"]);
      ASSERT_EQ(found, expected) << "source " << static_cast<int>(source);
    }
  }
}

TEST(GridProducts, NeverMoreThan300Rows) {
  TestHost t;
  // Numbers padded to three digits make the byte order of the names the same as the order of the
  // numbers.
  t.run(exec(t.host(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 320) "
                       "INSERT INTO products (id, type, name, price) SELECT i, 'simple', printf('P%03d', i), 1 FROM n"));
  // Nothing was sold here, so these rows come from the unsold part of the ranking.
  EXPECT_EQ(t.run(grid(t.host(), {})).size(), 300u);
  const auto filtered = t.run(grid(t.host(), searchFor("p")));
  ASSERT_EQ(filtered.size(), 300u);
  // The limit must apply after sorting: P301 to P320 are what is left out, not an arbitrary
  // twenty.
  EXPECT_EQ(filtered.back().name, "P300");
}

TEST(CatalogueLookups, CodeLookupVariationsAndCategories) {
  TestHost t;
  t.run(exec(t.host(),
             "INSERT INTO products (id, parent_id, type, name, sku, barcode, price, stock_quantity, image_url, tax_rate) "
             "VALUES (1, NULL, 'simple', 'Leche', 'A-1', '8400000000011', 1.1, 12, 'l.jpg', 4),"
             " (2, NULL, 'variable', 'Polo', 'V-1', NULL, 20, NULL, NULL, 21),"
             " (3, 2, 'variation', 'Polo - S', 'V-1-S', '8400000000028', 20, 3, NULL, 21),"
             " (5, 2, 'variation', 'Polo - M', 'V-1-M', NULL, 22, 0, NULL, 21),"
             " (4, NULL, 'simple', 'Pan', NULL, '777', 1, NULL, NULL, NULL)"));

  // An absent id means that the lookup must find nothing.
  struct Case {
    const char* code;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"A-1", 1}, {"8400000000011", 1}, {"V-1-S", 3}, {"8400000000028", 3}, {"777", 4},
      {"V-1", std::nullopt},   // a variable parent is never given
      {"a-1", std::nullopt},   // letter case counts
      {" A-1", std::nullopt},  // blanks count
      {"A-", std::nullopt},    // a part of a code is not the code
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto found = t.run(byCode(t.host(), c.code));
    // Comparing optionals makes a wrong product, a missing one and an unexpected one fail in the
    // same check.
    EXPECT_EQ(found ? std::optional<std::int64_t>(found->id) : std::nullopt, c.id);
  }
  // `sold` stays absent because the code lookup does not select that column.
  GridProduct leche{1, "simple", "Leche", "A-1", "8400000000011", 1.1, 12.0, "l.jpg", 4.0, std::nullopt};
  EXPECT_EQ(t.run(byCode(t.host(), "A-1")), leche);

  EXPECT_THAT(idsOf(t.run(variationsOf(t.host(), 2))), ElementsAre(5, 3));  // by name: "M" before "S"
  // A product without variations gives an empty list, not an error.
  EXPECT_TRUE(t.run(variationsOf(t.host(), 1)).empty());

  // The negative id does not fit in 32 bits, so it also shows that ids keep their full width on
  // the way back.
  t.run(exec(t.host(), "INSERT INTO categories (id, name) VALUES (3, 'Zapatos'), (-1717000000000, 'bebidas'), "
                       "(5, 'Abrigos')"));
  EXPECT_THAT(t.run(categories(t.host())),
              ElementsAre(CategoryOption{5, "Abrigos"}, CategoryOption{3, "Zapatos"},
                          CategoryOption{-1717000000000, "bebidas"}));
}

TEST(ProductPages, PageNumbersBecomeSafeOffsets) {
  TestHost t;
  // Makes 120 rows whose name number equals their position in the order, so the first name on a
  // page shows the offset directly.
  t.run(exec(t.host(), "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 119) "
                       "INSERT INTO products (id, type, name, sku, price) "
                       "SELECT i + 1, 'simple', printf('P%03d', i), printf('S%03d', i), 1 FROM n"));
  // A page reads at most 50 + 1 rows. Page 2 starts at 2 x 50 = 100 and finds the 20 that remain.
  // 1e300 is cut to page 1,000,000,000, an offset of 50,000,000,000, which still fits in 64 bits
  // and lies past the end.
  struct Case {
    const char* what;
    SqlStatement statement;
    std::size_t rows;
    const char* first;
  } cases[] = {
      {"page 0 reads 51 rows", buildProductPageQuery("", 0), 51, "P000"},
      {"page 1", buildProductPageQuery("", 1), 51, "P050"},
      {"page 2 from row 100", buildProductPageQuery("", 2), 20, "P100"},
      {"whole part", buildProductPageQuery("", 2.9), 20, "P100"},
      {"text", buildProductPageQuery("", "2"), 20, "P100"},
      {"hex text", buildProductPageQuery("", "0x2"), 20, "P100"},
      {"below 0", buildProductPageQuery("", -1), 51, "P000"},
      {"below 0 as text", buildProductPageQuery("", "-1"), 51, "P000"},
      {"letters", buildProductPageQuery("", "abc"), 51, "P000"},
      {"Infinity", buildProductPageQuery("", "Infinity"), 51, "P000"},
      {"NaN", buildProductPageQuery("", std::numeric_limits<double>::quiet_NaN()), 51, "P000"},
      {"huge number", buildProductPageQuery("", 1e300), 0, nullptr},
      {"huge text", buildProductPageQuery("", "1e300"), 0, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.statement.values, Json::array());  // a blank search binds no pattern
    const Json rows = t.run(run(t.host(), c.statement));
    // Has to stop the test on a mismatch, because the check below reads the first row.
    ASSERT_EQ(rows.size(), c.rows);
    if (c.first != nullptr) {
      EXPECT_EQ(rows[0]["name"], c.first);
    }
  }
}

TEST(ProductPages, SearchByNameOrSkuOverSellableRows) {
  TestHost t;
  t.run(exec(t.host(), "INSERT INTO products (id, parent_id, type, name, sku, price, manage_stock, stock_quantity, "
                       "stock_status) VALUES "
                       "(1, NULL, 'simple', 'Sin código', NULL, 2, 0, NULL, NULL),"
                       " (2, NULL, 'variable', 'Chaqueta', 'CH', 30, 0, NULL, 'instock'),"
                       " (3, 2, 'variation', 'Chaqueta - L', 'CH-L', 30, 1, 4, 'instock'),"
                       " (4, NULL, 'simple', 'Gorra', 'G-50%', 8, 1, 0, 'outofstock')"));
  // The ids are in name order: \"Chaqueta - L\", \"Gorra\", \"Sin código\".
  struct Case {
    const char* search;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"", {3, 4, 1}},      // never the variable parent
      {"   ", {3, 4, 1}},   // blank: everything
      {"  sin ", {1}},      // found by name without a SKU; trimmed
      {"ch-", {3}},         // by SKU, any letter case
      {"o'brien", {}},      // bound, not written into the statement
      {"%", {3, 4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    const Json rows = t.run(run(t.host(), buildProductPageQuery(c.search)));
    std::vector<std::int64_t> ids;
    for (const Json& r : rows) ids.push_back(r["id"].get<std::int64_t>());
    EXPECT_EQ(ids, c.ids);
  }
  // The variable parent's name matches too; row 0 is the variation only because the type condition
  // leaves the parent out.
  const Json row = t.run(run(t.host(), buildProductPageQuery("Chaqueta")))[0];
  // Comparing the dumped text also pins the order of the columns and the kind of each number:
  // manage_stock is whole, while price and stock carry a decimal part.
  EXPECT_EQ(row.dump(), R"({"id":3,"parent_id":2,"type":"variation","name":"Chaqueta - L","sku":"CH-L","price":30.0,)"
                        R"("manage_stock":1,"stock_quantity":4.0,"stock_status":"instock"})");
}

// The generated catalogue that the benchmarks run on holds what they assume.
TEST(CatalogueSeed, SamplesAreFoundAndHistoryFeedsTheGrid) {
  TestHost t;
  t.run(getDb(t.host()));
  const testing::CatalogueShape shape{400, 20, 300, 7};
  const auto seeded = testing::seedCatalogue(t.databaseFile(), shape);
  EXPECT_EQ(seeded.simpleProducts + seeded.variableProducts, 400);
  // These bounds hold for the totals, not for each product: 100 variable products would need 200
  // to 600 variations.
  EXPECT_GE(seeded.variations, 2 * seeded.variableProducts);
  EXPECT_LE(seeded.variations, 6 * seeded.variableProducts);

  for (const auto* codes : {&seeded.skus, &seeded.barcodes}) {
    // An empty list would let the loop below pass without checking a single code.
    ASSERT_FALSE(codes->empty());
    for (const std::string& code : *codes) {
      const auto found = t.run(byCode(t.host(), code));
      ASSERT_TRUE(found) << code;
      EXPECT_NE(found->type, "variable");
    }
  }
  for (const std::string& code : seeded.variableSkus) EXPECT_FALSE(t.run(byCode(t.host(), code))) << code;

  const auto top = t.run(grid(t.host(), {}));
  ASSERT_EQ(top.size(), 300u);
  // Reading `sold` without a test is allowed here because the unfiltered grid sets it on its rows.
  EXPECT_GT(*top.front().sold, 0);
  // Only the falling order of units is checked; rows with equal units may stand in any order.
  EXPECT_TRUE(std::is_sorted(top.begin(), top.end(), [](const auto& a, const auto& b) { return *a.sold > *b.sold; }));
  // The units kept as the history was written are those summed from it, up to
  // the last binary digit of sums of fractional quantities, which depends on
  // the order the quantities are added in.
  const Json kept = t.run(run(t.host(), {"SELECT grid_row_id, sold FROM grid_units_sold ORDER BY 1"}));
  // Both lists are sorted by their first column, the grid row id, so they can be compared position
  // by position.
  const Json summed = t.run(run(t.host(), {std::string("SELECT * FROM (") + GRID_UNITS_SOLD_QUERY + ") ORDER BY 1"}));
  // Equal sizes keep the shared index within both lists.
  ASSERT_EQ(kept.size(), summed.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]["grid_row_id"], summed[i]["grid_row_id"]);
    const double a = kept[i]["sold"], b = summed[i]["sold"];
    // The margin grows with the sum: at most 1e-12 up to one unit, and 2e-9 at 2000 units.
    EXPECT_NEAR(a, b, 1e-12 * std::max(1.0, std::fabs(b))) << kept[i]["grid_row_id"];
  }
  EXPECT_FALSE(t.run(grid(t.host(), inCategory(seeded.categoryIds.front()))).empty());
  EXPECT_FALSE(t.run(grid(t.host(), searchFor(seeded.searchWords.front()))).empty());

  // The same shape writes the same catalogue.
  TestHost again;
  again.run(getDb(again.host()));
  const auto reseeded = testing::seedCatalogue(again.databaseFile(), shape);
  EXPECT_EQ(reseeded.skus, seeded.skus);
  // Compares whole rows in order, so names, prices and units sold must repeat too, not just the
  // ids.
  EXPECT_EQ(again.run(grid(again.host(), {})), top);
}

}  // namespace
}  // namespace tolvan::ui
