#include "ui/core/runtime_indexes.h"

#include <algorithm>

namespace tolvan::ui {

const std::vector<std::string>& runtimeIndexes() {
  static const std::vector<std::string> statements = {
      // The sale grid's rows (simple and variable products) in name order, ties
      // by id, with what its filters read: a search walks it and stops after
      // 300 matches, the zero-sold part of the best-sellers order reads it
      // without touching the table. Its condition carries the same unary + as
      // the grid's queries, which is what lets SQLite match the two. It
      // replaces an index of earlier versions that broke ties by SKU.
      "DROP INDEX IF EXISTS idx_products_grid",
      "CREATE INDEX IF NOT EXISTS idx_products_grid_order ON products (name, id, sku, category_ids, type) "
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
      // The customer search in its order (name, then id), read from the index
      // alone: an empty or common text stops after its first 50 matches.
      "CREATE INDEX IF NOT EXISTS idx_customers_search ON customers (first_name, last_name, id, email, phone)",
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

// A set of objects kept beside the schema: all named with one prefix, made
// again (and filled) when what the database holds under the prefix is not
// exactly them.
struct KeptObjects {
  const char* likePrefix;  // a LIKE pattern for the prefix, "_" escaped with "\\"
  const std::vector<SchemaObject>& (*objects)();
  std::vector<std::string> fill;  // run in order once the objects are made
  // Tables the objects make themselves (a full-text table's own), left out of the comparison.
  std::vector<std::string> own = {};
};

// The objects under the prefix the database holds now, by name.
Task<std::vector<SchemaObject>> foundObjects(const Sql& sql, const KeptObjects& kept) {
  std::string query = std::string("SELECT type, name, sql FROM sqlite_master WHERE name LIKE '") + kept.likePrefix +
                      "%' ESCAPE '\\' ORDER BY name";
  Json rows = co_await sql.select(std::move(query));
  std::vector<SchemaObject> found;
  for (const Json& row : rows) {
    SchemaObject object{textOf(columnOf(row, "type")), textOf(columnOf(row, "name")), textOf(columnOf(row, "sql"))};
    if (std::find(kept.own.begin(), kept.own.end(), object.name) != kept.own.end()) continue;
    found.push_back(std::move(object));
  }
  co_return found;
}

bool asExpected(std::vector<SchemaObject> found, const KeptObjects& kept) {
  std::vector<SchemaObject> expected = kept.objects();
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

Task<void> remake(const Sql& tx, const std::vector<SchemaObject>& found, const KeptObjects& kept) {
  for (const char* type : kDropOrder) {
    for (const SchemaObject& object : found) {
      if (object.type != type) continue;
      std::string drop = "DROP " + object.type + " IF EXISTS " + quotedName(object.name);
      co_await tx.execute(std::move(drop));
    }
  }
  for (const SchemaObject& object : kept.objects()) {
    std::string create = object.sql;
    co_await tx.execute(std::move(create));
  }
  for (const std::string& statement : kept.fill) {
    std::string fill = statement;
    co_await tx.execute(std::move(fill));
  }
}

const std::string kGridUnitsSoldFill = std::string("INSERT INTO grid_units_sold (grid_row_id, sold) ") + GRID_UNITS_SOLD_QUERY;

const KeptObjects& gridUnitsSold() {
  static const KeptObjects kept{"grid\\_units\\_sold", &gridUnitsSoldObjects, {kGridUnitsSoldFill}};
  return kept;
}

const KeptObjects& customerSearch() {
  static const KeptObjects kept{"customers\\_search", &customerSearchObjects,
                                {"INSERT INTO customers_search (rowid, first_name, last_name, email, phone) "
                                 "SELECT id, first_name, last_name, email, phone FROM customers"},
                                {"customers_search_data", "customers_search_idx", "customers_search_content",
                                 "customers_search_docsize", "customers_search_config"}};
  return kept;
}

const KeptObjects& gridSearch() {
  static const KeptObjects kept{"grid\\_search", &gridSearchObjects,
                                {"INSERT INTO grid_search (rowid, name, sku) SELECT id, name, sku FROM products"},
                                {"grid_search_data", "grid_search_idx", "grid_search_content", "grid_search_docsize",
                                 "grid_search_config"}};
  return kept;
}

// A product counts when it is simple or variable and its id list can be read.
constexpr const char* kCounted = "type IN ('simple','variable') AND json_valid(category_ids)";

const KeptObjects& categoryCounts() {
  static const KeptObjects kept{
      "category\\_counts", &categoryCountsObjects,
      {std::string("INSERT INTO category_counts_members (product_id, ids) SELECT id, category_ids FROM products "
                   "WHERE ") + kCounted,
       "INSERT INTO category_counts (value, n) SELECT j.value, COUNT(*) FROM category_counts_members AS m, "
       "json_each(m.ids) AS j WHERE j.value IS NOT NULL GROUP BY j.value"}};
  return kept;
}

// Checks one set of kept objects and makes it again when it is not as expected.
Task<bool> prepareKept(const DatabaseHandle& db, const KeptObjects& kept) {
  std::vector<SchemaObject> found = co_await foundObjects(db, kept);
  if (asExpected(std::move(found), kept)) co_return false;

  // Another flow opening the database at the same time may have got there
  // first: the write lock of the transaction orders the two, and the second
  // finds the objects as expected.
  bool remade = false;
  bool* result = &remade;
  const KeptObjects* k = &kept;
  std::function<Task<void>(Transaction&)> body = [result, k](Transaction& tx) -> Task<void> {
    std::vector<SchemaObject> found = co_await foundObjects(tx, *k);
    if (asExpected(found, *k)) co_return;
    co_await remake(tx, found, *k);
    *result = true;
  };
  co_await db.transaction(std::move(body));
  co_return remade;
}

}  // namespace

const std::vector<SchemaObject>& gridUnitsSoldObjects() {
  static const std::vector<SchemaObject> objects = makeObjects();
  return objects;
}

const std::vector<SchemaObject>& customerSearchObjects() {
  static const std::string fields = "(rowid, first_name, last_name, email, phone) VALUES (NEW.id, NEW.first_name, "
                                    "NEW.last_name, NEW.email, NEW.phone); ";
  static const std::vector<SchemaObject> objects = {
      {"table", "customers_search",
       "CREATE VIRTUAL TABLE customers_search USING fts5(first_name, last_name, email, phone, tokenize='trigram')"},
      // An insert that replaces a row (same id) finds the old entry and takes it out first.
      {"trigger", "customers_search_insert",
       "CREATE TRIGGER customers_search_insert AFTER INSERT ON customers BEGIN "
       "DELETE FROM customers_search WHERE rowid = NEW.id; INSERT INTO customers_search " + fields + "END"},
      {"trigger", "customers_search_update",
       "CREATE TRIGGER customers_search_update AFTER UPDATE OF id, first_name, last_name, email, phone ON customers "
       "BEGIN DELETE FROM customers_search WHERE rowid = OLD.id; DELETE FROM customers_search WHERE rowid = NEW.id; "
       "INSERT INTO customers_search " + fields + "END"},
      {"trigger", "customers_search_delete",
       "CREATE TRIGGER customers_search_delete AFTER DELETE ON customers BEGIN "
       "DELETE FROM customers_search WHERE rowid = OLD.id; END"},
  };
  return objects;
}

// The full-text index only narrows a search down to candidates: the grid's
// statement tests every candidate with its own condition again, so a row the
// index lists in excess never shows. What matters is that no row goes missing,
// hence a row's entry is written anew on every insert (an insert that replaces
// a row finds the old entry and takes it out first) and every change of what
// it indexes.
const std::vector<SchemaObject>& gridSearchObjects() {
  static const std::string write = "DELETE FROM grid_search WHERE rowid = NEW.id; "
                                   "INSERT INTO grid_search (rowid, name, sku) VALUES (NEW.id, NEW.name, NEW.sku); ";
  static const std::vector<SchemaObject> objects = {
      {"table", "grid_search", "CREATE VIRTUAL TABLE grid_search USING fts5(name, sku, tokenize = 'trigram')"},
      {"trigger", "grid_search_insert", "CREATE TRIGGER grid_search_insert AFTER INSERT ON products BEGIN " + write + "END"},
      {"trigger", "grid_search_delete",
       "CREATE TRIGGER grid_search_delete AFTER DELETE ON products BEGIN DELETE FROM grid_search WHERE rowid = OLD.id; END"},
      {"trigger", "grid_search_update",
       "CREATE TRIGGER grid_search_update AFTER UPDATE OF id, name, sku ON products WHEN OLD.id IS NOT NEW.id OR "
       "OLD.name IS NOT NEW.name OR OLD.sku IS NOT NEW.sku BEGIN DELETE FROM grid_search WHERE rowid = OLD.id; " +
           write + "END"},
  };
  return objects;
}

namespace {

// The elements of the id list a product was counted with, as `j`.
std::string membersOf(const std::string& productId) {
  return "category_counts_members AS m, json_each(m.ids) AS j WHERE m.product_id = " + productId;
}

// Moves the counts of the elements of a product's counted id list by `sign`.
std::string adjust(const char* sign, const std::string& productId) {
  return std::string("UPDATE category_counts SET n = n ") + sign + " (SELECT COUNT(*) FROM " + membersOf(productId) +
         " AND j.value = category_counts.value) WHERE value IN (SELECT j.value FROM " + membersOf(productId) + "); ";
}

// Takes out what a product id was counted with (nothing when it was not).
std::string takeOut(const std::string& productId) {
  return adjust("-", productId) + "DELETE FROM category_counts WHERE n = 0 AND value IN (SELECT j.value FROM " +
         membersOf(productId) + "); DELETE FROM category_counts_members WHERE product_id = " + productId + "; ";
}

// Counts the row now stored under NEW.id, when it counts. The values no row has
// yet are added after the others are raised, each with its own number.
const std::string kPutIn =
    "INSERT INTO category_counts_members (product_id, ids) SELECT NEW.id, NEW.category_ids "
    "WHERE NEW.type IN ('simple','variable') AND json_valid(NEW.category_ids); " +
    adjust("+", "NEW.id") + "INSERT INTO category_counts (value, n) SELECT j.value, COUNT(*) FROM " +
    membersOf("NEW.id") +
    " AND j.value IS NOT NULL AND NOT EXISTS (SELECT 1 FROM category_counts AS k WHERE k.value = j.value) "
    "GROUP BY j.value; ";

std::string countedNow(const char* row) {
  return std::string("(") + row + ".type IN ('simple','variable') AND json_valid(" + row + ".category_ids))";
}
std::string wasCounted(const char* productId) {
  return std::string("EXISTS (SELECT 1 FROM category_counts_members WHERE product_id = ") + productId + ")";
}

}  // namespace

// The counts' key has no declared type, so a value keeps the type json_each
// gave it and compares with a category's id as the element itself does. The
// triggers follow the rules of the units-sold ones (no conflict clause in a
// body, and a WHEN that is false unless there is work: a pull that writes a
// product again with the same type and id list costs nothing here), but for
// one: the insert of values not yet counted looks in the table it inserts
// into, which costs a copy of a product's few values through a temporary table.
const std::vector<SchemaObject>& categoryCountsObjects() {
  static const std::vector<SchemaObject> objects = {
      {"table", "category_counts", "CREATE TABLE category_counts (value PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID"},
      {"table", "category_counts_members",
       "CREATE TABLE category_counts_members (product_id INTEGER PRIMARY KEY, ids TEXT NOT NULL)"},
      // An insert that replaced a row (same id) finds that row's counts and takes them out first.
      {"trigger", "category_counts_insert",
       "CREATE TRIGGER category_counts_insert AFTER INSERT ON products WHEN " + countedNow("NEW") + " OR " +
           wasCounted("NEW.id") + " BEGIN " + takeOut("NEW.id") + kPutIn + "END"},
      // A row renumbered onto the id of another (UPDATE OR REPLACE) takes that one's counts out too.
      {"trigger", "category_counts_update",
       "CREATE TRIGGER category_counts_update AFTER UPDATE OF id, type, category_ids ON products "
       "WHEN OLD.id IS NOT NEW.id OR OLD.type IS NOT NEW.type OR OLD.category_ids IS NOT NEW.category_ids BEGIN " +
           takeOut("OLD.id") + takeOut("NEW.id") + kPutIn + "END"},
      {"trigger", "category_counts_delete",
       "CREATE TRIGGER category_counts_delete AFTER DELETE ON products WHEN " + wasCounted("OLD.id") + " BEGIN " +
           takeOut("OLD.id") + "END"},
  };
  return objects;
}

Task<bool> prepareRuntimeSchema(const DatabaseHandle& db) {
  for (const std::string& statement : runtimeIndexes()) {
    std::string create = statement;
    co_await db.execute(std::move(create));
  }
  const bool remade = co_await prepareKept(db, gridUnitsSold());
  co_await prepareKept(db, customerSearch());
  co_await prepareKept(db, gridSearch());
  co_await prepareKept(db, categoryCounts());
  co_return remade;
}

}  // namespace tolvan::ui
