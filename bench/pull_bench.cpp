// A full catalogue pull of 10,000 products (a third of them variable, with 3
// variations each: 9,999 variations) from the fake store over TLS on loopback,
// at 100 items per page, through the whole road: interface loop -> dispatcher
// -> HTTP group (libcurl) and SQL group -> back.
//
// Printed beside the figures, measured in the same run:
// - where the pull's wall time goes: every host call the pull makes is timed
//   from the moment it is issued until the pull resumes with its answer. A
//   group counts while at least one of its calls is outstanding ("http" is
//   waiting on the store's socket, the fake store's own work included; "fs"
//   and "path" the image-cache checks, a few at a time; "sql" the database
//   road), and the wall time during which no call at all is outstanding is
//   our own code: parsing the answers and turning pages into rows (off the
//   interface loop, on the threads kept for that) and what stays on the loop
//   (building statements, scheduling). The process CPU time is printed too,
//   but the fake store and the host's threads run in this process, so it is an
//   upper bound only.
// - `findProductByCode` while the pull runs against the same lookups on an
//   idle till (p95 of each; target: busy <= 2x idle), the busy lookups split
//   by what the pull was waiting on when they started, and how late the
//   interface loop serves a 1 ms timer meanwhile.
//
// The image cache is warm for the pull (every file already present, as after
// the first sync of a till), so the pull checks each image but downloads none;
// the download of images is measured on its own afterwards, on a cold subset.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/bench_util.h"
#include "tests/support/fake_store.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_host.h"
#include "tests/support/tls_test_server.h"
#include "ui/core/catalogue.h"
#include "ui/core/db.h"
#include "ui/core/settings.h"
#include "ui/core/woo_client.h"
#include "ui/sync/image_cache.h"
#include "ui/sync/pull.h"

namespace {

using namespace tolvan;
using bench::Clock;

constexpr int kSimple = 6667;
constexpr int kVariable = 3333;
constexpr int kVariationsEach = 3;
constexpr int kColdImages = 200;

// Times the pull's host calls by command group. A group counts as busy while
// at least one of its calls is outstanding (image files are looked for a few at
// a time), and "any" while any call is: the rest of the wall time is the pull's
// own code on the interface loop.
class TimedHost : public ui::Host {
 public:
  struct Busy {
    int inFlight = 0;
    Clock::time_point since;
    Clock::duration total{};
  };

  explicit TimedHost(ui::Host& inner) : inner_(inner) {}

  ui::Task<ui::Json> call(std::string key, ui::Json args) override {
    Busy& group = begin(key);
    ui::Json answer = co_await inner_.call(std::move(key), std::move(args));
    end(group);
    co_return answer;
  }
  ui::Task<ui::Bytes> callForBytes(std::string key, ui::Json args) override {
    Busy& group = begin(key);
    ui::Bytes answer = co_await inner_.callForBytes(std::move(key), std::move(args));
    end(group);
    co_return answer;
  }
  ui::Task<ui::Json> callWithBytes(std::string key, ui::Bytes body, ui::Headers headers) override {
    Busy& group = begin(key);
    ui::Json answer = co_await inner_.callWithBytes(std::move(key), std::move(body), std::move(headers));
    end(group);
    co_return answer;
  }

  std::map<std::string, Busy> groups;
  Busy any;

