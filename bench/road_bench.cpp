// One select of a settings row, through the whole road (interface loop ->
// dispatcher -> connection pool -> back) and on a raw SQLite handle, in the same
// run on the same file. The road's cost is the difference of the medians.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "tests/support/test_host.h"
#include "ui/core/db.h"
#include "ui/core/settings.h"

namespace {

using namespace tolvan;
using bench::Clock;

std::vector<double> gRoad, gRaw;

ui::SettingsPatch defaultsPatch() {
  ui::SettingsPatch patch;
  for (const auto& [k, v] : ui::DEFAULT_SETTINGS.entries()) patch.emplace_back(k, v);
  return patch;
}

testing::TestHost& sharedHost() {
  static testing::TestHost host;
  static bool seeded = [] {
    host.run(ui::saveSettings(host.host(), defaultsPatch()));
    return true;
  }();
  (void)seeded;
  return host;
}

constexpr const char* kQuery = "SELECT value FROM settings WHERE key = ?";

void BM_SelectThroughTheRoad(benchmark::State& state) {
  auto& t = sharedHost();
  ui::DatabaseHandle db = t.run(ui::getDb(t.host()));
  for (auto _ : state) {
    // Timed inside the interface loop, so only the road itself is measured.
    double us = t.run([&]() -> ui::Task<double> {
      ui::Json values = ui::Json::array();
      values.push_back("currency");
      auto start = Clock::now();
      ui::Json rows = co_await db.select(kQuery, std::move(values));
      auto elapsed = Clock::now() - start;
      if (rows.size() != 1) throw std::runtime_error("row missing");
      co_return bench::micros(elapsed);
    }());
    gRoad.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
}
BENCHMARK(BM_SelectThroughTheRoad)->UseManualTime()->Iterations(20000);

void BM_SelectOnRawSqlite(benchmark::State& state) {
  auto& t = sharedHost();
  sqlite3* db = nullptr;
  sqlite3_open_v2(t.databaseFile().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v3(db, kQuery, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  for (auto _ : state) {
    auto start = Clock::now();
    sqlite3_bind_text(stmt, 1, "currency", -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("row missing");
    benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
    sqlite3_reset(stmt);
    auto elapsed = Clock::now() - start;
    gRaw.push_back(bench::micros(elapsed));
    state.SetIterationTime(bench::micros(elapsed) / 1e6);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_SelectOnRawSqlite)->UseManualTime()->Iterations(20000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::printComparison("select of one settings row", gRoad, gRaw, 30.0);
  return 0;
}
