// The sale screen's catalogue reads on generated catalogues of 10,000 and
// 100,000 products (with variations, categories and an order history), through
// the whole road (interface loop -> dispatcher -> connection pool -> back, rows
// mapped to GridProduct) and, sample for sample, the same statement with the
// same values on a raw SQLite handle to the same file.
//
// - grid: a cashier typing words letter by letter (each prefix one grid query
//   with the search set and matchSku on, as the sale screen asks), the
//   unfiltered grid with its best-sellers order, and category filters; beside
//   the unfiltered grid, its statement as it was when it summed the whole order
//   history on every call (raw handle only);
// - code lookup: existing SKUs, existing barcodes and codes that do not exist.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "bench/bench_util.h"
#include "bench/raw_database.h"
#include "tests/support/catalogue_seed.h"
#include "tests/support/test_host.h"
#include "ui/core/catalogue.h"
#include "ui/core/db.h"

namespace {

using namespace tolvan;
using bench::Clock;
using bench::RawDatabase;
using bench::RecordingSql;

struct Catalogue {
  int size = 0;
  std::unique_ptr<testing::TestHost> host;
  ui::DatabaseHandle db;
  std::unique_ptr<RawDatabase> raw;
  testing::SeededCatalogue seeded;
};

Catalogue& catalogue(int products) {
  static std::map<int, std::unique_ptr<Catalogue>> made;
  auto& slot = made[products];
  if (slot) return *slot;
  slot = std::make_unique<Catalogue>();
  Catalogue& c = *slot;
  c.size = products;
  c.host = std::make_unique<testing::TestHost>();
  c.db = c.host->run(ui::getDb(c.host->host()));  // migrates and creates the runtime indexes
  const auto start = Clock::now();
  c.seeded = testing::seedCatalogue(c.host->databaseFile(), {products, 50, products / 2, 2024});
  std::fprintf(stderr, "seeded %d products (%d simple, %d variable, %d variations), %d orders in %.0f ms\n",
               products, c.seeded.simpleProducts, c.seeded.variableProducts, c.seeded.variations, c.seeded.orders,
               bench::micros(Clock::now() - start) / 1000);
  c.raw = std::make_unique<RawDatabase>(c.host->databaseFile());
  return c;
}

// Samples per workload: road and raw, in microseconds.
struct Samples {
  std::vector<double> road, raw;
};
std::map<std::string, Samples> gSamples;

std::string label(int products, const char* what) { return std::to_string(products) + " " + what; }

// The words typed letter by letter: every prefix is one grid query.
std::vector<ui::GridFilter> typingFilters(const Catalogue& c) {
  std::vector<ui::GridFilter> filters;
  const auto& words = c.seeded.searchWords;
  for (std::size_t w = 0; w < words.size(); w += std::max<std::size_t>(1, words.size() / 12)) {
    for (std::size_t n = 1; n <= words[w].size(); ++n) {
      ui::GridFilter f;
      f.search = words[w].substr(0, n);
      f.matchSku = true;
      filters.push_back(f);
    }
  }
  return filters;
}

std::vector<ui::GridFilter> categoryFilters(const Catalogue& c) {
  std::vector<ui::GridFilter> filters;
  for (std::int64_t id : c.seeded.categoryIds) {
    ui::GridFilter f;
    f.categoryId = id;
    filters.push_back(f);
  }
  return filters;
}

ui::Task<double> timedGrid(const ui::DatabaseHandle& db, ui::GridFilter filter, std::size_t* rows) {
  const auto start = Clock::now();
  std::vector<ui::GridProduct> products = co_await ui::listGridProducts(db, std::move(filter));
  const auto elapsed = Clock::now() - start;
  *rows = products.size();
  co_return bench::micros(elapsed);
}

ui::Task<std::vector<ui::SqlStatement>> gridStatements(const ui::DatabaseHandle& db, ui::GridFilter filter) {
  RecordingSql recorder(db);
  co_await ui::listGridProducts(recorder, std::move(filter));
  co_return recorder.all;
}

void runGrid(benchmark::State& state, int products, const char* what,
             std::vector<ui::GridFilter> (*make)(const Catalogue&)) {
  Catalogue& c = catalogue(products);
  std::vector<ui::GridFilter> filters = make(c);
  Samples& samples = gSamples[label(products, what)];
  std::size_t i = 0;
  for (auto _ : state) {
    const ui::GridFilter& filter = filters[i++ % filters.size()];
    std::size_t roadRows = 0;
    const double us = c.host->run(timedGrid(c.db, filter, &roadRows));
    state.PauseTiming();
    const std::vector<ui::SqlStatement> statements = c.host->run(gridStatements(c.db, filter));
    state.ResumeTiming();
    // The same statements (the probe, when there is one, and the grid's), the
    // grid's last: its rows are the ones to compare.
    std::size_t rawRows = 0;
    const auto start = Clock::now();
    for (const ui::SqlStatement& statement : statements) rawRows = c.raw->run(statement.query, statement.values);
    samples.raw.push_back(bench::micros(Clock::now() - start));
    if (rawRows != roadRows) state.SkipWithError("the road and the raw handle disagree");
    samples.road.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
}

// The best-sellers statement as it stood before the units sold were kept in a
// table: the whole order history summed on every call. Run on the raw handle
// only, as the figure the kept table is measured against.
constexpr const char* kSummedBestSellers =
    "SELECT DISTINCT p.id, p.type, p.name, p.sku, p.barcode, p.price, p.stock_quantity, p.image_url, p.tax_rate, "
    "top.sold AS sold FROM (SELECT p.id AS id, IFNULL(sales.sold, 0) AS sold FROM products p LEFT JOIN ("
    "SELECT CAST(COALESCE(soldProduct.parent_id, line.product_id) AS INTEGER) AS grid_row_id, SUM(line.qty) AS sold "
    "FROM order_items AS line JOIN products AS soldProduct ON soldProduct.id = line.product_id "
    "WHERE line.product_id > 0 GROUP BY grid_row_id) AS sales ON sales.grid_row_id = p.id "
    "WHERE +p.type IN ('simple','variable') ORDER BY sold DESC, p.name LIMIT 300) AS top "
    "JOIN products p ON p.id = top.id ORDER BY sold DESC, p.name LIMIT 300";
constexpr const char* kSummedLabel = "grid: unfiltered, summed per call";
constexpr const char* kPlainTypingLabel = "grid: typing, every row read";
constexpr const char* kPlainCategoryLabel = "grid: category, every row read";

void runSummedGrid(benchmark::State& state, int products) {
  Catalogue& c = catalogue(products);
  Samples& samples = gSamples[label(products, kSummedLabel)];
  for (auto _ : state) {
    const auto start = Clock::now();
    c.raw->run(kSummedBestSellers, ui::Json::array());
    const double us = bench::micros(Clock::now() - start);
    samples.raw.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
}

// The grid's filtered statement as it stood before the search and category
// indexes: every row read, the category through json_each, the text through
// LIKE. Raw handle only, as the figure the indexes are measured against.
ui::SqlStatement plainGridStatement(const ui::GridFilter& f) {
  ui::SqlStatement st;
  std::string where = "+p.type IN ('simple','variable')";
  if (f.categoryId) {
    where += " AND je.value = ?";
    st.values.push_back(*f.categoryId);
  }
  if (f.search) {
    where += " AND (p.name LIKE ? OR p.sku LIKE ?)";
    st.values.push_back("%" + *f.search + "%");
    st.values.push_back("%" + *f.search + "%");
  }
  st.query = std::string("SELECT DISTINCT ") + ui::GRID_PRODUCT_COLUMNS + " FROM products p" +
             (f.categoryId ? ", json_each(p.category_ids) je" : "") + " WHERE " + where + " ORDER BY p.name LIMIT 300";
  return st;
}

void runPlainGrid(benchmark::State& state, int products, const char* what,
                  std::vector<ui::GridFilter> (*make)(const Catalogue&)) {
  Catalogue& c = catalogue(products);
  std::vector<ui::GridFilter> filters = make(c);
  Samples& samples = gSamples[label(products, what)];
  std::size_t i = 0;
  for (auto _ : state) {
    const ui::SqlStatement statement = plainGridStatement(filters[i++ % filters.size()]);
    const auto start = Clock::now();
    c.raw->run(statement.query, statement.values);
    const double us = bench::micros(Clock::now() - start);
    samples.raw.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
}

std::vector<std::string> missingCodes() {
  std::vector<std::string> codes;
  for (int i = 0; i < 200; ++i) codes.push_back("NO-SUCH-" + std::to_string(i));
  return codes;
}

ui::Task<double> timedLookup(const ui::DatabaseHandle& db, std::string code, bool* found) {
  const auto start = Clock::now();
  std::optional<ui::GridProduct> product = co_await ui::findProductByCode(db, std::move(code));
  const auto elapsed = Clock::now() - start;
  *found = product.has_value();
  co_return bench::micros(elapsed);
}

ui::Task<ui::SqlStatement> lookupStatement(const ui::DatabaseHandle& db, std::string code) {
  RecordingSql recorder(db);
  co_await ui::findProductByCode(recorder, std::move(code));
  co_return recorder.last;
}

void runLookup(benchmark::State& state, int products, const char* what, bool expectFound) {
  Catalogue& c = catalogue(products);
  const std::string kind = what;
  const std::vector<std::string> codes = kind == "sku"       ? c.seeded.skus
                                         : kind == "barcode" ? c.seeded.barcodes
                                                             : missingCodes();
  Samples& samples = gSamples[label(products, (std::string("code lookup: ") + what).c_str())];
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& code = codes[i++ % codes.size()];
    bool found = false;
    const double us = c.host->run(timedLookup(c.db, code, &found));
    if (found != expectFound) state.SkipWithError("unexpected lookup result");
    state.PauseTiming();
    const ui::SqlStatement statement = c.host->run(lookupStatement(c.db, code));
    state.ResumeTiming();
    const auto start = Clock::now();
    c.raw->run(statement.query, statement.values);
    samples.raw.push_back(bench::micros(Clock::now() - start));
    samples.road.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
}

constexpr int kSizes[] = {10'000, 100'000};

void registerAll() {
  for (int n : kSizes) {
    const std::string p = std::to_string(n);
    benchmark::RegisterBenchmark(("grid/typing/" + p).c_str(),
                                 [n](benchmark::State& s) { runGrid(s, n, "grid: typing", typingFilters); })
        ->UseManualTime()
        ->Iterations(400);
    benchmark::RegisterBenchmark(("grid/unfiltered/" + p).c_str(), [n](benchmark::State& s) {
      runGrid(s, n, "grid: unfiltered", [](const Catalogue&) { return std::vector<ui::GridFilter>(1); });
    })->UseManualTime()->Iterations(100);
    benchmark::RegisterBenchmark(("grid/unfiltered-summed/" + p).c_str(),
                                 [n](benchmark::State& s) { runSummedGrid(s, n); })
        ->UseManualTime()
        ->Iterations(20);
    benchmark::RegisterBenchmark(("grid/category/" + p).c_str(),
                                 [n](benchmark::State& s) { runGrid(s, n, "grid: category", categoryFilters); })
        ->UseManualTime()
        ->Iterations(200);
    benchmark::RegisterBenchmark(("grid/typing-plain/" + p).c_str(), [n](benchmark::State& s) {
      runPlainGrid(s, n, kPlainTypingLabel, typingFilters);
    })->UseManualTime()->Iterations(400);
    benchmark::RegisterBenchmark(("grid/category-plain/" + p).c_str(), [n](benchmark::State& s) {
      runPlainGrid(s, n, kPlainCategoryLabel, categoryFilters);
    })->UseManualTime()->Iterations(200);
    benchmark::RegisterBenchmark(("lookup/sku/" + p).c_str(),
                                 [n](benchmark::State& s) { runLookup(s, n, "sku", true); })
        ->UseManualTime()
        ->Iterations(2000);
    benchmark::RegisterBenchmark(("lookup/barcode/" + p).c_str(),
                                 [n](benchmark::State& s) { runLookup(s, n, "barcode", true); })
        ->UseManualTime()
        ->Iterations(2000);
    benchmark::RegisterBenchmark(("lookup/missing/" + p).c_str(),
                                 [n](benchmark::State& s) { runLookup(s, n, "missing", false); })
        ->UseManualTime()
        ->Iterations(2000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n");
  for (int n : kSizes) {
    // A search or a filter answered within one frame at any size.
    const double gridTarget = 16'000;
    Samples allGrid;
    for (const char* what : {"grid: typing", "grid: unfiltered", "grid: category"}) {
      auto it = gSamples.find(label(n, what));
      if (it == gSamples.end()) continue;
      bench::printComparison(it->first, it->second.road, it->second.raw, gridTarget);
      allGrid.road.insert(allGrid.road.end(), it->second.road.begin(), it->second.road.end());
      allGrid.raw.insert(allGrid.raw.end(), it->second.raw.begin(), it->second.raw.end());
    }
    if (!allGrid.road.empty()) bench::printComparison(label(n, "grid: all"), allGrid.road, allGrid.raw, gridTarget);
    for (const char* rawOnly : {kSummedLabel, kPlainTypingLabel, kPlainCategoryLabel}) {
      auto it = gSamples.find(label(n, rawOnly));
      if (it == gSamples.end()) continue;
      std::printf("%-40s %*s raw SQLite p50 %9.2f us  p95 %9.2f us\n", it->first.c_str(), 34, "|",
                  bench::percentile(it->second.raw, 50), bench::percentile(it->second.raw, 95));
    }
    for (const char* what : {"code lookup: sku", "code lookup: barcode", "code lookup: missing"}) {
      auto it = gSamples.find(label(n, what));
      if (it == gSamples.end()) continue;
      bench::printComparison(it->first, it->second.road, it->second.raw, n >= 100'000 ? 500 : 0);
    }
  }
  return 0;
}
