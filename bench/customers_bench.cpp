// The Customers tab's search on 100,000 customers beside 100,000 products: a
// cashier typing names, an e-mail, a phone number and a name nobody has, letter
// by letter, each prefix one `searchCustomers` through the whole road
// (interface loop -> dispatcher -> connection pool -> back, rows mapped to
// CustomerRow) and, sample for sample, the statements it sent, with the same
// values, on a raw SQLite handle to the same file. The target is a
// keystroke's: p95 at most 16 ms. Beside them, on the raw handle only, the
// search's statement as it was before the trigram index: one LIKE scan of
// every customer.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/raw_database.h"
#include "tests/support/catalogue_seed.h"
#include "tests/support/test_host.h"
#include "ui/core/numbers.h"
#include "ui/customers/customers.h"

namespace {

using namespace tolvan;
using bench::Clock;
using bench::RawDatabase;
using bench::RecordingSql;

constexpr int kProducts = 100'000;
constexpr int kCustomers = 100'000;
// In microseconds. It is only printed beside the measured figures: a p95 above it fails nothing.
constexpr double kTargetMicros = 16'000;

// Names and domains are plain ASCII, so lower() can work byte by byte and a prefix cut with substr
// never splits a character.
const char* const kFirstNames[] = {"Maria", "Jose", "Antonio", "Carmen", "Ana", "Manuel", "Laura", "David", "Lucia",
                                   "Javier", "Elena", "Daniel", "Paula", "Carlos", "Marta", "Miguel", "Sara", "Pablo",
                                   "Cristina", "Alejandro", "Isabel", "Francisco", "Raquel", "Sergio", "Pilar",
                                   "Jorge", "Rosa", "Alberto", "Nuria", "Fernando", "Silvia", "Luis", "Beatriz",
                                   "Rafael", "Teresa", "Andres", "Irene", "Ruben", "Eva", "Ivan"};
const char* const kLastNames[] = {"Garcia", "Rodriguez", "Gonzalez", "Fernandez", "Lopez", "Martinez", "Sanchez",
                                  "Perez", "Gomez", "Martin", "Jimenez", "Ruiz", "Hernandez", "Diaz", "Moreno",
                                  "Munoz", "Alvarez", "Romero", "Alonso", "Gutierrez", "Navarro", "Torres",
                                  "Dominguez", "Vazquez", "Ramos", "Gil", "Ramirez", "Serrano", "Blanco", "Molina",
                                  "Morales", "Suarez", "Ortega", "Delgado", "Castro", "Ortiz", "Rubio", "Marin",
                                  "Sanz", "Iglesias", "Medina", "Garrido", "Cortes", "Castillo", "Santos", "Lozano",
                                  "Guerrero", "Cano", "Prieto", "Mendez"};
const char* const kDomains[] = {"gmail.com", "hotmail.com", "yahoo.es", "outlook.com", "telefonica.net"};

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts SQLITE_ROW and SQLITE_DONE as well, so it can wrap sqlite3_step. Call it right after the
// call it checks, since sqlite3_errmsg describes the handle's latest one.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// Writes the customers as a sync run and the till leave them: mostly store
// customers with every field, some without a last name or phone (NULL), one in
// a hundred made at the till (negative id). Gives one e-mail and one phone of
// them, to type.
std::pair<std::string, std::string> seedCustomers(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database; the
  // customers table must already exist.
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
  // One transaction for all the rows; otherwise each insert would be a commit of its own.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO customers (id, first_name, last_name, email, phone, billing_json, updated_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, '2025-01-01T00:00:00.000Z')",
                           -1, &insert, nullptr),
        db);
  // The fixed seed gives the same customers on every run of a build. pick(n) gives 0 to n - 1, so
  // pick(20) == 0 holds for about one row in twenty.
  std::mt19937 rng(2024);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::pair<std::string, std::string> sample;
  for (int i = 1; i <= kCustomers; ++i) {
    const std::string first = kFirstNames[pick(std::size(kFirstNames))];
    const std::string last = kLastNames[pick(std::size(kLastNames))];
    const std::string email =
        lower(first) + "." + lower(last) + std::to_string(pick(1000)) + "@" + kDomains[pick(std::size(kDomains))];
    // The sum runs from 10,000,000 to 99,999,999, always eight digits, so a phone has nine: a draw
    // of 0 gives 610000000.
    const std::string phone = "6" + std::to_string(10'000'000 + pick(90'000'000));
    const bool noLast = pick(20) == 0, noPhone = pick(10) == 0;
    // Both forms contain i, so ids never clash: row 5 gets 5 or -1700000000005.
    const std::int64_t id = pick(100) == 0 ? -(1'700'000'000'000LL + i) : i;
    sqlite3_bind_int64(insert, 1, id);
    sqlite3_bind_text(insert, 2, first.c_str(), -1, SQLITE_TRANSIENT);
    // Bindings survive sqlite3_reset, so a missing value must be bound as NULL or the row would
    // take the previous customer's.
    if (noLast) sqlite3_bind_null(insert, 3);
    else sqlite3_bind_text(insert, 3, last.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, email.c_str(), -1, SQLITE_TRANSIENT);
    if (noPhone) sqlite3_bind_null(insert, 5);
    else sqlite3_bind_text(insert, 5, phone.c_str(), -1, SQLITE_TRANSIENT);
    // The billing text keeps the phone even where the phone column is NULL.
    const std::string billing = "{\"phone\":\"" + phone + "\",\"city\":\"Madrid\",\"postcode\":\"28001\"}";
    sqlite3_bind_text(insert, 6, billing.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
    // The middle row is the sample. If it has no phone, a fixed number stands in, so there are
    // always digits to type.
    if (i == kCustomers / 2) sample = {email, noPhone ? "612345678" : phone};
  }
  // The statement goes first: sqlite3_close refuses to close a handle that still has one open.
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
  return sample;
}

