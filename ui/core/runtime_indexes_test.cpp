#include "ui/core/runtime_indexes.h"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/sale_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_host.h"
#include "ui/core/catalogue.h"

namespace tolvan::ui {
namespace {

using testing::execSql;
using testing::querySql;
using testing::TestHost;

// The best-sellers grid summed from the whole order history on every call: the
// reference the kept table must always agree with.
constexpr const char* kSummedGrid =
    "SELECT DISTINCT p.id, IFNULL(sales.sold, 0) AS sold FROM products p LEFT JOIN ("
    "SELECT CAST(COALESCE(soldProduct.parent_id, line.product_id) AS INTEGER) AS grid_row_id, SUM(line.qty) AS sold "
    "FROM order_items AS line JOIN products AS soldProduct ON soldProduct.id = line.product_id "
    "WHERE line.product_id > 0 GROUP BY grid_row_id) AS sales ON sales.grid_row_id = p.id "
    "WHERE p.type IN ('simple','variable') ORDER BY sold DESC, p.name LIMIT 300";

Task<std::vector<std::pair<std::int64_t, double>>> keptGrid(Host& host) {
  DatabaseHandle db = co_await getDb(host);
  std::vector<GridProduct> rows = co_await listGridProducts(db);
  std::vector<std::pair<std::int64_t, double>> out;
  for (const GridProduct& p : rows) out.emplace_back(p.id, p.sold.value_or(-1));
  co_return out;
}

std::vector<std::pair<std::int64_t, double>> summedGrid(TestHost& t) {
  std::vector<std::pair<std::int64_t, double>> out;
  for (const Json& row : t.run(querySql(t.host(), kSummedGrid))) {
    out.emplace_back(row["id"].get<std::int64_t>(), row["sold"].get<double>());
  }
  return out;
}

// The kept table, and the same rows summed from scratch.
Json keptTable(TestHost& t) { return t.run(querySql(t.host(), "SELECT grid_row_id, sold FROM grid_units_sold ORDER BY 1")); }
Json summedTable(TestHost& t) {
  return t.run(querySql(t.host(), std::string("SELECT * FROM (") + GRID_UNITS_SOLD_QUERY + ") ORDER BY 1"));
}

void expectInStep(TestHost& t) {
  EXPECT_EQ(keptTable(t), summedTable(t));
  EXPECT_EQ(t.run(keptGrid(t.host())), summedGrid(t));
}

// Two variable products with variations, simple products with distinct names,
// and one order the lines hang on.
void seedCatalogue(TestHost& t) {
  t.run(execSql(t.host(),
                "INSERT INTO products (id, parent_id, type, name, price) VALUES "
                "(10, NULL, 'variable', 'Camiseta', 9), (11, 10, 'variation', 'Camiseta S', 9),"
                " (12, 10, 'variation', 'Camiseta M', 9), (20, NULL, 'variable', 'Polo', 20),"
                " (21, 20, 'variation', 'Polo S', 20), (1, NULL, 'simple', 'Agua', 1), (2, NULL, 'simple', 'Bocadillo', 3),"
                " (3, NULL, 'simple', 'Café', 1.2), (4, NULL, 'simple', 'Donut', 1.5)"));
  t.run(execSql(t.host(), "INSERT INTO orders (id, created_at) VALUES ('o1', '2024-01-01T00:00:00.000Z')"));
}

std::string lines(const std::string& rows) {
  return "INSERT INTO order_items (order_id, product_id, name, qty, unit_price, line_total) VALUES " + rows;
}

// Whatever happens to the lines or the products, the kept units and the grid's
// order are those of summing the whole history again.
TEST(GridUnitsSold, FollowsEveryChangeToLinesAndProducts) {
  TestHost t;
  seedCatalogue(t);
  struct Step {
    const char* what;
    std::vector<std::string> statements;
  } steps[] = {
      {"sales, with a custom line and a line of a product not stored",
       {lines("('o1', 11, 'x', 2, 1, 2), ('o1', 12, 'x', 3, 1, 3), ('o1', 1, 'x', 4, 1, 4), ('o1', 2, 'x', 1, 1, 1),"
              " ('o1', -5, 'x', 100, 1, 100), ('o1', 99, 'x', 50, 1, 50), ('o1', 3, 'x', 0.1, 1, 0.1),"
              " ('o1', 3, 'x', 0.2, 1, 0.2), ('o1', 21, 'x', 0.5, 1, 0.5)")}},
      {"a product's lines removed", {"DELETE FROM order_items WHERE product_id = 1"}},
      // Taking 0.2 and then 0.1 off 0.1 + 0.2 would leave 2.8e-17, ranked above every product never sold.
      {"fractional units all taken back",
       {"DELETE FROM order_items WHERE product_id = 3 AND qty = 0.2", "DELETE FROM order_items WHERE product_id = 3"}},
      {"a line's quantity changed", {"UPDATE order_items SET qty = 7 WHERE product_id = 2"}},
      {"a line moved to another product", {"UPDATE order_items SET product_id = 4 WHERE product_id = 2"}},
      {"a returned unit", {lines("('o1', 2, 'x', -1, 1, -1)")}},
      {"a line replaced by one of another product",
       {"INSERT OR REPLACE INTO order_items (id, order_id, product_id, name, qty, unit_price, line_total) "
        "VALUES ((SELECT MIN(id) FROM order_items WHERE product_id = 12), 'o1', 2, 'x', 5, 1, 5)",
        lines("('o1', 12, 'x', 3, 1, 3)")}},
      {"a variation moved to another parent", {"UPDATE products SET parent_id = 20 WHERE id = 12"}},
      {"moved back by an upsert",
       {"INSERT INTO products (id, parent_id, type, name, price) VALUES (12, 10, 'variation', 'Camiseta M', 9) "
        "ON CONFLICT(id) DO UPDATE SET parent_id = excluded.parent_id, name = excluded.name"}},
      {"moved by INSERT OR REPLACE",
       {"INSERT OR REPLACE INTO products (id, parent_id, type, name, price) VALUES (11, 20, 'variation', 'Polo L', 9)"}},
      {"an insert ignored", {"INSERT OR IGNORE INTO products (id, parent_id, type, name) VALUES (11, 10, 'variation', 'x')"}},
      {"a sold product deleted", {"DELETE FROM products WHERE id = 4"}},
      {"and stored again", {"INSERT INTO products (id, type, name, price) VALUES (4, 'simple', 'Donut', 1.5)"}},
      {"lines before their product",
       {lines("('o1', 5, 'x', 6, 1, 6)"), "INSERT INTO products (id, type, name, price) VALUES (5, 'simple', 'Empanada', 2)"}},
      {"a product renumbered", {"UPDATE products SET id = 6 WHERE id = 5"}},
      {"a variable parent deleted", {"DELETE FROM products WHERE id = 20"}},
      {"and stored again", {"INSERT INTO products (id, type, name, price) VALUES (20, 'variable', 'Polo', 20)"}},
      {"more sales", {lines("('o1', 6, 'x', 1, 1, 1), ('o1', 21, 'x', 8, 1, 8), ('o1', 12, 'x', 1, 1, 1)")}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (const std::string& sql : step.statements) t.run(execSql(t.host(), sql));
    expectInStep(t);
  }
  // The ranking really moved: Polo (variations 21, 11) leads, Donut (moved line) has 7.
  const auto grid = t.run(keptGrid(t.host()));
  ASSERT_GE(grid.size(), 3u);
  EXPECT_EQ(grid[0], std::make_pair(std::int64_t{20}, 10.5));
  EXPECT_EQ(grid[1], std::make_pair(std::int64_t{4}, 7.0));
}

void rawExec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

Task<bool> prepareAgain(Host& host) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await prepareRuntimeSchema(db);
}

// A database whose units-sold objects are not exactly this version's (written
// to by a program without the triggers, or holding a changed or an extra one)
// is put right when it is opened; one that is right is left alone.
TEST(GridUnitsSold, RemadeAtOpenWhenNotAsExpected) {
  std::string nothing;  // a database from before the table existed
  const auto& objects = gridUnitsSoldObjects();
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    if (it->type != "index") nothing += "DROP " + it->type + " " + it->name + "; ";
  }
  struct Case {
    const char* what;
    std::string damage;
  } cases[] = {
      {"none of it", nothing},
      {"a trigger missing", "DROP TRIGGER grid_units_sold_line_insert"},
      {"a trigger changed",
       "DROP TRIGGER grid_units_sold_line_insert; CREATE TRIGGER grid_units_sold_line_insert AFTER INSERT ON "
       "order_items BEGIN SELECT 1; END"},
      {"an object of another version left behind",
       "CREATE TRIGGER grid_units_sold_old AFTER INSERT ON order_items BEGIN "
       "UPDATE grid_units_sold SET sold = sold + 1000; END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto appData = dir.path() / "data";
    {
      TestHost t(appData);
      seedCatalogue(t);
      t.run(execSql(t.host(), lines("('o1', 11, 'x', 2, 1, 2), ('o1', 1, 'x', 4, 1, 4)")));
      EXPECT_FALSE(t.run(prepareAgain(t.host())));  // as expected: nothing remade
    }
    rawExec(appData / "tolvan.db", c.damage + "; " + lines("('o1', 2, 'x', 9, 1, 9)"));

    TestHost t(appData);
    t.run(getDb(t.host()));
    expectInStep(t);
    EXPECT_EQ(t.run(keptGrid(t.host())).front(), std::make_pair(std::int64_t{2}, 9.0));
    Json objects = t.run(querySql(t.host(), "SELECT type, name, sql FROM sqlite_master WHERE name LIKE 'grid_units%'"));
    EXPECT_EQ(objects.size(), gridUnitsSoldObjects().size());
    EXPECT_FALSE(t.run(prepareAgain(t.host())));
    t.run(execSql(t.host(), lines("('o1', 12, 'x', 3, 1, 3)")));
    expectInStep(t);
  }
}

// The customer search's full-text table, missing or changed (a database from
// before it existed, or written to by a program without its triggers), is made
// again and filled at open, and finds what was written meanwhile.
TEST(CustomerSearch, RemadeAtOpenWhenNotAsExpected) {
  struct Case {
    const char* what;
    std::string damage;
  } cases[] = {
      {"none of it",
       "DROP TRIGGER customers_search_insert; DROP TRIGGER customers_search_update; "
       "DROP TRIGGER customers_search_delete; DROP TABLE customers_search"},
      {"a trigger missing", "DROP TRIGGER customers_search_insert"},
      {"a trigger of another version",
       "DROP TRIGGER customers_search_insert; CREATE TRIGGER customers_search_insert AFTER INSERT ON customers "
       "BEGIN SELECT 1; END"},
  };
  const std::string search =
      "SELECT rowid FROM customers_search WHERE customers_search MATCH '\"zabaleta\"' ORDER BY rowid";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto appData = dir.path() / "data";
    {
      TestHost t(appData);
      t.run(execSql(t.host(), "INSERT INTO customers (id, first_name) VALUES (1, 'Zabaleta')"));
    }
    rawExec(appData / "tolvan.db", c.damage + "; INSERT INTO customers (id, last_name) VALUES (2, 'ZABALETA')");

    TestHost t(appData);
    t.run(getDb(t.host()));
    EXPECT_EQ(t.run(querySql(t.host(), search)), Json::parse(R"([{"rowid":1},{"rowid":2}])"));
    EXPECT_FALSE(t.run(prepareAgain(t.host())));
    Json objects = t.run(querySql(
        t.host(), "SELECT name FROM sqlite_master WHERE name LIKE 'customers_search%' AND type <> 'table'"));
    EXPECT_EQ(objects.size(), customerSearchObjects().size() - 1);
  }
}


// The search index of a database written to without it (or with a trigger of
// its missing) is made again at open and filled from the rows, so the grid
// finds what was written meanwhile.
TEST(GridSearchIndex, RemadeAtOpenAndFilledFromTheRows) {
  struct Case {
    const char* what;
    std::string damage;
  } cases[] = {
      {"none of it", "DROP TABLE grid_search; DROP TRIGGER grid_search_insert; DROP TRIGGER grid_search_delete; "
                     "DROP TRIGGER grid_search_update"},
      {"the insert trigger missing", "DROP TRIGGER grid_search_insert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto appData = dir.path() / "data";
    {
      TestHost t(appData);
      seedCatalogue(t);
    }
    rawExec(appData / "tolvan.db", c.damage + "; INSERT INTO products (id, type, name, sku, price, category_ids) "
                                              "VALUES (30, 'simple', 'Tortilla de patatas', 'TOR', 4, '[5]')");
    TestHost t(appData);
    GridFilter search;
    search.search = "tilla";
    for (const GridFilter& f : {search}) {
      const auto rows = t.run([](Host& host, GridFilter f) -> Task<std::vector<GridProduct>> {
        DatabaseHandle db = co_await getDb(host);
        co_return co_await listGridProducts(db, std::move(f));
      }(t.host(), f));
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].id, 30);
    }
    EXPECT_FALSE(t.run(prepareAgain(t.host())));
  }
}

}  // namespace
}  // namespace tolvan::ui
