/*
 * Drives whole sync runs, and the scheduler that starts them, against a fake store on loopback and
 * a real host, then judges them by the returned counts, the rows and settings left behind and the
 * requests the store received. A test builds a StoreLink, seeds the till by SQL and the store
 * through its fake, and drives the work to its end with the host's run(). Two pieces of state link
 * the tests: isSyncRunning(), which takes no host and so has to be false again when a test ends,
 * and the last_sync_at setting, the watermark. A successful run moves the watermark, a failed
 * download leaves it alone, and a full sync clears it first.
 */
#include "ui/sync/sync_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

#include "tests/support/fake_store.h"
#include "tests/support/sale_fixture.h"
#include "tests/support/test_host.h"
#include "ui/core/settings.h"
#include "ui/sync/schedule.h"

namespace tolvan::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::StoreFault;

// Given to the runs that are meant to get through; the calls expected to be refused as busy leave
// the argument out.
constexpr std::chrono::milliseconds kNoPause{0};

// The fake store over TLS on loopback, and a real host that trusts its CA and
// has the store's address and keys in its settings.
struct StoreLink {
  StoreLink()
      : store(server.store()), t({}, [](host::HostOptions& o) { o.extraCaFile = testing::FakeStoreServer::caFile(); }) {
    // The same key pair is written to the settings below; the two have to change together.
    store.setCredentials("ck_till", "cs_till");
    // The store taxes as the orders below were sold: 10 % in its standard class.
    store.setSetting("general", "woocommerce_calc_taxes", "yes");
    testing::StoreTaxRate standard;
    standard.rate = "10.0000";
    store.addTaxRate(standard);
    exec("INSERT INTO settings (key, value) VALUES ('woo_url', '" + server.url() +
         "'), ('consumer_key', 'ck_till'), ('consumer_secret', 'cs_till')");
    // Id 1 and price 2.50 match the default product and the unit price that order() writes.
    testing::StoreProduct p;
    p.id = 1;
    p.name = "Coffee";
    p.regularPrice = "2.50";
    store.addProduct(p);
  }

  // These helpers drive the host until the work is done, so they serve test bodies only. Inside a
  // scenario, which already runs under t.run(), the tests co_await loadSettings instead.
  void exec(const std::string& sql) { t.run(testing::execSql(t.host(), sql)); }
  Json query(const std::string& sql) { return t.run(testing::querySql(t.host(), sql)); }
  std::string setting(const char* key) { return t.run(loadSettings(t.host())).get(key); }

  // A pending order of one line of product 1 (999 when the store must refuse it).
  void order(int n, std::optional<std::int64_t> customer = std::nullopt, std::int64_t product = 1) {
    // n has to be one digit: 1 gives the id 00000001-0000-4000-8000-000000000000 and the minute
    // 09:01. With two digits the first group would have nine characters and the time would no
    // longer be valid.
    const std::string id = "0000000" + std::to_string(n) + "-0000-4000-8000-000000000000";
    exec("INSERT INTO orders (id, customer_id, payment_method, total, created_at) VALUES ('" + id + "', " +
         (customer ? std::to_string(*customer) : "NULL") + ", 'card', 2.5, '2025-03-01T09:0" + std::to_string(n) +
         ":00.000Z')");
    exec(
        "INSERT INTO order_items (order_id, product_id, name, qty, unit_price, list_price, line_total, tax_rate) "
        "VALUES ('" +
        id + "', " + std::to_string(product) + ", 'Coffee', 1, 2.5, 2.5, 2.5, 10)");
  }

  // Declaration order matters: store is a reference into server, so server is built first. The
  // host comes last and is therefore destroyed first, while the store still exists.
  testing::FakeStoreServer server;
  testing::FakeStore& store;
  testing::TestHost t;
};

