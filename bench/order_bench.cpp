// createOrder of a 5-line sale with loyalty kept by the till, on a real file with
// synchronous=FULL, over generated catalogues. Beside it, in the same run, the
// very statements each recording sent are replayed on a raw SQLite handle in one
// transaction, on a copy of the file taken before the run; and a one-row commit
// on that copy, the floor that synchronous=FULL puts under any recording.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "tests/support/catalogue_seed.h"
#include "tests/support/sale_fixture.h"
#include "tests/support/test_host.h"
#include "ui/core/db.h"
#include "ui/core/json_text.h"
#include "ui/sale/orders.h"

namespace {

using namespace tolvan;
using bench::Clock;

// Forwards every call and keeps the SQL statements it carried.
class RecordingHost : public ui::Host {
 public:
  explicit RecordingHost(ui::Host& inner) : inner_(inner) { heldDatabase = inner.heldDatabase; }
  ui::Task<ui::Json> call(std::string key, ui::Json args) override {
    if (key == "plugin:sql|select" || key == "plugin:sql|execute") statements.push_back(args);
    co_return co_await inner_.call(std::move(key), std::move(args));
  }
  ui::Task<ui::Bytes> callForBytes(std::string key, ui::Json args) override {
    co_return co_await inner_.callForBytes(std::move(key), std::move(args));
  }
  ui::Task<ui::Json> callWithBytes(std::string key, ui::Bytes body, ui::Headers headers) override {
    co_return co_await inner_.callWithBytes(std::move(key), std::move(body), std::move(headers));
  }
  std::vector<ui::Json> statements;

 private:
  ui::Host& inner_;
};

void bindJson(sqlite3_stmt* stmt, int index, const ui::Json& v) {
  if (v.is_null()) {
    sqlite3_bind_null(stmt, index);
  } else if (v.is_number()) {
    sqlite3_bind_double(stmt, index, v.get<double>());
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  } else {
    std::string s = ui::toJsonText(v);
    sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
}

void replay(sqlite3* db, const std::vector<ui::Json>& statements) {
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  for (const ui::Json& s : statements) {
    sqlite3_stmt* stmt = nullptr;
    const std::string& q = s["query"].get_ref<const std::string&>();
    sqlite3_prepare_v3(db, q.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    int i = 1;
    for (const ui::Json& v : s["values"]) bindJson(stmt, i++, v);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void runOrders(int products) {
  testing::TestHost t;
  t.run(ui::getDb(t.host()));
  testing::seedCatalogue(t.databaseFile(), {products, 50, products / 2, 7});
  t.run(testing::seedSaleFixture(t.host()));
  t.run(testing::execSql(t.host(), "INSERT INTO settings (key, value) VALUES ('loyalty_source', 'local'), "
                                   "('loyalty_earn_ratio', '1')"));
  t.run(testing::execSql(t.host(), "INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) "
                                   "VALUES (7, 100000, 100000, 'earned', '2020-01-01T00:00:00.000Z')"));
  const auto copy = t.appData() / "reference.db";
  t.run(testing::execSql(t.host(), "VACUUM INTO '" + copy.string() + "'"));

  RecordingHost recorder(t.host());
  std::vector<double> ours, raw;
  std::vector<std::vector<ui::Json>> sent;
  for (int i = 0; i < 300; ++i) {
    recorder.statements.clear();
    ui::SaleInput sale = testing::fixtureSale(5, "split", 7, 20);
    auto start = Clock::now();
    t.run(ui::createOrder(recorder, sale));
    ours.push_back(bench::micros(Clock::now() - start));
    sent.push_back(recorder.statements);
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON", nullptr, nullptr,
               nullptr);
  for (const auto& statements : sent) {
    auto start = Clock::now();
    replay(db, statements);
    raw.push_back(bench::micros(Clock::now() - start));
  }
  // What the disk alone costs: a transaction of one small write, committed with
  // synchronous=FULL on the same file. No recording can take less.
  // (A row that really changes: SQLite writes nothing for an update to the same value.)
  std::vector<double> commits;
  sqlite3_exec(db, "CREATE TABLE bench_floor (n INTEGER)", nullptr, nullptr, nullptr);
  for (int i = 0; i < 300; ++i) {
    auto start = Clock::now();
    sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO bench_floor (n) VALUES (1); COMMIT", nullptr, nullptr, nullptr);
    commits.push_back(bench::micros(Clock::now() - start));
  }
  sqlite3_close(db);
  bench::printComparison("createOrder, 5 lines, " + std::to_string(products) + " products", ours, raw, 5000);
  std::printf("%-40s p50 %9.2f us  p95 %9.2f us\n", "  one-row commit alone (the disk's floor)",
              bench::percentile(commits, 50), bench::percentile(commits, 95));
}

void BM_CreateOrder(benchmark::State& state) {
  for (auto _ : state) runOrders(static_cast<int>(state.range(0)));
}
BENCHMARK(BM_CreateOrder)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
