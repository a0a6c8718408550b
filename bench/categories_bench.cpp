// The Categories tab's list with its product counts, on 500 categories and
// 100,000 products (with their variations and an order history) beside 100,000
// customers: the list as the tab opens (empty search) and as a category name is
// typed letter by letter, each one `listCategories` through the whole road
// (interface loop -> dispatcher -> connection pool -> back, rows mapped to
// CategoryRow) and, sample for sample, the statement it sent, with the same
// values, on a raw SQLite handle to the same file. The target is p95 at most
// 50 ms. Beside them, on the raw handle only, the list's statement as it was
// before the counts were kept: every product's id list read and grouped per
// category on every call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/raw_database.h"
#include "tests/support/catalogue_seed.h"
#include "tests/support/test_host.h"
#include "ui/core/numbers.h"
#include "ui/screens/categories/categories_ops.h"

namespace {

using namespace tolvan;
using bench::Clock;
using bench::RawDatabase;
using bench::RecordingSql;

constexpr int kProducts = 100'000;
constexpr int kCategories = 500;
constexpr int kCustomers = 100'000;
constexpr double kTargetMicros = 50'000;

// Customers as a sync run leaves them; only their number matters here.
constexpr const char* kSeedCustomers =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
    "INSERT INTO customers (id, first_name, last_name, email, phone, billing_json, updated_at) "
    "SELECT i, 'Nombre' || (i % 997), 'Apellido' || (i % 1009), 'cliente' || i || '@correo.es', "
    "'6' || (10000000 + i), '{}', '2025-01-01T00:00:00.000Z' FROM n";

struct Till {
  std::unique_ptr<testing::TestHost> host;
  ui::DatabaseHandle db;
  std::unique_ptr<RawDatabase> raw;
  std::vector<std::string> typed;  // the empty search, then every prefix of every text typed
};

Till& till() {
  static std::unique_ptr<Till> made;
  if (made) return *made;
  made = std::make_unique<Till>();
  Till& t = *made;
  t.host = std::make_unique<testing::TestHost>();
  t.db = t.host->run(ui::getDb(t.host->host()));  // migrates and creates the runtime indexes
  const auto start = Clock::now();
  const testing::SeededCatalogue seeded =
      testing::seedCatalogue(t.host->databaseFile(), {kProducts, kCategories, kProducts / 2, 2024});
  t.raw = std::make_unique<RawDatabase>(t.host->databaseFile());
  t.raw->run(kSeedCustomers, ui::Json::array());
  std::fprintf(stderr, "seeded %d products (%d simple, %d variable, %d variations), %d categories, %d customers in %.0f ms\n",
               kProducts, seeded.simpleProducts, seeded.variableProducts, seeded.variations, kCategories, kCustomers,
               bench::micros(Clock::now() - start) / 1000);
  t.typed.push_back("");
  for (const std::string text : {"Bebidas", "ropa 2", "ecol", "zz"}) {
    for (std::size_t n = 1; n <= text.size(); ++n) t.typed.push_back(text.substr(0, n));
  }
  return t;
}

struct Samples {
  std::vector<double> road, raw, grouped;
};
Samples gOpen, gTyping;

// The list's statement before the counts were kept.
constexpr const char* kGroupedEveryCall =
    "WITH counted AS ("
    " SELECT c.id AS id, COUNT(*) AS n FROM products p, json_each(p.category_ids) j, categories c"
    " WHERE p.type IN ('simple', 'variable') AND c.id = j.value GROUP BY c.id) "
    "SELECT c.id AS id, c.name AS name, COALESCE(c.slug, '') AS slug, COALESCE(c.description, '') AS description,"
    " COALESCE(counted.n, 0) AS productCount "
    "FROM categories c LEFT JOIN counted ON counted.id = c.id WHERE c.name LIKE ? ORDER BY c.name";

ui::Task<double> timedList(const ui::DatabaseHandle& db, std::string text, std::size_t* rows) {
  const auto start = Clock::now();
  std::vector<ui::screens::CategoryRow> found = co_await ui::screens::listCategories(db, std::move(text));
  const auto elapsed = Clock::now() - start;
  *rows = found.size();
  co_return bench::micros(elapsed);
}

ui::Task<std::vector<ui::SqlStatement>> listStatements(const ui::DatabaseHandle& db, std::string text) {
  RecordingSql recorder(db);
  co_await ui::screens::listCategories(recorder, std::move(text));
  co_return recorder.all;
}

void runList(benchmark::State& state, bool typing) {
  Till& t = till();
  Samples& samples = typing ? gTyping : gOpen;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& text = typing ? t.typed[1 + i++ % (t.typed.size() - 1)] : t.typed[0];
    std::size_t roadRows = 0;
    const double us = t.host->run(timedList(t.db, text, &roadRows));
    state.PauseTiming();
    const std::vector<ui::SqlStatement> statements = t.host->run(listStatements(t.db, text));
    state.ResumeTiming();
    std::size_t rawRows = 0;
    const auto start = Clock::now();
    for (const ui::SqlStatement& statement : statements) rawRows = t.raw->run(statement.query, statement.values);
    samples.raw.push_back(bench::micros(Clock::now() - start));
    if (rawRows != roadRows) state.SkipWithError("the road and the raw handle disagree");
    samples.road.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
}

void runGrouped(benchmark::State& state) {
  Till& t = till();
  for (auto _ : state) {
    const ui::Json values = ui::Json::array({"%%"});
    const auto start = Clock::now();
    t.raw->run(kGroupedEveryCall, values);
    const double us = bench::micros(Clock::now() - start);
    gOpen.grouped.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("categories/list/100000", [](benchmark::State& s) { runList(s, false); })
      ->UseManualTime()
      ->Iterations(200);
  benchmark::RegisterBenchmark("categories/search-typing/100000", [](benchmark::State& s) { runList(s, true); })
      ->UseManualTime()
      ->Iterations(200);
  benchmark::RegisterBenchmark("categories/list-grouped-every-call/100000", runGrouped)
      ->UseManualTime()
      ->Iterations(10);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  const std::string size = std::to_string(kCategories) + " categories, " + std::to_string(kProducts) + " products";
  if (!gOpen.road.empty()) bench::printComparison(size + ": list", gOpen.road, gOpen.raw, kTargetMicros);
  if (!gTyping.road.empty()) bench::printComparison(size + ": search", gTyping.road, gTyping.raw, kTargetMicros);
  if (!gOpen.grouped.empty()) {
    std::printf("%-40s %*s raw SQLite p50 %9.2f us  p95 %9.2f us\n", (size + ": list, every id list read").c_str(), 34,
                "|", bench::percentile(gOpen.grouped, 50), bench::percentile(gOpen.grouped, 95));
  }
  return 0;
}