// Members are destroyed in reverse order, so the raw handle and db go before the host whose file
// they use.
struct Till {
  std::unique_ptr<testing::TestHost> host;
  ui::DatabaseHandle db;
  std::unique_ptr<RawDatabase> raw;
  std::vector<std::string> typed;  // every prefix of every text typed
};

// Built on the first call and shared afterwards. runTyping calls it before its loop, which keeps
// the seeding out of the samples.
Till& till() {
  static std::unique_ptr<Till> made;
  if (made) return *made;
  made = std::make_unique<Till>();
  Till& t = *made;
  t.host = std::make_unique<testing::TestHost>();
  t.db = t.host->run(ui::getDb(t.host->host()));  // migrates and creates the runtime indexes
  const auto start = Clock::now();
  testing::seedCatalogue(t.host->databaseFile(), {kProducts, 50, kProducts / 2, 2024});
  const auto [email, phone] = seedCustomers(t.host->databaseFile());
  std::fprintf(stderr, "seeded %d products and %d customers in %.0f ms\n", kProducts, kCustomers,
               bench::micros(Clock::now() - start) / 1000);
  t.raw = std::make_unique<RawDatabase>(t.host->databaseFile());
  // No seeded name contains "zab", so the last six prefixes of "zabaleta" find nobody, while "z"
  // and "za" still match names such as Gonzalez.
  const std::vector<std::string> texts = {"maria", "fernandez", "Ruiz", email.substr(0, 12), phone.substr(0, 6),
                                          "zabaleta"};
  t.typed.push_back("");
  for (const std::string& text : texts)
    for (std::size_t n = 1; n <= text.size(); ++n) t.typed.push_back(text.substr(0, n));
  return t;
}

// Each iteration adds one entry to all three, so entries at the same index belong to the same
// text.
struct Samples {
  std::vector<double> road, raw, scan;
} gSamples;

// A pattern that starts with % cannot use an ordinary index, so every row is tested. A NULL column
// just does not match.
constexpr const char* kScan =
    "SELECT id, first_name, last_name, email, phone FROM customers "
    "WHERE first_name LIKE ? OR last_name LIKE ? OR email LIKE ? OR phone LIKE ? "
    "ORDER BY first_name, last_name LIMIT 50";

// text is taken by value so the coroutine owns it across the suspension; db and rows must outlive
// the task. The clock stops before the rows are freed.
ui::Task<double> timedSearch(const ui::DatabaseHandle& db, std::string text, std::size_t* rows) {
  const auto start = Clock::now();
  std::vector<ui::CustomerRow> found = co_await ui::searchCustomers(db, std::move(text));
  const auto elapsed = Clock::now() - start;
  *rows = found.size();
  co_return bench::micros(elapsed);
}

// The statements one search sends, in order.
ui::Task<std::vector<ui::SqlStatement>> searchStatements(const ui::DatabaseHandle& db, std::string text) {
  // This is a second run of the search; the timed one goes without the recorder, so recording adds
  // nothing to its figure.
  RecordingSql recorder(db);
  co_await ui::searchCustomers(recorder, std::move(text));
  co_return recorder.all;
}

void runTyping(benchmark::State& state) {
  Till& t = till();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& text = t.typed[i++ % t.typed.size()];
    std::size_t roadRows = 0;
    const double us = t.host->run(timedSearch(t.db, text, &roadRows));
    state.PauseTiming();
    const std::vector<ui::SqlStatement> statements = t.host->run(searchStatements(t.db, text));
    state.ResumeTiming();
    const auto start = Clock::now();
    std::size_t rawRows = 0;
    // Each statement overwrites rawRows, so the last one's count is compared; with no statements
    // it stays 0.
    for (const ui::SqlStatement& statement : statements) rawRows = t.raw->run(statement.query, statement.values);
    gSamples.raw.push_back(bench::micros(Clock::now() - start));
    if (rawRows != roadRows) state.SkipWithError("the road and the raw handle disagree");
    // Four copies of the pattern, one for each ? in kScan. An empty text gives "%%", which matches
    // any value but NULL.
    const ui::Json scanValues(4, "%" + std::string(ui::jsTrim(text)) + "%");
    const auto scanStart = Clock::now();
    const std::size_t scanRows = t.raw->run(kScan, scanValues);
    gSamples.scan.push_back(bench::micros(Clock::now() - scanStart));
    // Only counts are compared, and the scan stops at 50: for a common prefix, equality just means
    // that both gave 50 rows.
    if (scanRows != rawRows) state.SkipWithError("the full scan finds another number of rows");
    gSamples.road.push_back(us);
    // The library wants seconds: 2,500 us becomes 0.0025. It gets the road's time only; raw and
    // scan are reported by main.
    state.SetIterationTime(us / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // There are 45 texts, the empty one included, so 600 iterations type each of them 13 or 14
  // times.
  benchmark::RegisterBenchmark("customers/search-typing/100000", runTyping)->UseManualTime()->Iterations(600);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  // If a filter leaves the benchmark out, the samples are empty and percentile gives 0, so these
  // lines print zeros.
  bench::printComparison("100000 customers: search per keystroke", gSamples.road, gSamples.raw, kTargetMicros);
  std::printf("%-40s %*s raw SQLite p50 %9.2f us  p95 %9.2f us\n", "100000 customers: search as a full scan", 34, "|",
              bench::percentile(gSamples.scan, 50), bench::percentile(gSamples.scan, 95));
  return 0;
}