// Polls every 5 ms for up to 2000 rounds, about 10 seconds, and then returns without an error, so
// a condition that never came true shows only in the expectations that follow. The function is
// taken by value because the coroutine still calls it after being suspended.
Task<void> waitUntil(std::function<bool()> done) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 2000 && !done(); ++i) {
    // Set again in each round: a timer that has already expired would complete its next wait at
    // once.
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

TEST(RunSync, UploadsDownloadsAndMovesTheWatermark) {
  StoreLink s;
  testing::StoreCustomer ana;
  ana.email = "ana@example.com";
  s.store.addCustomer(ana);
  // Negative ids mark rows the store does not know yet. Eva is reached through order 1, so
  // uploading that order creates her in the store and replaces -4.
  s.exec("INSERT INTO customers (id, first_name, email) VALUES (-4, 'Eva', 'eva@example.com')");
  s.exec("INSERT INTO categories (id, name) VALUES (-1, 'Pan')");
  s.order(1, -4);
  std::vector<std::pair<std::int64_t, std::int64_t>> renumbered;
  SyncHooks hooks;
  hooks.customerRenumbered = [&](std::int64_t from, std::int64_t to) { renumbered.emplace_back(from, to); };

  // Both stamps have the watermark's format, ISO text in UTC, so comparing them as text compares
  // them as times.
  const std::string before = nowIsoUtc();
  SyncResult r = s.t.run(runSync(s.t.host(), hooks, kNoPause));
  const std::string after = nowIsoUtc();

  // The streamed part is evaluated only when the check fails, that is when errors has a first
  // entry to show.
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(r.ordersPushed, 1);
  EXPECT_EQ(r.customersPushed, 0);  // the order step already created it
  EXPECT_EQ(r.categoriesPushed, 1);
  EXPECT_EQ(r.products, 1);
  // Ana was in the store from the start and Eva got there by the upload, which comes before the
  // download; hence two.
  EXPECT_EQ(r.customers, 2);
  EXPECT_EQ(r.categories, 1);
  ASSERT_EQ(renumbered.size(), 1u);
  EXPECT_EQ(renumbered[0].first, -4);
  const std::string watermark = s.setting("last_sync_at");
  EXPECT_GE(watermark, before);
  EXPECT_LE(watermark, after);
  EXPECT_FALSE(isSyncRunning());

  // The next run reads only what changed after the watermark; a full run reads everything.
  s.store.clearRecords();
  s.t.run(runSync(s.t.host(), {}, kNoPause));
  auto reads = s.store.requestsTo("GET", s.store.wcPath("products"));
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].param("modified_after"), watermark);
  // Without this the first recorded read would still be the one of the previous run.
  s.store.clearRecords();
  s.t.run(runFullSync(s.t.host(), {}, kNoPause));
  reads = s.store.requestsTo("GET", s.store.wcPath("products"));
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].param("modified_after"), std::nullopt);
  EXPECT_GT(s.setting("last_sync_at"), watermark);
}

TEST(RunSync, AFailedDownloadEndsTheRunAndKeepsTheWatermark) {
  StoreLink s;
  s.exec("INSERT INTO settings (key, value) VALUES ('last_sync_at', '2025-01-01T00:00:00.000Z')");
  // Uploads come before downloads, so both orders reach the store before the products read fails.
  s.order(1);
  s.order(2);
  s.store.addFault(StoreFault::serverError("GET", s.store.wcPath("products")));
  try {
    s.t.run(runSync(s.t.host(), {}, kNoPause));
    ADD_FAILURE() << "the run should fail";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), StartsWith("GET products -> 500 "));
  }
  EXPECT_EQ(s.query("SELECT sync_status FROM orders"),
            Json::parse(R"([{"sync_status":"synced"},{"sync_status":"synced"}])"));
  // The old watermark makes the next run ask again for the changes this one did not get.
  EXPECT_EQ(s.setting("last_sync_at"), "2025-01-01T00:00:00.000Z");
  EXPECT_FALSE(isSyncRunning());
}

