// The SQL commands through the whole road: interface loop, dispatcher with its
// policy, the group's pool, and a real database file.
#include <sys/stat.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_host.h"
#include "ui/core/db.h"

namespace tolvan {
namespace {

using testing::TestHost;
using ui::DatabaseHandle;
using ui::HostError;
using ui::Json;
using ui::Task;
using ::testing::HasSubstr;

// The query and values are taken by value because the coroutine frame must own them while it is
// suspended in getDb; a reference to a temporary string would dangle by the time select runs. The
// host is held by reference and has to outlive the task.
Task<Json> selectOn(ui::Host& host, std::string query, Json values = Json::array()) {
  DatabaseHandle db = co_await ui::getDb(host);
  co_return co_await db.select(std::move(query), std::move(values));
}

Task<void> executeOn(ui::Host& host, std::string query, Json values = Json::array()) {
  DatabaseHandle db = co_await ui::getDb(host);
  co_await db.execute(std::move(query), std::move(values));
}

// Nothing exists on disk when the first select starts: the getDb call inside selectOn is what
// creates the file and runs the migrations. The rest of the test reads what that one open left
// behind.
TEST(SqlRoad, FirstOpenCreatesAMigratedOwnerOnlyFile) {
  TestHost t;
  Json versions = t.run(selectOn(t.host(), "SELECT version, success, length(checksum) AS n, execution_time AS ns "
                                           "FROM _schema_migrations ORDER BY version"));
  // A fatal check, since the loop below indexes 13 entries and must not run on a shorter list.
  ASSERT_EQ(versions.size(), 13u);
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(versions[i]["version"], static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(versions[i]["success"], 1);
    EXPECT_EQ(versions[i]["n"], 48);
    EXPECT_GE(versions[i]["ns"].get<std::int64_t>(), 0);
  }
  // The WAL mode is stored in the database file, while foreign_keys and synchronous belong to a
  // connection. Those two therefore show how the pool set up the connection that served the query,
  // not a property of the file.
  EXPECT_EQ(t.run(selectOn(t.host(), "PRAGMA journal_mode"))[0]["journal_mode"], "wal");
  EXPECT_EQ(t.run(selectOn(t.host(), "PRAGMA foreign_keys"))[0]["foreign_keys"], 1);
  EXPECT_EQ(t.run(selectOn(t.host(), "PRAGMA synchronous"))[0]["synchronous"], 2);  // FULL
  EXPECT_EQ(t.run(selectOn(t.host(), "PRAGMA integrity_check"))[0]["integrity_check"], "ok");
  EXPECT_EQ(t.run(selectOn(t.host(), "SELECT COUNT(*) AS n FROM settings"))[0]["n"], 0);

  struct stat st {};
  ASSERT_EQ(::stat(t.databaseFile().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: 0600 lets only the
  // owner read and write the file, and 0700 below keeps the folder to the owner too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(t.appData().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The inner scope destroys the first host before the second one opens the same folder, so the
// second has to work from what is on disk. Whole migration rows are compared, execution time
// included, so a migration that ran again and rewrote its row would show up as a difference. The
// stored setting shows that the data survived as well.
TEST(SqlRoad, ASecondOpenOfTheFileAppliesNothing) {
  testing::TempDir dir;
  const auto appData = dir.path() / "data";
  Json first;
  {
    TestHost t(appData);
    first = t.run(selectOn(t.host(), "SELECT * FROM _schema_migrations ORDER BY version"));
    t.run(executeOn(t.host(), "INSERT INTO settings (key, value) VALUES ('store_name', 'Quenmar')"));
  }
  TestHost again(appData);
  EXPECT_EQ(again.run(selectOn(again.host(), "SELECT * FROM _schema_migrations ORDER BY version")), first);
  EXPECT_EQ(again.run(selectOn(again.host(), "SELECT value FROM settings"))[0]["value"], "Quenmar");
}

TEST(SqlRoad, ValuesAreBoundAndReadAsTheHostDefines) {
  TestHost t;
  // One column for each SQLite affinity, because the affinity of the column decides what a bound
  // value becomes. The REAL 5.0 turns into the text "5.0" in t and into the integer 5 in i, while
  // the text "false" has no numeric form and stays text even in i.
  t.run(executeOn(t.host(), "CREATE TABLE v (t TEXT, i INTEGER, r REAL, b BLOB)"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json bound;
    const char* column;
    Json read;
  } cases[] = {
      {5, "t", "5.0"},                // every number binds as REAL: a whole one into TEXT keeps ".0"
      {5.5, "t", "5.5"},
      {5, "i", 5},                    // a whole REAL into INTEGER is stored as the integer
      {5, "r", 5.0},
      {true, "t", "true"},            // true, false, lists and records bind as their JSON text
      {false, "i", "false"},
      {Json::array({1, "a", nullptr}), "t", R"([1,"a",null])"},
      {Json{{"b", 2}, {"a", 1.5}}, "t", R"({"b":2,"a":1.5})"},
      {nan, "r", nullptr},             // not a number and infinities bind as NULL
      {inf, "t", nullptr},
      {nullptr, "t", nullptr},
      {"text", "i", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound.dump() + " into " + c.column);
    // With the table emptied first, row 0 of the select can only be the value of the current case.
    t.run(executeOn(t.host(), "DELETE FROM v"));
    t.run(executeOn(t.host(), std::string("INSERT INTO v (") + c.column + ") VALUES (?)", Json::array({c.bound})));
    Json got = t.run(selectOn(t.host(), std::string("SELECT ") + c.column + " AS x FROM v"))[0]["x"];
    EXPECT_EQ(got, c.read);
    // JSON equality treats 5 and 5.0 as equal, so the type is compared too; without it the cases
    // for columns i and r could not tell an integer from a floating-point number.
    EXPECT_EQ(got.type(), c.read.type());
  }
  // A REAL that holds a whole value reads as a number, COUNT(*) as a whole number,
  // SUM over no rows as null, a BLOB as its bytes.
  Json row = t.run(selectOn(t.host(), "SELECT 5.0 AS r, (SELECT COUNT(*) FROM v) AS n, "
                                      "(SELECT SUM(i) FROM v WHERE 0) AS s, x'00ff10' AS b"))[0];
  EXPECT_TRUE(row["r"].is_number_float());
  EXPECT_EQ(row["r"].get<double>(), 5.0);
  EXPECT_TRUE(row["n"].is_number_integer());
  // The one row is the last case's, as the loop deletes before each insert and not after it.
  EXPECT_EQ(row["n"], 1);
  EXPECT_TRUE(row["s"].is_null());
  // The blob literal x'00ff10' holds the bytes 0x00, 0xff and 0x10, which read as 0, 255 and 16.
  EXPECT_EQ(row["b"], Json::array({0, 255, 16}));
}

TEST(SqlRoad, ExecuteAnswersRowsAffectedAndLastInsertId) {
  TestHost t;
  // The captures live in the lambda object and not in the coroutine frame, so flow is a named
  // local that outlives the run. Both statements go through one handle, in order.
  auto flow = [&]() -> Task<std::pair<ui::ExecuteResult, ui::ExecuteResult>> {
    DatabaseHandle db = co_await ui::getDb(t.host());
    ui::ExecuteResult insert = co_await db.execute("INSERT INTO settings (key, value) VALUES ('a', '1'), ('b', '2')");
    ui::ExecuteResult update = co_await db.execute("UPDATE settings SET value = 'x'");
    co_return std::pair{insert, update};
  };
  auto [insert, update] = t.run(flow());
  EXPECT_EQ(insert.rowsAffected, 2);
  // The table starts empty, so the two inserted rows get the row ids 1 and 2, and the id of the
  // last one is reported. The update has no WHERE clause and so touches both rows.
  EXPECT_EQ(insert.lastInsertId, 2);
  EXPECT_EQ(update.rowsAffected, 2);
}

// An empty text marks a statement that has to succeed; any other text must occur in the error. The
// order of the cases matters: the insert into fiscal_events supplies the row that the next case
// tries to change, and without it the update would match nothing and raise no error.
TEST(SqlRoad, FailuresArriveAsTheDatabasesText) {
  TestHost t;
  struct Case {
    std::string query;
    Json values;
    std::string text;
  } cases[] = {
      {"SELECT * FROM nowhere", Json::array(), "no such table: nowhere"},
      {"INSERT INTO order_items (order_id, product_id, name, qty, unit_price, line_total) VALUES ('none', 1, 'x', 1, 1, 1)",
       Json::array(), "FOREIGN KEY constraint failed"},
      {"INSERT INTO fiscal_events (type, payload, prev_hash, hash, created_at) VALUES ('startup', '{}', 'p', 'h', 'now')",
       Json::array(), ""},
      {"UPDATE fiscal_events SET detail = 'changed'", Json::array(), "fiscal_events is append-only"},
      {"DELETE FROM fiscal_records", Json::array(), ""},
      {"SELECT ? AS a", Json::array(), "takes 1 values, 0 were given"},
      {"SELECT 1; DROP TABLE settings", Json::array(), "more than one SQL statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    if (c.text.empty()) {
      t.run(executeOn(t.host(), c.query, c.values));
      continue;
    }
    try {
      t.run(executeOn(t.host(), c.query, c.values));
      ADD_FAILURE() << "no failure";
    } catch (const HostError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
  }
  // The refused update has left the event as it was inserted, with no detail.
  EXPECT_EQ(t.run(selectOn(t.host(), "SELECT detail FROM fiscal_events"))[0]["detail"], nullptr);
  // This count can only be answered if the settings table still exists, which shows that the DROP
  // behind the semicolon was not carried out.
  EXPECT_EQ(t.run(selectOn(t.host(), "SELECT COUNT(*) AS n FROM settings"))[0]["n"], 0);
}

// All 12 loads are handed to the dispatcher before the first answer is awaited, so they can
// overlap on a database that does not exist yet. Each must succeed, and the migration table must
// still hold one set of 13 rows.
TEST(SqlRoad, ConcurrentLoadsMigrateOnceAndAllAnswerTheAddress) {
  TestHost t;
  auto& dispatcher = t.runtime().dispatcher();
  constexpr int kLoads = 12;
  std::vector<std::promise<host::CommandResult>> answers(kLoads);
  for (int i = 0; i < kLoads; ++i) {
    host::CommandRequest req;
    req.key = "plugin:sql|load";
    req.args = {{"db", "sqlite:tolvan.db"}};
    req.caller = {"main", "main", host::config::Origin::Local, ""};
    // The index is captured by value, since i has moved on by the time an answer arrives. Each
    // callback fulfils its own promise, so answers may come in any order and from another thread.
    dispatcher.dispatch(req, [&answers, i](host::CommandResult r) { answers[i].set_value(std::move(r)); });
  }
  for (auto& a : answers) {
    host::CommandResult r = a.get_future().get();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "sqlite:tolvan.db");
  }
  EXPECT_EQ(t.run(selectOn(t.host(), "SELECT COUNT(*) AS n FROM _schema_migrations"))[0]["n"], 13);
}

// The addresses cover a parent folder, an absolute path, an empty name, an in-memory database,
// another scheme and a subfolder.
TEST(SqlRoad, AddressesOtherThanAPlainFileNameAreRefused) {
  TestHost t;
  for (const char* address : {"sqlite:../escape.db", "sqlite:/etc/passwd", "sqlite:", "sqlite::memory:", "postgres:x",
                              "sqlite:a/b.db"}) {
    SCOPED_TRACE(address);
    EXPECT_THROW(t.run(t.host().call("plugin:sql|load", Json{{"db", address}})), HostError);
  }
  // Taken relative to the data folder, "../escape.db" would have landed in its parent, so that is
  // where the file must not appear.
  EXPECT_FALSE(std::filesystem::exists(t.appData().parent_path() / "escape.db"));
}

// The command is called directly here, because selectOn would go through getDb and load the
// database first.
TEST(SqlRoad, StatementsBeforeAnyLoadFail) {
  TestHost t;
  EXPECT_THROW(t.run(t.host().call("plugin:sql|select", Json{{"db", "sqlite:tolvan.db"}, {"query", "SELECT 1"}})),
               HostError);
}

TEST(SqlRoad, ATransactionCommitsAllOrRollsBackAll) {
  TestHost t;
  // With fail set, the last statement names a table that does not exist, and its error leaves the
  // body after the first write has already succeeded. The rollback therefore has something to
  // undo, and the count of 0 afterwards proves that it did.
  auto flow = [&](bool fail) -> Task<void> {
    DatabaseHandle db = co_await ui::getDb(t.host());
    co_await db.transaction([fail](ui::Transaction& tx) -> Task<void> {
      // OR REPLACE lets the flow run again and again with the same key, as the loop at the end
      // does.
      co_await tx.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('ticket_next_number', '2')");
      Json seen = co_await tx.select("SELECT value FROM settings WHERE key = 'ticket_next_number'");
      if (seen.size() != 1) throw std::runtime_error("own write not visible");
      if (fail) co_await tx.execute("INSERT INTO nowhere VALUES (1)");
    });
  };
  EXPECT_THROW(t.run(flow(true)), HostError);
  EXPECT_EQ(t.run(selectOn(t.host(), "SELECT COUNT(*) AS n FROM settings"))[0]["n"], 0);
  t.run(flow(false));
  EXPECT_EQ(t.run(selectOn(t.host(), "SELECT value FROM settings"))[0]["value"], "2");
  // The pinned connection went back to the pool: more statements and transactions run.
  for (int i = 0; i < 6; ++i) t.run(flow(false));
}

TEST(SqlRoad, ReadsGoOnWhileATransactionIsOpenAndSeeOnlyCommittedRows) {
  TestHost t;
  t.run(executeOn(t.host(), "INSERT INTO settings (key, value) VALUES ('a', 'before')"));
  auto flow = [&]() -> Task<std::pair<Json, Json>> {
    DatabaseHandle db = co_await ui::getDb(t.host());
    Json during, after;
    co_await db.transaction([&](ui::Transaction& tx) -> Task<void> {
      co_await tx.execute("UPDATE settings SET value = 'inside' WHERE key = 'a'");
      // This read goes through db and not tx, so it runs outside the transaction. In WAL mode a
      // reader on another connection is not blocked by the open write and sees the last committed
      // state, here "before". The same read after the commit gives "inside".
      during = co_await db.select("SELECT value FROM settings WHERE key = 'a'");
    });
    after = co_await db.select("SELECT value FROM settings WHERE key = 'a'");
    co_return std::pair{during, after};
  };
  auto [during, after] = t.run(flow());
  EXPECT_EQ(during[0]["value"], "before");
  EXPECT_EQ(after[0]["value"], "inside");
}

TEST(SqlRoad, UnknownTransactionsAreRefused) {
  TestHost t;
  // Opens the database first, so that the calls below fail because of the transaction number and
  // not because nothing was loaded.
  t.run(selectOn(t.host(), "SELECT 1"));
  for (const char* key : {"plugin:sql|commit", "plugin:sql|rollback", "plugin:sql|execute"}) {
    SCOPED_TRACE(key);
    try {
      t.run(t.host().call(key, Json{{"db", "sqlite:tolvan.db"}, {"txn", 4242}, {"query", "SELECT 1"}}));
      ADD_FAILURE() << "no failure";
    } catch (const HostError& e) {
      EXPECT_THAT(e.what(), HasSubstr("no such transaction"));
    }
  }
}

// The test never calls getDb, so a database file could only come from one of these commands being
// carried out. Its absence at the end shows that they were refused before reaching any work.
TEST(SqlRoad, RefusedCommandsNeverRun) {
  TestHost t;
  for (const char* key : {"plugin:sql|close", "plugin:fs|read", "plugin:process|exit"}) {
    try {
      t.run(t.host().call(key, Json{{"db", "sqlite:tolvan.db"}}));
      ADD_FAILURE() << key;
    } catch (const HostError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Command ") + key + " not allowed by ACL");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(t.databaseFile()));
}

}  // namespace
}  // namespace tolvan
