// The sync tab's counts (orders pending and failed, customers and categories
// made at the till) on a till with 100,000 products, 100,000 customers and
// 10,000 orders waiting to be sent besides a synced order history: the three
// queries through the whole road (interface loop -> dispatcher -> connection
// pool -> back) and, sample for sample, the same three statements on a raw
// SQLite handle to the same file.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "tests/support/catalogue_seed.h"
#include "tests/support/test_host.h"
#include "ui/core/db.h"
#include "ui/screens/sync/sync_counts.h"

namespace {

using namespace tolvan;
using bench::Clock;

constexpr int kProducts = 100'000;
constexpr int kCustomers = 100'000;
constexpr int kCustomersMadeHere = 40;
constexpr int kPendingOrders = 10'000;
constexpr int kFailedOrders = 25;
constexpr double kTargetMicros = 16'000;

// SQLite allocates the error text, so it is copied into a string before sqlite3_free, and the copy
// goes into the exception.
void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

// Customers (the last ones made at the till, with negative ids) and the orders
// waiting to be sent, written straight into the file.
void seedWaiting(sqlite3* db) {
  // One transaction holds all 110,025 inserts. Without it each insert would commit by itself, and
  // the caller has set synchronous = FULL on this connection.
  exec(db, "BEGIN");
  sqlite3_stmt* customer = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO customers (id, first_name, last_name, email) VALUES (?, ?, ?, ?)", -1, &customer,
                     nullptr);
  for (int i = 1; i <= kCustomers; ++i) {
    // Ids 1 to 99,960 are kept as they are and the last 40 turn negative: i = 99,961 gives -1 and
    // i = 100,000 gives -40.
    const int id = i <= kCustomers - kCustomersMadeHere ? i : -(i - (kCustomers - kCustomersMadeHere));
    const std::string n = std::to_string(i);
    sqlite3_bind_int(customer, 1, id);
    // SQLITE_TRANSIENT makes SQLite copy the text at once, since the temporary string is gone by
    // the time sqlite3_step runs.
    sqlite3_bind_text(customer, 2, ("First" + n).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(customer, 3, ("Last" + n).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(customer, 4, ("c" + n + "@example.com").c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(customer) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(customer);
  }
  sqlite3_finalize(customer);
  sqlite3_stmt* order = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO orders (id, total, sync_status, created_at) VALUES (?, 10, ?, ?)", -1, &order,
                     nullptr);
  for (int i = 0; i < kPendingOrders + kFailedOrders; ++i) {
    sqlite3_bind_text(order, 1, ("waiting-" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
    // Rows 0 to 9,999 are pending and rows 10,000 to 10,024 are errors. The texts here are
    // literals, so SQLite may keep the pointer.
    sqlite3_bind_text(order, 2, i < kPendingOrders ? "pending" : "error", -1, SQLITE_STATIC);
    sqlite3_bind_text(order, 3, "2026-01-01T10:00:00.000Z", -1, SQLITE_STATIC);
    if (sqlite3_step(order) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(order);
  }
  sqlite3_finalize(order);
  exec(db, "COMMIT");
}

// `raw` is a second connection to the host's own database file. Members are destroyed in reverse
// order, so `db` goes before the host it came from.
struct Till {
  std::unique_ptr<testing::TestHost> host;
  ui::DatabaseHandle db;
  sqlite3* raw = nullptr;
  std::vector<sqlite3_stmt*> statements;  // the counts' statements, in order
};

// Built on the first call and handed out again on later ones; the benchmark calls it ahead of its
// loop, so seeding is never part of a sample.
Till& till() {
  static std::unique_ptr<Till> made;
  if (made) return *made;
  made = std::make_unique<Till>();
  Till& t = *made;
  t.host = std::make_unique<testing::TestHost>();
  // This comes before the seeding: seedWaiting creates no tables, so customers and orders must
  // already be in the file when it runs.
  t.db = t.host->run(ui::getDb(t.host->host()));
  const auto start = Clock::now();
  const testing::SeededCatalogue seeded =
      testing::seedCatalogue(t.host->databaseFile(), {kProducts, 50, kProducts / 2, 2024});
  if (sqlite3_open_v2(t.host->databaseFile().c_str(), &t.raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open the database");
  }
  // Both settings belong to this connection alone, and foreign_keys has no effect inside a
  // transaction, so this must precede seedWaiting's BEGIN.
  exec(t.raw, "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL");
  seedWaiting(t.raw);
  std::fprintf(stderr, "seeded %d products, %d synced orders, %d customers, %d waiting orders in %.0f ms\n", kProducts,
               seeded.orders, kCustomers, kPendingOrders + kFailedOrders, bench::micros(Clock::now() - start) / 1000);
  for (const char* sql : {ui::screens::kOrderStatusCountsSql, ui::screens::kCustomersWaitingSql,
                          ui::screens::kCategoriesWaitingSql}) {
    sqlite3_stmt* stmt = nullptr;
    // Prepared once and kept, so the raw samples time stepping and reading, not parsing the SQL.
    if (sqlite3_prepare_v3(t.raw, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(t.raw));
    }
    t.statements.push_back(stmt);
  }
  return t;
}

// The three statements on the raw handle, every column of every row read.
std::int64_t rawCounts(Till& t) {
  std::int64_t sum = 0;
  for (sqlite3_stmt* stmt : t.statements) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The number is taken from the last column. With two columns last is 1 and the leading text
      // is read too; with one column last is 0 and only the number is read.
      const int last = sqlite3_column_count(stmt) - 1;
      if (last > 0) benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
      sum += sqlite3_column_int64(stmt, last);
    }
    sqlite3_reset(stmt);
  }
  return sum;
}

// The clock stops inside the coroutine, so the way back out of run() is not in the sample. `out`
// must stay alive until the task has finished.
ui::Task<double> timedCounts(const ui::DatabaseHandle& db, ui::screens::SyncCounts* out) {
  const auto start = Clock::now();
  *out = co_await ui::screens::readSyncCounts(db);
  co_return bench::micros(Clock::now() - start);
}

std::vector<double> gRoad, gRaw;

void BM_SyncCounts(benchmark::State& state) {
  Till& t = till();
  // seedWaiting writes no categories, so the 2 rests on what the earlier set-up put in the file.
  const ui::screens::SyncCounts expected{kPendingOrders, kFailedOrders, kCustomersMadeHere, 2};
  for (auto _ : state) {
    ui::screens::SyncCounts counts;
    const double us = t.host->run(timedCounts(t.db, &counts));
    if (!(counts == expected)) state.SkipWithError("unexpected counts");
    const auto start = Clock::now();
    const std::int64_t rawSum = rawCounts(t);
    gRaw.push_back(bench::micros(Clock::now() - start));
    // 10,000 + 25 + 40 + 2 = 10,067. The sum is checked after the raw sample is stored, outside
    // both timed stretches.
    if (rawSum != kPendingOrders + kFailedOrders + kCustomersMadeHere + 2) state.SkipWithError("raw counts differ");
    gRoad.push_back(us);
    // The library expects seconds and the sample is in microseconds: 16,000 becomes 0.016.
    state.SetIterationTime(us / 1e6);
  }
}
BENCHMARK(BM_SyncCounts)->UseManualTime()->Iterations(500);

}  // namespace

// The comparison comes after the run because BM_SyncCounts fills both sample vectors while it
// runs.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  bench::printComparison("sync counts (10,000 waiting orders)", gRoad, gRaw, kTargetMicros);
  return 0;
}