TEST(RunSync, AStoreThatIgnoresPageEndsTheRunWithAnErrorAndFreesTheFlag) {
  for (const bool headers : {true, false}) {
    SCOPED_TRACE(headers ? "paging headers sent" : "no paging headers");
    StoreLink s;
    // Coffee and three teas make four products, two pages of two, so a correct read needs page 2.
    // The fault answers that request with page 1 again.
    s.exec("INSERT INTO settings (key, value) VALUES ('sync_page_size', '2')");
    for (int i = 0; i < 3; ++i) {
      testing::StoreProduct p;
      p.name = "Tea " + std::to_string(i);
      p.regularPrice = "1.00";
      s.store.addProduct(p);
    }
    const testing::FakeStore::FaultId ignoring =
        s.store.addFault(StoreFault::ignorePage("GET", s.store.wcPath("products"), !headers));
    try {
      s.t.run(runSync(s.t.host(), {}, kNoPause));
      ADD_FAILURE() << "the run should fail";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), StartsWith("GET products: page 2 repeats an earlier page"));
    }
    EXPECT_FALSE(isSyncRunning());
    // The reader gives up at the first repeated page; with or without paging headers it does not
    // go on to a third request.
    EXPECT_EQ(s.store.requestsTo("GET", s.store.wcPath("products")).size(), 2u);

    // The next run is not refused as busy.
    s.store.removeFault(ignoring);
    SyncResult next = s.t.run(runSync(s.t.host(), {}, kNoPause));
    // Coffee and the three teas, now read over two distinct pages.
    EXPECT_EQ(next.products, 4);
    EXPECT_FALSE(s.setting("last_sync_at").empty());
  }
}

TEST(RunSync, ALoyaltyFailureIsTheLastLineAndTheWatermarkIsStillWritten) {
  StoreLink s;
  // A refused order adds an error line and the run goes on, unlike a failed download, which
  // throws.
  s.order(1, std::nullopt, 999);  // refused by the store
  s.exec("INSERT INTO customers (id, first_name) VALUES (7, 'Ana')");
  // These 40 points expired in 2024, so a sweep would add an 'expired' row; its absence below
  // shows that no sweep took place.
  s.exec(
      "INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at, expiry_date) "
      "VALUES (7, 40, 40, 'earned', '2024-01-01T00:00:00.000Z', '2024-06-01T00:00:00.000Z')");
  // Blocking both statements makes writing loyalty_source fail whether or not its row exists
  // already.
  for (const char* when : {"INSERT", "UPDATE"}) {
    s.exec(std::string("CREATE TRIGGER source_locked_") + when + " BEFORE " + when +
           " ON settings WHEN NEW.key = 'loyalty_source' BEGIN SELECT RAISE(ABORT, 'source locked'); END");
  }

  SyncResult r = s.t.run(runSync(s.t.host(), {}, kNoPause));

  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_THAT(r.errors[0], StartsWith("Pedido 00000001: "));
  EXPECT_THAT(r.errors[1], StartsWith("Fidelización: "));
  EXPECT_THAT(r.errors[1], HasSubstr("source locked"));
  // The points due to expire did not: the sweep does not run after a failed resolution.
  EXPECT_EQ(s.query("SELECT COUNT(*) AS n FROM loyalty_ledger WHERE type = 'expired'")[0]["n"], 0);
  EXPECT_FALSE(s.setting("last_sync_at").empty());
}

