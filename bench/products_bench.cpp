// The products screen's page reads on a generated catalogue of 100,000
// products (with their variations), through the whole road (interface loop ->
// dispatcher -> connection pool -> back, rows made ProductListItems) and,
// sample for sample, the same statement with the same values on a raw SQLite
// handle to the same file: the first page, and page 1,000 (rows 50,000 on);
// for information, the first page of a search for words of product names.
// Beside them, on the raw handle only, the page statement as it ran before
// idx_products_page (runtime_indexes.h): every sellable row found through the
// index on `type`, matched against "%%" and sorted by name.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/raw_sqlite.h"
#include "tests/support/catalogue_seed.h"
#include "tests/support/test_host.h"
#include "ui/core/catalogue.h"
#include "ui/core/db.h"
#include "ui/screens/products/products_ops.h"

namespace {

using namespace tolvan;
using bench::Clock;

constexpr int kProducts = 100'000;
constexpr double kTargetMicros = 16'000;

struct Catalogue {
  std::unique_ptr<testing::TestHost> host;
  ui::DatabaseHandle db;
  std::unique_ptr<bench::RawDatabase> raw;
  std::vector<std::string> searchWords;
};

Catalogue& catalogue() {
  static std::unique_ptr<Catalogue> made;
  if (made) return *made;
  made = std::make_unique<Catalogue>();
  Catalogue& c = *made;
  c.host = std::make_unique<testing::TestHost>();
  c.db = c.host->run(ui::getDb(c.host->host()));  // migrates and creates the runtime indexes
  const auto start = Clock::now();
  const testing::SeededCatalogue seeded = testing::seedCatalogue(c.host->databaseFile(), {kProducts, 50, 1000, 2024});
  std::fprintf(stderr, "seeded %d products (%d simple, %d variable, %d variations) in %.0f ms\n", kProducts,
               seeded.simpleProducts, seeded.variableProducts, seeded.variations,
               bench::micros(Clock::now() - start) / 1000);
  c.raw = std::make_unique<bench::RawDatabase>(c.host->databaseFile());
  c.searchWords = seeded.searchWords;
  return c;
}

struct Samples {
  std::vector<double> road, raw;
};
std::map<std::string, Samples> gSamples;

ui::Task<double> timedPage(const ui::DatabaseHandle& db, std::string search, double page, std::size_t* rows) {
  const auto start = Clock::now();
  ui::screens::ProductPage read = co_await ui::screens::listProductsPage(db, std::move(search), page);
  const auto elapsed = Clock::now() - start;
  *rows = read.items.size() + (read.hasMore ? 1 : 0);
  co_return bench::micros(elapsed);
}

// `searches` are taken in turn; an empty list reads the unfiltered page.
void runPage(benchmark::State& state, const std::string& what, double page, bool search) {
  Catalogue& c = catalogue();
  Samples& samples = gSamples[what];
  const std::vector<std::string> searches = search ? c.searchWords : std::vector<std::string>{""};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& text = searches[i++ % searches.size()];
    std::size_t roadRows = 0;
    const double us = c.host->run(timedPage(c.db, text, page, &roadRows));
    const ui::SqlStatement statement = ui::buildProductPageQuery(text, page);
    const auto start = Clock::now();
    const std::size_t rawRows = c.raw->run(statement.query, statement.values);
    samples.raw.push_back(bench::micros(Clock::now() - start));
    if (rawRows != roadRows || (!search && rawRows != 51)) state.SkipWithError("unexpected page size");
    samples.road.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
}

std::string sortedScanLabel(const std::string& what) { return what + ", sorted scan"; }

void runSortedScan(benchmark::State& state, const std::string& what, int page) {
  Catalogue& c = catalogue();
  Samples& samples = gSamples[sortedScanLabel(what)];
  const std::string query = std::string("SELECT ") + ui::PRODUCT_PAGE_COLUMNS +
                            " FROM products WHERE type IN ('simple','variation') AND (name LIKE ? OR "
                            "IFNULL(sku, '') LIKE ?) ORDER BY name LIMIT 51 OFFSET " +
                            std::to_string(page * ui::PRODUCT_PAGE_SIZE);
  for (auto _ : state) {
    const auto start = Clock::now();
    c.raw->run(query, ui::Json{"%%", "%%"});
    const double us = bench::micros(Clock::now() - start);
    samples.raw.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
}

struct Workload {
  const char* what;
  int page;
  bool search;
};
constexpr Workload kWorkloads[] = {
    {"products page: first", 0, false},
    {"products page: 1,000", 1000, false},
    {"products page: search, first", 0, true},
};

}  // namespace

int main(int argc, char** argv) {
  for (const Workload& w : kWorkloads) {
    const std::string label = w.what;
    benchmark::RegisterBenchmark(("products/" + label).c_str(), [w, label](benchmark::State& s) {
      runPage(s, label, w.page, w.search);
    })->UseManualTime()->Iterations(200);
    if (w.search) continue;
    benchmark::RegisterBenchmark(("products/" + sortedScanLabel(label)).c_str(), [w, label](benchmark::State& s) {
      runSortedScan(s, label, w.page);
    })->UseManualTime()->Iterations(10);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n");
  for (const Workload& w : kWorkloads) {
    if (auto it = gSamples.find(w.what); it != gSamples.end()) {
      bench::printComparison(it->first, it->second.road, it->second.raw, w.search ? 0 : kTargetMicros);
    }
    if (auto it = gSamples.find(sortedScanLabel(w.what)); it != gSamples.end()) {
      std::printf("%-40s %*s raw SQLite p50 %9.2f us  p95 %9.2f us\n", it->first.c_str(), 34, "|",
                  bench::percentile(it->second.raw, 50), bench::percentile(it->second.raw, 95));
    }
  }
  return 0;
}