 private:
  static void start(Busy& b) {
    if (b.inFlight++ == 0) b.since = Clock::now();
  }
  static void stop(Busy& b) {
    if (--b.inFlight == 0) b.total += Clock::now() - b.since;
  }
  Busy& begin(const std::string& key) {
    const auto bar = key.find('|');
    Busy& group = groups[bar == std::string::npos ? key : key.substr(7, bar - 7)];  // "plugin:<group>|..."
    start(group);
    start(any);
    return group;
  }
  void end(Busy& group) {
    stop(group);
    stop(any);
  }
  ui::Host& inner_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Bench {
  testing::FakeStore store;
  testing::TlsTestServer server{[this](const testing::TestRequest& r) { return store.handle(r); }};
  std::unique_ptr<testing::TestHost> t;
  testing::GeneratedCatalogue generated;
  std::vector<std::string> codes;  // SKUs of simple products and variations, shuffled
};

ui::Task<void> saveFlow(ui::Host& host, ui::SettingsPatch patch) { co_await ui::saveSettings(host, patch); }

ui::Task<ui::PullResult> pullFlow(ui::Host& host) {
  ui::Settings settings = co_await ui::loadSettings(host);
  ui::WooClient client(host, settings);
  co_return co_await ui::pullCatalogue(host, client);
}

// One lookup, timed on the loop.
ui::Task<double> lookup(const ui::DatabaseHandle& db, std::string code) {
  const auto start = Clock::now();
  auto found = co_await ui::findProductByCode(db, std::move(code));
  benchmark::DoNotOptimize(found);
  co_return bench::micros(Clock::now() - start);
}

ui::Task<void> pause(std::chrono::microseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// What the pull was waiting on when a lookup started.
std::string phaseOf(const TimedHost* timed) {
  if (timed == nullptr) return "idle";
  auto busy = [&](const char* group) {
    auto it = timed->groups.find(group);
    return it != timed->groups.end() && it->second.inFlight > 0;
  };
  if (busy("fs") || busy("path")) return "image checks";
  if (busy("http")) return "store request";
  if (busy("sql")) return "database write";
  return "our own code";
}

struct Lookup {
  double micros;
  std::string phase;
};

// Lookups one after another with a 2 ms pause (far more often than a cashier scans), until `stop`.
ui::Task<void> probe(ui::DatabaseHandle db, const std::vector<std::string>* codes, std::vector<Lookup>* samples,
                     const std::atomic<bool>* stop, std::size_t limit, const TimedHost* timed) {
  std::size_t i = 0;
  while (!stop->load() && samples->size() < limit) {
    std::string code = (*codes)[i++ % codes->size()];
    std::string phase = phaseOf(timed);
    const double us = co_await lookup(db, std::move(code));
    samples->push_back(Lookup{us, std::move(phase)});
    co_await pause(std::chrono::milliseconds(2));
  }
}

std::vector<double> latencies(const std::vector<Lookup>& lookups, const std::string& phase = {}) {
  std::vector<double> out;
  for (const Lookup& l : lookups) {
    if (phase.empty() || l.phase == phase) out.push_back(l.micros);
  }
  return out;
}

struct PullFigures {
  ui::PullResult result;
  Clock::duration wall{};
  double cpu = 0;
  std::map<std::string, Clock::duration> spent;
  Clock::duration anyCall{};
  std::vector<Lookup> busyLookups;
  std::vector<double> loopLag;  // how late a 1 ms timer fired, us
};

// How late the interface loop serves a 1 ms timer, until `stop`.
ui::Task<void> lagProbe(std::vector<double>* lags, const std::atomic<bool>* stop) {
  while (!stop->load()) {
    const auto start = Clock::now();
    co_await pause(std::chrono::milliseconds(1));
    lags->push_back(bench::micros(Clock::now() - start) - 1000);
  }
}

ui::Task<PullFigures> pullWhileScanning(ui::Host& host, const std::vector<std::string>* codes) {
  ui::DatabaseHandle db = co_await ui::getDb(host);
  PullFigures figures;
  std::atomic<bool> stop{false};
  std::atomic<bool> probeDone{false};
  auto executor = co_await boost::asio::this_coro::executor;
  TimedHost timed(host);
  boost::asio::co_spawn(executor, probe(db, codes, &figures.busyLookups, &stop, SIZE_MAX, &timed),
                        [&probeDone](std::exception_ptr) { probeDone = true; });
  std::atomic<bool> lagDone{false};
  boost::asio::co_spawn(executor, lagProbe(&figures.loopLag, &stop),
                        [&lagDone](std::exception_ptr) { lagDone = true; });
  const double cpu0 = cpuSeconds();
  const auto start = Clock::now();
  figures.result = co_await pullFlow(timed);
  figures.wall = Clock::now() - start;
  figures.cpu = cpuSeconds() - cpu0;
  for (const auto& [group, busy] : timed.groups) figures.spent[group] = busy.total;
  figures.anyCall = timed.any.total;
  stop = true;
  while (!probeDone || !lagDone) co_await pause(std::chrono::microseconds(200));
  co_return figures;
}

ui::Task<std::vector<double>> idleLookups(ui::Host& host, const std::vector<std::string>* codes, std::size_t n) {
  ui::DatabaseHandle db = co_await ui::getDb(host);
  std::vector<Lookup> samples;
  std::atomic<bool> stop{false};
  co_await probe(db, codes, &samples, &stop, n, nullptr);
  co_return latencies(samples);
}

ui::Task<Clock::duration> cacheCold(ui::Host& host, std::vector<std::pair<std::int64_t, std::string>> images) {
  const std::string dir = co_await ui::productImageDir(host);
  const auto start = Clock::now();
  for (auto& [id, address] : images) co_await ui::cacheProductImage(host, dir, id, std::move(address));
  co_return Clock::now() - start;
}

Bench& setUp() {
  static Bench b;
  static bool ready = [] {
    b.t = std::make_unique<testing::TestHost>(
        std::filesystem::path{}, [](host::HostOptions& o) { o.extraCaFile = testing::testCa().caCertFile; });
    b.store.setCredentials("ck_bench", "cs_bench");
    b.store.setSiteUrl(b.server.baseUrl());
    testing::StoreCatalogueShape shape;
    shape.simpleProducts = kSimple;
    shape.variableProducts = kVariable;
    shape.variationsPerProduct = kVariationsEach;
    shape.categories = 60;
    shape.customers = 300;
    b.generated = b.store.generateCatalogue(shape);

    ui::SettingsPatch patch;
    patch.emplace_back("woo_url", b.server.baseUrl());
    patch.emplace_back("consumer_key", std::string("ck_bench"));
    patch.emplace_back("consumer_secret", std::string("cs_bench"));
    patch.emplace_back("sync_page_size", std::string("100"));
    b.t->run(saveFlow(b.t->host(), patch));

    // A warm image cache: a file for every product and variation.
    const auto folder = b.t->appData() / "product-images";
    std::filesystem::create_directories(folder);
    auto touch = [&](std::int64_t id) { std::ofstream(folder / (std::to_string(id) + ".jpg")) << "cached"; };
    for (auto id : b.generated.simpleIds) touch(id);
    for (auto id : b.generated.variableIds) touch(id);
    for (auto id : b.generated.variationIds) touch(id);

    for (const auto& p : b.store.products()) {
      if (p.type == "simple" && !p.sku.empty()) b.codes.push_back(p.sku);
    }
    for (auto parent : b.generated.variableIds) {
      for (const auto& v : b.store.variations(parent)) b.codes.push_back(v.sku);
    }
    std::shuffle(b.codes.begin(), b.codes.end(), std::mt19937(7));
    return true;
  }();
  (void)ready;
  return b;
}

struct Report {
  PullFigures first, second;
  std::vector<double> idle;
  Clock::duration coldImages{};
  int coldCount = 0;
} gReport;

void BM_FullPull(benchmark::State& state) {
  Bench& b = setUp();
  for (auto _ : state) {
    // 1. A first sync into an empty database, with scans going on.
    gReport.first = b.t->run(pullWhileScanning(b.t->host(), &b.codes));
    // 2. The same lookups on an idle till, the catalogue in place.
    gReport.idle = b.t->run(idleLookups(b.t->host(), &b.codes, 3000));
    // 3. A full sync again (every row rewritten), with scans going on.
    gReport.second = b.t->run(pullWhileScanning(b.t->host(), &b.codes));
    state.SetIterationTime(seconds(gReport.second.wall));
  }
  const double items = static_cast<double>(gReport.second.result.products + gReport.second.result.variations);
  state.counters["items_per_s"] = items / seconds(gReport.second.wall);
}
BENCHMARK(BM_FullPull)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ColdImages(benchmark::State& state) {
  Bench& b = setUp();
  for (auto _ : state) {
    std::vector<std::pair<std::int64_t, std::string>> images;
    const auto folder = b.t->appData() / "product-images";
    for (auto id : b.generated.simpleIds) {
      if (static_cast<int>(images.size()) == kColdImages) break;
      if (b.store.imageBytes(id).empty()) continue;
      std::filesystem::remove(folder / (std::to_string(id) + ".jpg"));
      images.emplace_back(id, b.server.baseUrl() + b.store.imagePath(id));
    }
    gReport.coldCount = static_cast<int>(images.size());
    gReport.coldImages = b.t->run(cacheCold(b.t->host(), std::move(images)));
    state.SetIterationTime(seconds(gReport.coldImages));
  }
}
BENCHMARK(BM_ColdImages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void printPull(const char* what, const PullFigures& f) {
  const double wall = seconds(f.wall);
  const double items = static_cast<double>(f.result.products + f.result.variations);
  std::printf("%s: %lld products + %lld variations (%lld categories, %lld customers) in %.2f s (target <= 10 s): "
              "%.0f products/s, %.0f products+variations/s\n",
              what, static_cast<long long>(f.result.products), static_cast<long long>(f.result.variations),
              static_cast<long long>(f.result.categories), static_cast<long long>(f.result.customers), wall,
              static_cast<double>(f.result.products) / wall, items / wall);
  for (const auto& [group, d] : f.spent) {
    std::printf("    waiting on %-5s %7.2f s  %5.1f %%\n", group.c_str(), seconds(d), 100 * seconds(d) / wall);
  }
  const double own = wall - seconds(f.anyCall);
  std::printf("    waiting on any host call %7.2f s  %5.1f %%\n", seconds(f.anyCall), 100 * seconds(f.anyCall) / wall);
  std::printf("    our own code  %7.2f s  %5.1f %%  (wall minus the time any host call was outstanding;"
              " parsing and rows off the loop)\n",
              own, 100 * own / wall);
  std::printf("    interface loop lag (1 ms timer): p50 %.0f us  p95 %.0f us  max %.0f us\n",
              bench::percentile(f.loopLag, 50), bench::percentile(f.loopLag, 95),
              bench::percentile(f.loopLag, 100));
  std::printf("    process CPU   %7.2f s  (%.0f %% of wall; includes the fake store and the host's threads)\n", f.cpu,
              100 * f.cpu / wall);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gReport.second.result.products == 0) return 0;
  std::printf("\nMethod: every host call of the pull is timed from issue to resume. A group's time is the wall time\n"
              "during which at least one of its calls was outstanding (\"http\": waiting on the store's socket,\n"
              "the fake store's own work included); our own code is the wall time during which none was.\n"
              "The machine is shared: compare figures of the same run, and the ratios of several runs.\n\n");
  printPull("first sync (empty database)", gReport.first);
  printPull("full sync (rows rewritten)", gReport.second);
  // The idle lookups and those during the second (full) sync run on the same catalogue.
  const double idle95 = bench::percentile(gReport.idle, 95);
  const std::vector<double> busy = latencies(gReport.second.busyLookups);
  const double busy95 = bench::percentile(busy, 95);
  std::printf("\nfindProductByCode, idle till:            p50 %8.1f us  p95 %8.1f us  (%zu lookups)\n",
              bench::percentile(gReport.idle, 50), idle95, gReport.idle.size());
  std::printf("findProductByCode, during the full sync: p50 %8.1f us  p95 %8.1f us  (%zu lookups)  "
              "p95 ratio %.2fx (target <= 2x)\n",
              bench::percentile(busy, 50), busy95, busy.size(), busy95 / idle95);
  for (const char* phase : {"store request", "database write", "image checks", "our own code"}) {
    const std::vector<double> some = latencies(gReport.second.busyLookups, phase);
    std::printf("    started while the pull was in %-15s p50 %8.1f us  p95 %8.1f us  (%zu lookups)\n", phase,
                bench::percentile(some, 50), bench::percentile(some, 95), some.size());
  }
  const std::vector<double> first = latencies(gReport.first.busyLookups);
  std::printf("findProductByCode, during the first sync (table filling up): p95 %8.1f us  (%zu lookups)\n",
              bench::percentile(first, 95), first.size());
  if (gReport.coldCount > 0) {
    std::printf("\nimage download, cold cache: %d images in %.2f s, %.1f ms each\n", gReport.coldCount,
                seconds(gReport.coldImages), 1000 * seconds(gReport.coldImages) / gReport.coldCount);
  }
  return 0;
}