TEST(RunSync, ASecondStartWhileARunGoesFailsWithTheBusyText) {
  StoreLink s;
  s.exec("INSERT INTO settings (key, value) VALUES ('last_sync_at', '2025-01-01T00:00:00.000Z')");
  s.order(1);
  // The slow answer keeps the first run going for at least 300 ms, long enough for both refused
  // starts and the settings read.
  s.store.addFault(StoreFault::slow("POST", s.store.wcPath("orders"), std::chrono::milliseconds(300)));

  std::optional<SyncResult> first;
  std::string firstFailure, busy, fullBusy, watermarkMeanwhile;
  bool firstDone = false;
  // The lambda is kept in a named variable because its coroutine reaches the captures through the
  // lambda object, which has to outlive every suspension.
  auto scenario = [&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Started without being awaited, so that the scenario can go on beside it. A failure arrives
    // in the handler as an exception_ptr and does not leave the scenario.
    boost::asio::co_spawn(executor, runSync(s.t.host(), {}, kNoPause), [&](std::exception_ptr e, SyncResult r) {
      if (e) {
        firstFailure = "failed";
      } else {
        first = r;
      }
      firstDone = true;
    });
    // co_spawn only schedules the run; until it has taken the flag, the next call could become the
    // first run itself.
    co_await waitUntil([] { return isSyncRunning(); });
    try {
      co_await runSync(s.t.host());
    } catch (const SyncBusyError& e) {
      busy = e.what();
    }
    try {
      co_await runFullSync(s.t.host());
    } catch (const SyncBusyError& e) {
      fullBusy = e.what();
    }
    Settings now = co_await loadSettings(s.t.host());
    watermarkMeanwhile = now.get("last_sync_at");
    // The handler writes to locals of this test and the run uses its host, so the scenario must
    // not end before them.
    co_await waitUntil([&] { return firstDone; });
  };
  s.t.run(scenario());

  EXPECT_EQ(busy, "Ya hay una sincronización en curso.");
  EXPECT_EQ(fullBusy, "Ya hay una sincronización en curso.");
  EXPECT_EQ(watermarkMeanwhile, "");  // the full sync cleared it all the same
  ASSERT_TRUE(first) << firstFailure;
  EXPECT_EQ(first->ordersPushed, 1);  // the running run went on unaffected
  EXPECT_EQ(s.store.postedOrders().size(), 1u);
  // The first run writes its own watermark at the end, after the refused full sync had cleared it.
  EXPECT_GT(s.setting("last_sync_at"), "2025-01-01T00:00:00.000Z");
  EXPECT_FALSE(isSyncRunning());
}

// ---- The scheduler: it starts these runs ----

Task<void> pause(std::chrono::milliseconds ms) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(ms);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// With no sync recorded in these settings, today's slot counts as due at every check.
Settings dueSettings() {
  Settings settings = DEFAULT_SETTINGS;
  settings.set("sync_enabled", "1");
  settings.set("sync_time", "00:00");  // passed at any time of day
  return settings;
}

TEST(SyncScheduler, ChecksAtOnceThenEveryPeriodUntilStopped) {
  StoreLink s;
  int checks = 0;
  // -1 cannot be a count, so a value that was never taken fails the checks below.
  int atOnce = -1, atStop = -1, later = -1;
  auto scenario = [&]() -> Task<void> {
    // The scheduler asks for the settings once per check, which makes this a counter of checks.
    std::function<Settings()> current = [&] {
      ++checks;
      return DEFAULT_SETTINGS;  // automatic sync off: never due
    };
    std::function<bool()> online = [] { return true; };
    SyncScheduler scheduler =
        co_await startSyncScheduler(s.t.host(), current, online, {}, {}, std::chrono::milliseconds(10));
    atOnce = checks;
    co_await waitUntil([&] { return checks >= 4; });
    scheduler.stop();
    atStop = checks;
    // Six periods of 10 ms: a timer still alive would raise the count.
    co_await pause(std::chrono::milliseconds(60));
    later = checks;
  };
  s.t.run(scenario());
  EXPECT_EQ(atOnce, 1);
  EXPECT_GE(atStop, 4);
  EXPECT_EQ(later, atStop);
  EXPECT_TRUE(s.store.requests().empty());
}

TEST(SyncScheduler, ADueCheckRunsOnceAndReloadsTheSettingsAfterwards) {
  StoreLink s;
  // A slow store: the checks during the run find it going and do nothing.
  s.store.addFault(StoreFault::slow("GET", s.store.wcPath("products"), std::chrono::milliseconds(150)));
  Settings current = dueSettings();
  int reloads = 0;
  auto scenario = [&]() -> Task<void> {
    std::function<Settings()> settingsNow = [&] { return current; };
    std::function<bool()> online = [] { return true; };
    // The callback counts at its start, so the wait below ends while the reload is still in its 40
    // ms pause. The 100 ms after that cover the rest of the reload and several further checks.
    std::function<Task<void>()> afterRun = [&]() -> Task<void> {
      ++reloads;
      // Checks keep coming while the settings reload: until it is done they hold
      // no watermark, and only the scheduler's own bookkeeping stops a second run.
      co_await pause(std::chrono::milliseconds(40));
      current = co_await loadSettings(s.t.host());
    };
    SyncScheduler scheduler =
        co_await startSyncScheduler(s.t.host(), settingsNow, online, afterRun, {}, std::chrono::milliseconds(10));
    co_await waitUntil([&] { return reloads > 0; });
    co_await pause(std::chrono::milliseconds(100));  // checks go on; the watermark now covers today's slot
    scheduler.stop();
    // stop() ends the checks; the wait makes sure that no run still uses the host when the
    // scenario returns.
    co_await waitUntil([] { return !isSyncRunning(); });
  };
  s.t.run(scenario());
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(s.store.requestsTo("GET", s.store.wcPath("products")).size(), 1u);
  EXPECT_FALSE(s.setting("last_sync_at").empty());
}

