#include "ui/core/runtime_indexes.h"

#include <algorithm>

namespace tolvan::ui {

const std::vector<std::string>& runtimeIndexes() {
  static const std::vector<std::string> statements = {
      // The sale grid's rows (simple and variable products) in name order,
      // with what its filters read: a search walks it and stops after 300
      // matches, the zero-sold part of the best-sellers order reads it without
      // touching the table. Its condition carries the same unary + as the
      // grid's queries, which is what lets SQLite match the two.
      "CREATE INDEX IF NOT EXISTS idx_products_grid ON products (name, sku, category_ids, type) "
      "WHERE +type IN ('simple','variable')",
      // The products screen's pages (simple products and variations) in name
      // order, holding every column a page reads: a page from row 50,000 walks
      // the index instead of sorting the table. Equal names follow type, then
      // id, the order in which the scan of idx_products_type met them.
      "CREATE INDEX IF NOT EXISTS idx_products_page ON products (name, type, id, parent_id, sku, price, "
      "manage_stock, stock_quantity, stock_status) WHERE +type IN ('simple','variation')",
      // The units sold of a product read from the index alone, when grid rows
      // are summed again from the lines (see below).
      "CREATE INDEX IF NOT EXISTS idx_order_items_product_qty ON order_items (product_id, qty)",
  };
  return statements;
}

const char* const GRID_UNITS_SOLD_QUERY =
    "SELECT CAST(COALESCE(q.parent_id, l.product_id) AS INTEGER) AS grid_row_id, SUM(l.qty) AS sold "
    "FROM order_items AS l JOIN products AS q ON q.id = l.product_id "
    "WHERE l.product_id > 0 GROUP BY grid_row_id";

namespace {

// How the triggers are written:
// - No conflict clause (OR IGNORE, ON CONFLICT) in a body: the clause of the
//   statement that fires a trigger overrides those of its body, so an upsert of
//   the sync would turn them into failures. No statement of a body may
//   conflict: the two work tables have no key, and a units row is only added
//   where none was found.
// - No INSERT of a body selects from the table it inserts into (SQLite would
//   copy the rows through a temporary table first), and every trigger that
//   fires on the sync's path has a WHEN that is false unless there is work.

// The grid row a product's sales count for.
std::string keyOf(const std::string& row) {
  return "CAST(COALESCE(" + row + ".parent_id, " + row + ".id) AS INTEGER)";
}
std::string keyOfProduct(const std::string& productId) {
  return "(SELECT " + keyOf("q") + " FROM products AS q WHERE q.id = " + productId + ")";
}

// Notes a grid row, unless it is none, in `grid_units_sold_recheck` (summed
// again at once, by its trigger) or `grid_units_sold_pending` (summed again by
// the insert trigger, once the statement's new row is in place).
std::string note(const char* table, const std::string& key) {
  return std::string("INSERT INTO ") + table + " (grid_row_id) SELECT k FROM (SELECT " + key +
         " AS k) WHERE k IS NOT NULL; ";
}
std::string recheck(const std::string& key) { return note("grid_units_sold_recheck", key); }
std::string defer(const std::string& key) { return note("grid_units_sold_pending", key); }

const std::string kFlush =
    "INSERT INTO grid_units_sold_recheck (grid_row_id) SELECT grid_row_id FROM grid_units_sold_pending; "
    "DELETE FROM grid_units_sold_pending; ";
const std::string kPending = "EXISTS (SELECT 1 FROM grid_units_sold_pending)";

std::string hasLines(const std::string& productId) {
  return "EXISTS (SELECT 1 FROM order_items WHERE product_id = " + productId + " AND product_id > 0)";
}

std::vector<SchemaObject> makeObjects() {
  std::vector<SchemaObject> objects;
  auto add = [&](const char* type, std::string name, std::string sql) {
    objects.push_back({type, std::move(name), std::move(sql)});
  };
  add("table", "grid_units_sold", "CREATE TABLE grid_units_sold (grid_row_id INTEGER PRIMARY KEY, sold REAL)");
  add("index", "grid_units_sold_rank", "CREATE INDEX grid_units_sold_rank ON grid_units_sold (sold)");
  // Work tables, empty between statements; a grid row noted twice is summed twice.
  add("table", "grid_units_sold_recheck", "CREATE TABLE grid_units_sold_recheck (grid_row_id INTEGER)");
  add("table", "grid_units_sold_pending", "CREATE TABLE grid_units_sold_pending (grid_row_id INTEGER)");

  // A grid row noted for a recheck is summed again from the lines (a row whose
  // lines are all gone is removed). Summing again, rather than taking a line's
  // units off, leaves no rounding behind from fractional quantities. CROSS JOIN
  // keeps SQLite starting from the grid row's few products.
  add("trigger", "grid_units_sold_recount",
      "CREATE TRIGGER grid_units_sold_recount AFTER INSERT ON grid_units_sold_recheck BEGIN "
      "DELETE FROM grid_units_sold WHERE grid_row_id = NEW.grid_row_id; "
      "INSERT INTO grid_units_sold (grid_row_id, sold) SELECT k, total FROM (SELECT NEW.grid_row_id AS k, "
      "SUM(l.qty) AS total, COUNT(*) AS n FROM products AS q CROSS JOIN order_items AS l "
      "WHERE (q.id = NEW.grid_row_id OR q.parent_id = NEW.grid_row_id) AND " + keyOf("q") +
          " = NEW.grid_row_id AND l.product_id = q.id AND l.product_id > 0) WHERE n > 0; "
          "DELETE FROM grid_units_sold_recheck WHERE grid_row_id = NEW.grid_row_id; END");

  // A sale adds its units to its grid row: the hot path. The insert runs only
  // when the update found no row (changes() is that of the update).
  const std::string key = keyOfProduct("NEW.product_id");
  add("trigger", "grid_units_sold_line_insert",
      "CREATE TRIGGER grid_units_sold_line_insert AFTER INSERT ON order_items WHEN NEW.product_id > 0 OR " + kPending +
          " BEGIN UPDATE grid_units_sold SET sold = sold + NEW.qty WHERE NEW.product_id > 0 AND grid_row_id = " +
          key + "; INSERT INTO grid_units_sold (grid_row_id, sold) SELECT k, NEW.qty FROM (SELECT " + key +
          " AS k) WHERE NEW.product_id > 0 AND k IS NOT NULL AND changes() = 0; " + kFlush + "END");
  add("trigger", "grid_units_sold_line_delete",
      "CREATE TRIGGER grid_units_sold_line_delete AFTER DELETE ON order_items WHEN OLD.product_id > 0 BEGIN " +
          recheck(keyOfProduct("OLD.product_id")) + "END");
  add("trigger", "grid_units_sold_line_update",
      "CREATE TRIGGER grid_units_sold_line_update AFTER UPDATE OF product_id, qty ON order_items "
      "WHEN OLD.product_id IS NOT NEW.product_id OR OLD.qty IS NOT NEW.qty BEGIN " +
          recheck(keyOfProduct("OLD.product_id")) + recheck(keyOfProduct("NEW.product_id")) + kFlush + "END");
  add("trigger", "grid_units_sold_product_insert",
      "CREATE TRIGGER grid_units_sold_product_insert AFTER INSERT ON products WHEN " + hasLines("NEW.id") + " OR " +
          kPending + " BEGIN " + recheck(keyOf("NEW")) + kFlush + "END");
  add("trigger", "grid_units_sold_product_delete",
      "CREATE TRIGGER grid_units_sold_product_delete AFTER DELETE ON products WHEN " + hasLines("OLD.id") +
          " BEGIN " + recheck(keyOf("OLD")) + "END");
  add("trigger", "grid_units_sold_product_update",
      "CREATE TRIGGER grid_units_sold_product_update AFTER UPDATE OF id, parent_id ON products "
      "WHEN (OLD.id IS NOT NEW.id OR OLD.parent_id IS NOT NEW.parent_id) AND (" + hasLines("OLD.id") + " OR " +
          hasLines("NEW.id") + ") BEGIN " + recheck(keyOf("OLD")) + recheck(keyOf("NEW")) + kFlush + "END");

  // INSERT OR REPLACE removes the row it replaces without running the delete
  // triggers, so the grid row the replaced row counted for is noted before the
  // insert, while it can still be read, and summed again by the insert trigger
  // once the new row is in (or by the update trigger, when an upsert turns the
  // insert into an update). A note left by an insert that was then ignored
  // costs a needless recount at the next insert, nothing more.
  add("trigger", "grid_units_sold_line_replace",
      "CREATE TRIGGER grid_units_sold_line_replace BEFORE INSERT ON order_items "
      "WHEN EXISTS (SELECT 1 FROM order_items WHERE id = NEW.id AND product_id > 0) BEGIN " +
          defer(keyOfProduct("(SELECT o.product_id FROM order_items AS o WHERE o.id = NEW.id)")) + "END");
  const std::string replaced = "(SELECT " + keyOf("o") + " FROM products AS o WHERE o.id = NEW.id AND " + keyOf("o") +
                               " IS NOT " + keyOf("NEW") + " AND " + hasLines("o.id") + ")";
  add("trigger", "grid_units_sold_product_replace",
      "CREATE TRIGGER grid_units_sold_product_replace BEFORE INSERT ON products WHEN " + replaced +
          " IS NOT NULL BEGIN " + defer(replaced) + "END");
  return objects;
}

// The units-sold objects the database holds now, by name.
Task<std::vector<SchemaObject>> foundObjects(const Sql& sql) {
  std::string query =
      "SELECT type, name, sql FROM sqlite_master WHERE name LIKE 'grid\\_units\\_sold%' ESCAPE '\\' ORDER BY name";
  Json rows = co_await sql.select(std::move(query));
  std::vector<SchemaObject> found;
  for (const Json& row : rows) {
    found.push_back({textOf(columnOf(row, "type")), textOf(columnOf(row, "name")), textOf(columnOf(row, "sql"))});
  }
  co_return found;
}

bool asExpected(std::vector<SchemaObject> found) {
  std::vector<SchemaObject> expected = gridUnitsSoldObjects();
  auto byName = [](const SchemaObject& a, const SchemaObject& b) { return a.name < b.name; };
  std::sort(expected.begin(), expected.end(), byName);
  std::sort(found.begin(), found.end(), byName);
  return found == expected;
}

std::string quotedName(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

// Drops what was found (triggers first: a table takes its own index along),
// makes every object again and fills the table from the lines.
constexpr const char* kDropOrder[] = {"trigger", "view", "index", "table"};

Task<void> remake(const Sql& tx, const std::vector<SchemaObject>& found) {
  for (const char* type : kDropOrder) {
    for (const SchemaObject& object : found) {
      if (object.type != type) continue;
      std::string drop = "DROP " + object.type + " IF EXISTS " + quotedName(object.name);
      co_await tx.execute(std::move(drop));
    }
  }
  for (const SchemaObject& object : gridUnitsSoldObjects()) {
    std::string create = object.sql;
    co_await tx.execute(std::move(create));
  }
  std::string fill = std::string("INSERT INTO grid_units_sold (grid_row_id, sold) ") + GRID_UNITS_SOLD_QUERY;
  co_await tx.execute(std::move(fill));
}

}  // namespace

const std::vector<SchemaObject>& gridUnitsSoldObjects() {
  static const std::vector<SchemaObject> objects = makeObjects();
  return objects;
}

Task<bool> prepareRuntimeSchema(const DatabaseHandle& db) {
  for (const std::string& statement : runtimeIndexes()) {
    std::string create = statement;
    co_await db.execute(std::move(create));
  }
  std::vector<SchemaObject> found = co_await foundObjects(db);
  if (asExpected(std::move(found))) co_return false;

  // Another flow opening the database at the same time may have got there
  // first: the write lock of the transaction orders the two, and the second
  // finds the objects as expected.
  bool remade = false;
  bool* result = &remade;
  std::function<Task<void>(Transaction&)> body = [result](Transaction& tx) -> Task<void> {
    std::vector<SchemaObject> found = co_await foundObjects(tx);
    if (asExpected(found)) co_return;
    co_await remake(tx, found);
    *result = true;
  };
  co_await db.transaction(std::move(body));
  co_return remade;
}

}  // namespace tolvan::ui
