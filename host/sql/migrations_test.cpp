/*
 * Runs the migration runner and the built-in migration list against real SQLite files and compares
 * what ends up on disk with literal expectations. Each fixture test works in its own temporary
 * folder, applies all or a prefix of the list, closes the connection, then reopens the file to
 * read schema, rows or raw bytes. The helpers turn query results into strings, so a mismatch
 * prints readably. The tests cover a fresh file, an upgrade, refusal of a record that disagrees
 * with the list, rollback of a failing migration, and the constraints and triggers of the finished
 * schema.
 */
#include "host/sql/migrations.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tolvan::host::sql {
namespace {

namespace fs = std::filesystem;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// Runs `sql`; returns "" on success, else SQLite's message.
std::string exec(sqlite3* db, const std::string& sql) {
  // SQLite allocates the message, so it is copied into a string before sqlite3_free releases it.
  // Several statements may be passed at once; execution stops at the first that fails, and those
  // before it keep their effect unless a transaction is open.
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
  std::string text = message ? message : "error without message";
  sqlite3_free(message);
  return text;
}

// The rows of a query, each row's columns joined by "|", NULL as "NULL".
std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> result;
  sqlite3_stmt* stmt = nullptr;
  // A query that does not compile fails the test here and gives an empty result. There is nothing
  // to finalize then, because SQLite leaves the statement null.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return result;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i) row += '|';
      // Values come back in SQLite's text form, so an INTEGER zero reads "0" and a REAL zero
      // "0.0". The pointer is valid only until the next step, hence the copy into the row.
      const auto* text = sqlite3_column_text(stmt, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    result.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return result;
}

// Uses upper-case digits because the result is compared with SQLite's hex(), which also writes
// upper case. Byte 0xCB gives index 12, then 11, so "CB"; 48 bytes give 96 characters.
std::string hex(const std::array<unsigned char, 48>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Every column of a table as "name TYPE [NN] [=default] [PK]", in order.
std::vector<std::string> columns(sqlite3* db, const std::string& table) {
  // The column `notnull` is quoted because NOTNULL is an SQL keyword. Defaults appear as their SQL
  // source text, so a text default keeps its quotes: a required column with default 'completed'
  // reads "status TEXT NN ='completed'". A table that does not exist gives an empty list.
  return rows(db,
              "SELECT name || ' ' || type"
              " || CASE WHEN \"notnull\" THEN ' NN' ELSE '' END"
              " || CASE WHEN dflt_value IS NULL THEN '' ELSE ' =' || dflt_value END"
              " || CASE WHEN pk THEN ' PK' ELSE '' END"
              " FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// The duration differs from run to run, so it is reduced to whether it is non-negative. A good
// record for version 1 reads "1|initial schema|1|1".
constexpr const char* kVersions =
    "SELECT version, description, success, execution_time >= 0 FROM _schema_migrations ORDER BY version";

// Each test gets its own folder under the system's temp folder.
class MigrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two random numbers in the name keep test processes that run at the same time out of each
    // other's folders.
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("tolvan-migrations-" + std::to_string(random()) + "-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name = "tolvan.db") const { return dir_ / name; }

  static Db open(const fs::path& path) {
    sqlite3* raw = nullptr;
    // The handle goes into its owner before the result is checked, because SQLite usually returns
    // a handle even when opening fails, and it must still be closed.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Db db{raw};
    EXPECT_EQ(rc, SQLITE_OK) << path;
    // SQLite keeps this setting per connection and not in the file, so each connection has to turn
    // it on. The foreign key refusals tested below depend on it.
    EXPECT_EQ(exec(db.get(), "PRAGMA foreign_keys = ON"), "");
    return db;
  }

  // Reads the whole file for before-and-after comparisons. Callers close their connection first,
  // so the bytes are those of a database at rest.
  static std::string bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // A file that has only the first `count` built-in migrations.
  static void migrateTo(const fs::path& path, std::size_t count) {
    // Copies the first `count` entries into a list of their own, so the runner sees a shorter list
    // as if it were complete. `count` must not exceed the size of the built-in list.
    const auto& all = builtinMigrations();
    Db db = open(path);
    applyMigrations(db.get(), {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)});
  }

  fs::path dir_;
};

// Other tests compute their expected checksums with sha384 itself, so the function is checked once
// here against a fixed digest. Without this, a wrong digest would agree with itself everywhere.
TEST(Sha384Test, MatchesTheStandardDigest) {
  EXPECT_EQ(hex(sha384("abc")),
            "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED"
            "8086072BA1E7CC2358BAECA134C825A7");
}

TEST_F(MigrationsTest, FreshFileGetsEveryMigrationAndTheWholeSchema) {
  const auto& list = builtinMigrations();
  { Db db = open(file()); applyMigrations(db.get(), list); }

  Db db = open(file());
  const char* descriptions[] = {"initial schema", "ticket number", "fiscal ledger", "product flags",
                                "category fields", "per-product tax rate", "tax rate per order line",
                                "list price per order line", "product stock status", "split payments",
                                "loyalty points", "top sellers index", "product edit fields"};
  std::vector<std::string> expected;
  // Versions count from 1 and the array from 0, so version 13 takes descriptions[12].
  for (int v = 1; v <= 13; ++v) expected.push_back(std::to_string(v) + "|" + descriptions[v - 1] + "|1|1");
  EXPECT_EQ(rows(db.get(), kVersions), expected);

  // Checksums: 48 bytes, the digest of exactly the text that was applied.
  std::vector<std::string> checksums;
  // Computed from the list in memory and compared with the stored blobs, which shows that the
  // digest covers the SQL text alone, without the version or description.
  for (const Migration& m : list) checksums.push_back(hex(sha384(m.sql)));
  EXPECT_EQ(rows(db.get(), "SELECT hex(checksum) FROM _schema_migrations ORDER BY version"), checksums);

  // Column order is part of the expectation. ALTER TABLE ADD COLUMN appends, so columns from later
  // migrations stand at the end of a table, as `tax_rate` and those after it do in `products`.
  const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
      {"_schema_migrations",
       {"version BIGINT PK", "description TEXT NN", "installed_on TIMESTAMP NN =CURRENT_TIMESTAMP",
        "success BOOLEAN NN", "checksum BLOB NN", "execution_time BIGINT NN"}},
      {"settings", {"key TEXT PK", "value TEXT"}},
      {"products",
       {"id INTEGER PK", "parent_id INTEGER", "type TEXT NN", "sku TEXT", "barcode TEXT", "name TEXT NN",
        "price REAL NN =0", "stock_quantity REAL", "manage_stock INTEGER NN =0", "image_url TEXT",
        "category_ids TEXT", "status TEXT", "updated_at TEXT", "on_sale INTEGER NN =0",
        "featured INTEGER NN =0", "tax_rate REAL", "stock_status TEXT", "regular_price TEXT",
        "sale_price TEXT", "short_description TEXT"}},
      {"categories", {"id INTEGER PK", "name TEXT NN", "parent_id INTEGER", "slug TEXT", "description TEXT"}},
      {"customers",
       {"id INTEGER PK", "first_name TEXT", "last_name TEXT", "email TEXT", "phone TEXT", "billing_json TEXT",
        "updated_at TEXT", "loyalty_points INTEGER NN =0"}},
      {"orders",
       {"id TEXT PK", "woo_order_id INTEGER", "customer_id INTEGER", "subtotal REAL NN =0",
        "tax_total REAL NN =0", "total REAL NN =0", "payment_method TEXT", "amount_tendered REAL",
        "change_due REAL", "status TEXT NN ='completed'", "sync_status TEXT NN ='pending'", "sync_error TEXT",
        "created_at TEXT NN", "synced_at TEXT", "ticket_number INTEGER", "points_spent INTEGER NN =0",
        "points_discount REAL NN =0"}},
      {"order_items",
       {"id INTEGER PK", "order_id TEXT NN", "product_id INTEGER NN", "name TEXT NN", "sku TEXT", "qty REAL NN",
        "unit_price REAL NN", "line_total REAL NN", "tax_rate REAL", "list_price REAL"}},
      {"order_payments",
       {"id INTEGER PK", "order_id TEXT NN", "seq INTEGER NN", "method TEXT NN", "amount REAL NN",
        "tendered REAL", "change_due REAL"}},
      {"loyalty_ledger",
       {"id INTEGER PK", "customer_id INTEGER NN", "points INTEGER NN", "points_remaining INTEGER NN =0",
        "type TEXT NN", "order_id TEXT", "description TEXT", "created_at TEXT NN", "expiry_date TEXT"}},
      {"fiscal_records",
       {"seq INTEGER PK", "type TEXT NN", "order_id TEXT", "payload TEXT NN", "prev_hash TEXT NN",
        "hash TEXT NN", "created_at TEXT NN"}},
      {"fiscal_events",
       {"seq INTEGER PK", "type TEXT NN", "detail TEXT", "payload TEXT NN", "prev_hash TEXT NN",
        "hash TEXT NN", "created_at TEXT NN"}},
  };
  for (const auto& [table, expectedColumns] : tables) {
    EXPECT_EQ(columns(db.get(), table), expectedColumns) << table;
  }

  // The column listing cannot show AUTOINCREMENT, so it is looked for in the stored CREATE TABLE
  // text.
  EXPECT_EQ(rows(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%AUTOINCREMENT%'"
                           " ORDER BY name"),
            (std::vector<std::string>{"fiscal_events", "fiscal_records", "loyalty_ledger", "order_items",
                                      "order_payments"}));
  // Indexes that SQLite creates itself for keys have no SQL text and are filtered out. The join
  // gives one row per indexed column, so a second column added to an index would show up as an
  // extra row.
  EXPECT_EQ(rows(db.get(), "SELECT m.name, m.tbl_name, i.name FROM sqlite_master m, pragma_index_info(m.name) i"
                           " WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.name, i.seqno"),
            (std::vector<std::string>{
                "idx_loyalty_ledger_customer|loyalty_ledger|customer_id", "idx_order_items_order|order_items|order_id",
                "idx_order_items_product|order_items|product_id", "idx_order_payments_order|order_payments|order_id",
                "idx_orders_sync_status|orders|sync_status", "idx_products_barcode|products|barcode",
                "idx_products_parent|products|parent_id", "idx_products_sku|products|sku",
                "idx_products_type|products|type"}));
  EXPECT_EQ(rows(db.get(), "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"fiscal_events_no_delete|fiscal_events", "fiscal_events_no_update|fiscal_events",
                                      "fiscal_records_no_delete|fiscal_records",
                                      "fiscal_records_no_update|fiscal_records"}));
  // Migrations create the settings table but must leave no rows in it on a fresh file.
  EXPECT_EQ(rows(db.get(), "SELECT count(*) FROM settings"), std::vector<std::string>{"0"});

  // A second run only verifies: nothing is applied and the file is not written.
  const auto recorded = rows(db.get(), "SELECT * FROM _schema_migrations ORDER BY version");
  // The connection is closed before the bytes are read, so the comparison sees a file that nobody
  // has open.
  db.reset();
  const std::string before = bytes(file());
  { Db again = open(file()); applyMigrations(again.get(), list); }
  EXPECT_EQ(bytes(file()), before);
  db = open(file());
  // Compares every column, including the installation time, so a record that was deleted and
  // written again would be noticed.
  EXPECT_EQ(rows(db.get(), "SELECT * FROM _schema_migrations ORDER BY version"), recorded);
}

TEST_F(MigrationsTest, FileAtVersionThreeIsBroughtToTheLastAndKeepsItsRows) {
  migrateTo(file(), 3);
  std::vector<std::string> firstThree;
  {
    // The order is inserted before its item because foreign keys are enforced on this connection.
    Db db = open(file());
    ASSERT_EQ(exec(db.get(),
                   "INSERT INTO products (id, type, name, price) VALUES (7, 'simple', 'Tea', 2.5);"
                   "INSERT INTO settings (key, value) VALUES ('last_sync_at', '2025-03-01T09:30:00.000Z'),"
                   " ('woo_url', 'https://shop.example');"
                   "INSERT INTO orders (id, created_at) VALUES ('o1', '2025-03-01T09:30:00.000Z');"
                   "INSERT INTO order_items (order_id, product_id, name, qty, unit_price, line_total)"
                   " VALUES ('o1', 7, 'Tea', 1, 2.5, 2.5);"),
              "");
    // Kept in full, so that the upgrade can be shown to add records without rewriting the first
    // three.
    firstThree = rows(db.get(), "SELECT * FROM _schema_migrations ORDER BY version");
    ASSERT_EQ(firstThree.size(), 3u);
  }

  { Db db = open(file()); applyMigrations(db.get(), builtinMigrations()); }

  Db db = open(file());
  // Versions are unique as the primary key, so 13 records between 1 and 13 mean that none is
  // missing. The last value is 1 only if no duration is negative.
  EXPECT_EQ(rows(db.get(), "SELECT count(*), min(version), max(version), min(execution_time >= 0)"
                           " FROM _schema_migrations"),
            std::vector<std::string>{"13|1|13|1"});
  EXPECT_EQ(rows(db.get(), "SELECT * FROM _schema_migrations WHERE version <= 3 ORDER BY version"), firstThree);
  // Only the watermark goes; every other row stays as it was.
  EXPECT_EQ(rows(db.get(), "SELECT key, value FROM settings"), std::vector<std::string>{"woo_url|https://shop.example"});
  // The row predates the added columns. Those declared NOT NULL with a default read 0, and the
  // nullable ones read NULL.
  EXPECT_EQ(rows(db.get(), "SELECT name, price, on_sale, featured, tax_rate, stock_status, regular_price FROM products"),
            std::vector<std::string>{"Tea|2.5|0|0|NULL|NULL|NULL"});
  EXPECT_EQ(rows(db.get(), "SELECT unit_price, tax_rate, list_price FROM order_items"),
            std::vector<std::string>{"2.5|NULL|NULL"});
  EXPECT_EQ(rows(db.get(), "SELECT points_spent, points_discount FROM orders"), std::vector<std::string>{"0|0.0"});
}

TEST_F(MigrationsTest, ExactlyFourMigrationsClearTheSyncWatermark) {
  // Migrate one version at a time with the watermark present before each.
  const auto& all = builtinMigrations();
  // One connection stays open through the whole loop, so each round continues from the state the
  // previous one left.
  Db db = open(file());
  std::vector<std::string> clearedBy;
  for (std::size_t count = 1; count <= all.size(); ++count) {
    // Before the first migration there is no settings table to insert into, so round 1 starts
    // without rows and is left out of the watermark check below.
    if (count > 1) {
      // REPLACE puts the watermark back when the previous round removed it and overwrites it when
      // it is still there, so both cases start the round alike.
      ASSERT_EQ(exec(db.get(), "INSERT OR REPLACE INTO settings (key, value) VALUES ('last_sync_at', 'x'),"
                               " ('woo_url', 'https://shop.example')"),
                "");
    }
    // The earlier entries are already recorded, so round `count` applies just that one version,
    // and a vanished watermark can be blamed on it.
    applyMigrations(db.get(), {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)});
    if (count > 1 && rows(db.get(), "SELECT 1 FROM settings WHERE key = 'last_sync_at'").empty()) {
      clearedBy.push_back(std::to_string(count));
    }
    // The second setting is the control: a migration that emptied the whole table would also clear
    // the watermark, but would fail here.
    ASSERT_EQ(rows(db.get(), "SELECT count(*) FROM settings WHERE key = 'woo_url'"),
              std::vector<std::string>{count > 1 ? "1" : "0"});
  }
  EXPECT_EQ(clearedBy, (std::vector<std::string>{"4", "9", "11", "13"}));
}