TEST(SyncScheduler, OfflineNothingRunsAndAFailedRunLeavesTheSlotDue) {
  for (bool online : {false, true}) {
    SCOPED_TRACE(online ? "online, the store failing" : "offline");
    StoreLink s;
    s.store.addFault(StoreFault::serverError("GET", s.store.wcPath("products")));
    int checks = 0, reloads = 0;
    auto scenario = [&]() -> Task<void> {
      std::function<Settings()> settingsNow = [&] {
        ++checks;
        return dueSettings();
      };
      std::function<bool()> isOnline = [online] { return online; };
      std::function<Task<void>()> afterRun = [&]() -> Task<void> {
        ++reloads;
        // Makes the lambda a coroutine; with no co_ keyword in its body it would be a plain
        // function that returns no Task.
        co_return;
      };
      SyncScheduler scheduler =
          co_await startSyncScheduler(s.t.host(), settingsNow, isOnline, afterRun, {}, std::chrono::milliseconds(10));
      // The two passes need different signs of progress: offline no request ever comes, so checks
      // are counted; online, product reads are.
      co_await waitUntil(
          [&] { return online ? s.store.requestsTo("GET", s.store.wcPath("products")).size() >= 2 : checks >= 5; });
      scheduler.stop();
      co_await waitUntil([] { return !isSyncRunning(); });
    };
    s.t.run(scenario());
    // The callback follows a successful run only, neither a failed one nor a skipped check.
    EXPECT_EQ(reloads, 0);
    if (online) {
      EXPECT_GE(s.store.requestsTo("GET", s.store.wcPath("products")).size(), 2u);
      EXPECT_EQ(s.setting("last_sync_at"), "");
    } else {
      EXPECT_TRUE(s.store.requests().empty());
    }
  }
}

TEST(SyncScheduler, NoCheckStartsARunWhileARunStartedByHandHoldsIt) {
  StoreLink s;
  bool due = false;
  // Starts at 99 so that the expected 0 can only come from the measurement.
  std::size_t whileHeld = 99;
  auto scenario = [&]() -> Task<void> {
    std::function<Settings()> settingsNow = [&] { return due ? dueSettings() : DEFAULT_SETTINGS; };
    std::function<bool()> online = [] { return true; };
    SyncScheduler scheduler =
        co_await startSyncScheduler(s.t.host(), settingsNow, online, {}, {}, std::chrono::milliseconds(10));
    {
      // The hold is taken before the settings become due, so no check can slip in between. It
      // lasts until the end of this block, eight periods later.
      SyncScheduler::RunHold hold = scheduler.holdRuns();
      due = true;
      co_await pause(std::chrono::milliseconds(80));
      whileHeld = s.store.requests().size();
    }
    co_await waitUntil([&] { return !s.store.requestsTo("GET", s.store.wcPath("products")).empty(); });
    // dueSettings() never gains a watermark, so a check after this run would start another;
    // stopping now keeps the reads at one.
    scheduler.stop();
    co_await waitUntil([] { return !isSyncRunning(); });
  };
  s.t.run(scenario());
  EXPECT_EQ(whileHeld, 0u);
  EXPECT_EQ(s.store.requestsTo("GET", s.store.wcPath("products")).size(), 1u);
}

}  // namespace
}  // namespace tolvan::ui