TEST_F(MigrationsTest, RecordThatDoesNotMatchTheListIsRefusedAndTheFileLeftAlone) {
  // Each case disturbs one side: SQL run on the file, or an edit of the list handed to the runner.
  // The unused side is null and is skipped.
  struct Case {
    const char* name;
    const char* tamperFile;
    std::function<void(std::vector<Migration>&)> tamperList;
    const char* error;
  };
  // The built-in list ends at 13, so a record for 14 has no counterpart. In the edited case
  // list[1] is version 2; even an added SQL comment changes the digest.
  const std::vector<Case> cases = {
      {"written by a later release",
       "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time)"
       " VALUES (14, 'future', TRUE, zeroblob(48), 1)",
       nullptr, "migration 14 was applied before but is missing from the list"},
      {"released text edited", nullptr, [](std::vector<Migration>& list) { list[1].sql += "\n-- edited\n"; },
       "migration 2 was applied before but has been changed in the list"},
      // Version 2 is pending here and comes before the changed version 3:
      // nothing may be applied before every record has been verified.
      {"stored checksum differs behind a pending version",
       "DELETE FROM _schema_migrations WHERE version = 2;"
       "UPDATE _schema_migrations SET checksum = zeroblob(48) WHERE version = 3",
       nullptr, "migration 3 was applied before but has been changed in the list"},
      {"partly applied", "UPDATE _schema_migrations SET success = FALSE WHERE version = 2", nullptr,
       "migration 2 was partly applied"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At version 3, so that pending migrations would be written if the
    // record were not verified first.
    const fs::path path = file(std::string(c.name) + ".db");
    migrateTo(path, 3);
    if (c.tamperFile) {
      Db db = open(path);
      ASSERT_EQ(exec(db.get(), c.tamperFile), "");
    }
    // A copy, so that an edit made for one case does not reach the next.
    std::vector<Migration> list = builtinMigrations();
    if (c.tamperList) c.tamperList(list);

    // Taken after the tampering connection has closed, so the tampering itself belongs to the
    // expected state.
    const std::string before = bytes(path);
    {
      Db db = open(path);
      // Caught by hand instead of with a throw assertion because the exact message matters: it
      // shows which check refused the file.
      try {
        applyMigrations(db.get(), list);
        ADD_FAILURE() << "not refused";
      } catch (const MigrationError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
    EXPECT_EQ(bytes(path), before);
  }
}

TEST_F(MigrationsTest, FailedMigrationLeavesNoTraceAndTheNextRunFinishes) {
  // Works on a copy, since the untouched built-in list is needed for the second run. Index 4 holds
  // version 5.
  std::vector<Migration> broken = builtinMigrations();
  // The first statement succeeds; it must be undone with the failing one.
  broken[4].sql = "ALTER TABLE categories ADD COLUMN slug TEXT;\nALTER TABLE no_such_table ADD COLUMN x TEXT;\n";

  {
    Db db = open(file());
    try {
      applyMigrations(db.get(), broken);
      ADD_FAILURE() << "migration 5 did not fail";
    } catch (const MigrationError& e) {
      EXPECT_STREQ(e.what(), "migration 5 (category fields) failed: no such table: no_such_table");
    }
    // Autocommit is on only when no transaction is open, so this shows that the runner rolled back
    // before it threw.
    EXPECT_TRUE(sqlite3_get_autocommit(db.get())) << "transaction left open";
  }

  Db db = open(file());
  // Versions 1 to 4 stay, so each migration is committed by itself and a later failure does not
  // undo them.
  EXPECT_EQ(rows(db.get(), "SELECT version FROM _schema_migrations ORDER BY version"),
            (std::vector<std::string>{"1", "2", "3", "4"}));
  // The three columns are those from before version 5. A fourth would mean that the `slug` column
  // of the failed migration survived.
  EXPECT_EQ(columns(db.get(), "categories").size(), 3u);
  EXPECT_EQ(columns(db.get(), "products").size(), 15u);

  // No record of the broken text was kept, so the correct version 5 meets no checksum conflict and
  // the run goes on to 13.
  applyMigrations(db.get(), builtinMigrations());
  EXPECT_EQ(rows(db.get(), kVersions).size(), 13u);
  EXPECT_EQ(columns(db.get(), "categories").size(), 5u);
}

// Gives each test a fully migrated file with a connection already open. The base set-up must run
// first because it creates the folder the file goes into.
class MigratedFileTest : public MigrationsTest {
 protected:
  void SetUp() override {
    MigrationsTest::SetUp();
    db_ = open(file());
    applyMigrations(db_.get(), builtinMigrations());
  }
  void TearDown() override {
    // Closes the database before the base class deletes the folder around it.
    db_.reset();
    MigrationsTest::TearDown();
  }
  Db db_;
};

TEST_F(MigratedFileTest, SchemaRefusesForbiddenWrites) {
  // The rows are needed because SQLite triggers fire per row: on an empty table the UPDATE and
  // DELETE below would succeed. They also show that `order_id` in `fiscal_records` is not an
  // enforced reference, as no order 'o1' exists.
  ASSERT_EQ(exec(db_.get(),
                 "INSERT INTO fiscal_records (type, order_id, payload, prev_hash, hash, created_at)"
                 " VALUES ('alta', 'o1', '{\"a\":1}', '0000', 'h1', '2025-03-01T09:30:00.000Z');"
                 "INSERT INTO fiscal_events (type, detail, payload, prev_hash, hash, created_at)"
                 " VALUES ('startup', 'boot', '{}', '0000', 'h2', '2025-03-01T09:30:00.000Z');"),
            "");

  const std::vector<std::pair<const char*, const char*>> refused = {
      {"UPDATE fiscal_records SET payload = '{}'", "fiscal_records is append-only"},
      {"DELETE FROM fiscal_records", "fiscal_records is append-only"},
      {"UPDATE fiscal_events SET detail = 'changed'", "fiscal_events is append-only"},
      {"DELETE FROM fiscal_events WHERE seq = 1", "fiscal_events is append-only"},
      {"INSERT INTO order_items (order_id, product_id, name, qty, unit_price, line_total)"
       " VALUES ('missing', 1, 'Tea', 1, 2, 2)",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO order_payments (order_id, seq, method, amount) VALUES ('missing', 1, 'cash', 2)",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO orders (id, total) VALUES ('o2', 5)", "NOT NULL constraint failed: orders.created_at"},
  };
  for (const auto& [sql, error] : refused) EXPECT_EQ(exec(db_.get(), sql), error) << sql;

  // The error text alone would not prove that the data survived, so both rows are read back.
  EXPECT_EQ(rows(db_.get(), "SELECT seq, payload FROM fiscal_records"), std::vector<std::string>{"1|{\"a\":1}"});
  EXPECT_EQ(rows(db_.get(), "SELECT seq, detail FROM fiscal_events"), std::vector<std::string>{"1|boot"});
  // A sum of zero means that all three tables are empty, so none of the refused inserts left a
  // row.
  EXPECT_EQ(rows(db_.get(), "SELECT (SELECT count(*) FROM orders) + (SELECT count(*) FROM order_items)"
                            " + (SELECT count(*) FROM order_payments)"),
            std::vector<std::string>{"0"});
}

TEST_F(MigratedFileTest, DefaultsFillOmittedColumnsAndIdsAreNeverReused) {
  // The negative customer id shows that the key accepts ids chosen by the caller, including ones
  // outside the 32-bit range.
  ASSERT_EQ(exec(db_.get(),
                 "INSERT INTO orders (id, created_at, subtotal, tax_total, total)"
                 " VALUES ('o1', '2025-03-01T09:30:00.000Z', 10, 2.1, 12.1);"
                 "INSERT INTO customers (id) VALUES (-1740821400000);"),
            "");
  EXPECT_EQ(rows(db_.get(), "SELECT status, sync_status, points_spent, points_discount, ticket_number FROM orders"),
            std::vector<std::string>{"completed|pending|0|0.0|NULL"});
  EXPECT_EQ(rows(db_.get(), "SELECT loyalty_points FROM customers"), std::vector<std::string>{"0"});

  // The closing semicolon lets the text be joined to itself or placed after another statement.
  const std::string line =
      "INSERT INTO order_items (order_id, product_id, name, qty, unit_price, line_total)"
      " VALUES ('o1', 7, 'Tea', 1, 2.5, 2.5);";
  ASSERT_EQ(exec(db_.get(), line + line), "");
  // Deletes the highest id and inserts again. A plain INTEGER PRIMARY KEY would hand out 2 once
  // more; AUTOINCREMENT remembers it and gives 3.
  ASSERT_EQ(exec(db_.get(), "DELETE FROM order_items WHERE id = 2;" + line), "");
  EXPECT_EQ(rows(db_.get(), "SELECT id FROM order_items ORDER BY id"), (std::vector<std::string>{"1", "3"}));
}

}  // namespace
}  // namespace tolvan::host::sql
