/*
 * Runs the code that decides whether the till or the store keeps loyalty points, and that moves
 * them across, against a fake store on loopback and a real host. Apart from one pure conversion
 * test, the tests seed settings, customers and ledger rows, run a task through the host and then
 * check both sides: the till by SQL and settings, the store by its balances and recorded calls.
 * Faults are added to the fake to break off a single request, so the tests can show what the till
 * has kept and what a retry does. A balance lives in two places at the till, as the sum of the
 * ledger and as a cached column on the customer, and several tests check them separately.
 */
#include "ui/customers/loyalty_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_store.h"
#include "tests/support/sale_fixture.h"
#include "tests/support/test_host.h"
#include "ui/core/json_text.h"
#include "ui/customers/ledger.h"

namespace tolvan::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::StoreFault;

// The fake store with its loyalty extension over TLS on loopback, and a real
// host that trusts its CA and has the store's address and keys in its settings.
struct StoreLink {
  StoreLink()
      : store(server.store()), t({}, [](host::HostOptions& o) { o.extraCaFile = testing::FakeStoreServer::caFile(); }) {
    // The same pair goes into the till's settings below, so the two sides agree on the keys before
    // a test sends its first request.
    store.setCredentials("ck_till", "cs_till");
    store.setLoyaltyPresent(true);
    // No `loyalty_source` is written, so a test that doesn't insert one starts from the default,
    // "off". Tests change these four keys with UPDATE and add other keys with INSERT.
    exec("INSERT INTO settings (key, value) VALUES ('woo_url', '" + server.url() +
         "'), ('consumer_key', 'ck_till'), ('consumer_secret', 'cs_till'), ('loyalty_enabled', '1')");
  }

  // Runs the task to its end before returning, and an exception from the task comes out here,
  // which the EXPECT_THROW checks below depend on.
  void exec(const std::string& sql) { t.run(testing::execSql(t.host(), sql)); }
  Json query(const std::string& sql) { return t.run(testing::querySql(t.host(), sql)); }
  // Loaded afresh on each call, so a check made after a task sees what the task has just written
  // and not the settings it was given.
  Settings settings() { return t.run(loadSettings(t.host())); }
  std::string setting(const char* key) { return settings().get(key); }

  // A customer in both places.
  void customer(std::int64_t id) {
    testing::StoreCustomer c;
    c.id = id;
    c.email = "c" + std::to_string(id) + "@example.com";
    store.addCustomer(c);
    exec("INSERT INTO customers (id, email) VALUES (" + std::to_string(id) + ", '" + c.email + "')");
  }
  // An earning at the till, with its cached balance.
  void earned(std::int64_t id, std::int64_t points, const char* at = "2025-03-01T09:00:00.000Z") {
    // The whole earning is still unspent (`points_remaining` equals `points`) and has no expiry
    // date.
    exec("INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) VALUES (" +
         std::to_string(id) + ", " + std::to_string(points) + ", " + std::to_string(points) + ", 'earned', '" + at +
         "')");
    // Adds to the cached balance, so the customer row must be inserted first: with no such row the
    // UPDATE changes nothing, and the ledger and the cache would disagree.
    exec("UPDATE customers SET loyalty_points = loyalty_points + " + std::to_string(points) +
         " WHERE id = " + std::to_string(id));
  }

  // The order of these members matters: `store` refers into `server`, and members are initialised
  // from the top down and destroyed from the bottom up, so the host goes away before the server it
  // talks to.
  testing::FakeStoreServer server;
  testing::FakeStore& store;
  testing::TestHost t;
};

// Each case starts from a new StoreLink, so no setting or balance leaks into the next one. The
// cases run down the decision: loyalty off, no store to ask, no extension there, points that still
// have to be moved, and lastly the store taking over.
TEST(ResolveLoyaltySource, DecidesWhoKeepsThePoints) {
  struct Case {
    const char* what;
    const char* enabled;
    bool configured;
    bool extension;
    bool storeCustomerHoldsPoints;
    // The flag starts at the opposite of the expected value where a case must change it: "1"
    // before and "0" after with loyalty off, "0" before and "1" after when a store customer holds
    // points.
    const char* pendingBefore;
    const char* source;
    const char* pending;
    bool asked;  // whether the extension was asked at all
    bool rulesCopied;
  } cases[] = {
      {"loyalty off", "0", true, true, true, "1", "off", "0", false, false},
      {"no store configured", "1", false, true, true, "1", "local", "1", false, false},
      {"no extension", "1", true, false, false, "0", "local", "0", true, false},
      {"a store customer holds points at the till", "1", true, true, true, "0", "local", "1", true, false},
      {"only a till customer holds points", "1", true, true, false, "1", "store", "0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreLink s;
    s.store.setLoyaltyPresent(c.extension);
    testing::LoyaltyRules rules;
    // The ratio differs from the till's own default of 1, so the checks below can tell copied
    // rules from untouched ones.
    rules.earnRatio = 3;
    rules.redeemRatio = 50;
    rules.expireEnabled = "yes";
    rules.expireDays = 0.5;
    s.store.setLoyaltyRules(rules);
    s.exec(std::string("UPDATE settings SET value = '") + c.enabled + "' WHERE key = 'loyalty_enabled'");
    if (!c.configured) s.exec("UPDATE settings SET value = '' WHERE key = 'consumer_secret'");
    s.exec(std::string("INSERT INTO settings (key, value) VALUES ('loyalty_transfer_pending', '") + c.pendingBefore +
           "')");
    s.customer(7);
    s.store.setLoyaltyBalance(7, 80);
    s.exec("INSERT INTO customers (id, first_name) VALUES (-3, 'Till')");
    // The till customer holds 10 points in all the cases, including the one that ends at "store":
    // points of a customer the store doesn't know don't keep the points local.
    s.earned(-3, 10);
    if (c.storeCustomerHoldsPoints) s.earned(7, 120);

    const std::string source = s.t.run(resolveLoyaltySource(s.t.host(), s.settings()));

    EXPECT_EQ(source, c.source);
    // The decision is saved as well as returned, and both must agree.
    EXPECT_EQ(s.setting("loyalty_source"), c.source);
    EXPECT_EQ(s.setting("loyalty_transfer_pending"), c.pending);
    // A store without the extension is still asked, since only its answer shows that the extension
    // is absent. With loyalty off, or no store configured, the extension is not called.
    EXPECT_EQ(!s.store.loyaltyCalls().empty(), c.asked);
    if (!c.configured) EXPECT_TRUE(s.store.requests().empty());
    EXPECT_EQ(s.setting("loyalty_earn_ratio"), c.rulesCopied ? "3" : "1");
    if (c.rulesCopied) {
      EXPECT_EQ(s.setting("loyalty_redeem_ratio"), "50");
      EXPECT_EQ(s.setting("loyalty_expire_enabled"), "yes");
      EXPECT_EQ(s.setting("loyalty_expire_days"), "0.5");
      // The store's balances replace the cached ones; the till customer keeps its ledger.
      EXPECT_EQ(s.query("SELECT id, loyalty_points FROM customers ORDER BY id"),
                Json::parse(R"([{"id":-3,"loyalty_points":0},{"id":7,"loyalty_points":80}])"));
      // Only the cached column of customer -3 went to 0. The 10 points are still in the ledger, so
      // they are not lost by the switch.
      EXPECT_EQ(s.query("SELECT SUM(points) AS n FROM loyalty_ledger WHERE customer_id = -3")[0]["n"], 10);
    }
  }
}

// With no points in the ledger the decision goes on to read the store's balances, and that read
// fails. The exception must reach the caller before the source or a balance is written, or the
// till would count on balances it never received.
TEST(ResolveLoyaltySource, AFailedBalanceReadChangesNothingAndPassesOn) {
  StoreLink s;
  s.customer(7);
  s.store.setLoyaltyBalance(7, 80);
  // 5 is neither the store's 80 nor 0, so both a replaced and a cleared balance would show.
  s.exec("UPDATE customers SET loyalty_points = 5");
  s.store.addFault(StoreFault::serverError("GET", s.store.loyaltyPath("customers/points")));
  EXPECT_THROW(s.t.run(resolveLoyaltySource(s.t.host(), s.settings())), std::exception);
  EXPECT_EQ(s.setting("loyalty_source"), "off");  // the default, untouched
  EXPECT_EQ(s.query("SELECT loyalty_points FROM customers")[0]["loyalty_points"], 5);
}

// Numbers become their shortest text, so "2.50" turns into "2.5". A value that is no number, such
// as "x" or null, is left out of the patch, so the till's own rule stays. For the switch only the
// text "yes" counts: a JSON true gives "no". An answer that is not an object gives an empty patch.
TEST(StoreLoyaltySettingsToLocal, CopiesWhatTheAnswerHolds) {
  struct Case {
    const char* answer;
    SettingsPatch patch;
  } cases[] = {
      {R"({"earn_ratio":1,"redeem_ratio":0.5,"expire_enabled":"yes","expire_days":365})",
       {{"loyalty_earn_ratio", "1"},
        {"loyalty_redeem_ratio", "0.5"},
        {"loyalty_expire_enabled", "yes"},
        {"loyalty_expire_days", "365"}}},
      {R"({"earn_ratio":"2.50","redeem_ratio":"x","expire_enabled":true,"expire_days":null})",
       {{"loyalty_earn_ratio", "2.5"}, {"loyalty_expire_enabled", "no"}}},
      {R"({})", {}},
      {R"([1,2])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(storeLoyaltySettingsToLocal(Json::parse(c.answer)), c.patch) << c.answer;
}

// Covers the paging, the replacement of all cached balances, and a failure in the middle of the
// pages.
TEST(PullStoreBalances, ReadsEveryPageThenReplacesTheBalances) {
  StoreLink s;
  // 1,200 store balances over three pages of 500; local customer 1201 is not listed.
  s.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1201) "
      "INSERT INTO customers (id, loyalty_points) SELECT i, 999 FROM n");
  // Gives balances from 1 to 7 (1200 % 7 + 1 is 4), never 0 or 999, so a balance that was not
  // replaced or was cleared can't pass for a right one.
  for (std::int64_t id = 1; id <= 1200; ++id) s.store.setLoyaltyBalance(id, id % 7 + 1);
  for (bool totalPages : {true, false}) {
    SCOPED_TRACE(totalPages ? "with total_pages" : "without total_pages");
    s.store.setLoyaltySendsTotalPages(totalPages);
    s.store.clearRecords();
    // Puts the stale value back, so the second round can't pass on the balances that the first one
    // wrote.
    s.exec("UPDATE customers SET loyalty_points = 999");
    const WooClient client = loyaltyClient(s.t.host(), s.settings());
    s.t.run(pullStoreBalances(s.t.host(), client));

    const auto calls = s.store.loyaltyCalls();
    // 1,200 balances fill pages of 500, 500 and 200. With a page total the reader stops after the
    // third; without one the short third page doesn't end the reading, and it takes a fourth,
    // empty page to do so.
    ASSERT_EQ(calls.size(), totalPages ? 3u : 4u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].route, "customers/points");
      EXPECT_EQ(calls[i].query, (std::vector<std::pair<std::string, std::string>>{{"page", std::to_string(i + 1)},
                                                                                  {"per_page", "500"}}));
    }
    EXPECT_EQ(s.query("SELECT COUNT(*) AS n FROM customers WHERE id <= 1200 AND loyalty_points = id % 7 + 1")[0]["n"],
              1200);
    // A customer the store doesn't list has no points there, so the old 999 must become 0 and not
    // stay.
    EXPECT_EQ(s.query("SELECT loyalty_points FROM customers WHERE id = 1201")[0]["loyalty_points"], 0);
  }

  // A page that fails leaves every balance as it was.
  s.exec("UPDATE customers SET loyalty_points = 999");
  StoreFault fault = StoreFault::serverError("GET", s.store.loyaltyPath("customers/points"));
  // The first page gets through and the second one fails. Writing page by page would already have
  // changed 500 customers by then, which the count of 1201 below would show.
  fault.skip = 1;
  s.store.addFault(fault);
  const WooClient client = loyaltyClient(s.t.host(), s.settings());
  EXPECT_THROW(s.t.run(pullStoreBalances(s.t.host(), client)), StoreError);
  EXPECT_EQ(s.query("SELECT COUNT(*) AS n FROM customers WHERE loyalty_points = 999")[0]["n"], 1201);
}

TEST(TransferPointsToStore, MovesEachBalanceAndCountsFailures) {
  StoreLink s;
  s.customer(7);
  s.customer(8);
  s.exec("INSERT INTO customers (id, first_name) VALUES (-3, 'Till')");
  s.earned(7, 100);
  s.earned(8, 40);
  s.earned(-3, 10);
  s.exec("INSERT INTO settings (key, value) VALUES ('loyalty_source', 'local'), ('loyalty_transfer_pending', '1')");
  // The lambda's task reads `s` through the closure object, which lives only to the end of this
  // full expression, so the task has to finish inside `run`. The expected summary is two store
  // customers with 100 + 40 = 140 points, and one till customer counted apart.
  EXPECT_EQ(s.t.run([&]() -> Task<TransferSummary> {
    DatabaseHandle db = co_await getDb(s.t.host());
    co_return co_await transferSummary(db);
  }()),
            (TransferSummary{2, 140, 1}));

  const testing::FakeStore::FaultId refused =
      s.store.addFault(StoreFault::refuse("POST", s.store.loyaltyPath("customers/8/points"), 500, "x", "Down."));
  TransferResult first = s.t.run(transferPointsToStore(s.t.host(), s.settings()));

  // One customer moved and one failed: the refusal for customer 8 doesn't stop or undo the
  // transfer of customer 7.
  EXPECT_EQ(first, (TransferResult{1, 1}));
  // The move is booked as a new entry of -100 and the earning stays with its remainder at 0. The
  // sum becomes 0 with the history kept, and nothing is left for a later spending to consume.
  EXPECT_EQ(s.query("SELECT points, type, description, points_remaining FROM loyalty_ledger WHERE customer_id = 7 "
                    "ORDER BY id"),
            Json::parse(
                R"([{"points":100,"type":"earned","description":null,"points_remaining":0},)"
                R"({"points":-100,"type":"transferred","description":"Traspaso desde el TPV","points_remaining":0}])"));
  EXPECT_EQ(s.query("SELECT id, loyalty_points FROM customers ORDER BY id"),
            Json::parse(R"([{"id":-3,"loyalty_points":10},{"id":7,"loyalty_points":0},{"id":8,"loyalty_points":40}])"));
  EXPECT_EQ(s.store.loyaltyBalance(7), 100);
  // A single failure keeps the till in charge and the transfer pending, so that a later run can
  // finish it.
  EXPECT_EQ(s.setting("loyalty_source"), "local");
  EXPECT_EQ(s.setting("loyalty_transfer_pending"), "1");

  s.store.removeFault(refused);
  s.store.clearRecords();
  TransferResult second = s.t.run(transferPointsToStore(s.t.host(), s.settings()));
  // Only customer 8 is counted now. Customer 7 has a balance of 0 at the till and is not sent a
  // second time.
  EXPECT_EQ(second, (TransferResult{1, 0}));
  std::vector<testing::LoyaltyCall> posts;
  for (const auto& call : s.store.loyaltyCalls()) {
    // Only the POSTs change a balance; calls that merely read are left out of the count.
    if (call.method == "POST") posts.push_back(call);
  }
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].route, "customers/8/points");
  EXPECT_EQ(toJsonText(posts[0].body), R"({"amount":40,"description":"Traspaso desde el TPV"})");
  EXPECT_EQ(s.store.loyaltyBalance(8), 40);
  // The source changes to the store only when a run ends without failures.
  EXPECT_EQ(s.setting("loyalty_source"), "store");
  EXPECT_EQ(s.setting("loyalty_transfer_pending"), "0");
  EXPECT_EQ(s.query("SELECT SUM(points) AS n FROM loyalty_ledger WHERE customer_id = -3")[0]["n"], 10);
}

// A lost answer leaves the till not knowing whether the store added the points. In each case the
// first run fails and the second must end with the same totals, whichever side of the cut the
// store was on.
TEST(TransferPointsToStore, IsNeverAppliedTwiceWhateverFailsBetweenTheTwoSides) {
  struct Case {
    const char* what;
    StoreFault fault;
    std::int64_t storeAfterFirst;  // the store's balance after the failed attempt
    // 0 when the store already has the points and the retry only has to find that out, 1 when they
    // must be sent again.
    std::size_t postsOnRetry;
  } cases[] = {
      {"connection cut after the store applied it",
       StoreFault::dropAfterApply("POST", "/wp-json/wc-pirelloyalty/v1/customers/7/points"), 130, 0},
      {"connection cut before the store saw it",
       StoreFault::dropBeforeApply("POST", "/wp-json/wc-pirelloyalty/v1/customers/7/points"), 30, 1},
      {"refused", StoreFault::refuse("POST", "/wp-json/wc-pirelloyalty/v1/customers/7/points", 400, "rest_invalid",
                                     "Invalid amount."),
       30, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreLink s;
    s.customer(7);
    // These 30 points make mistakes visible: 130 is right, 230 would mean sent twice, and 100
    // would mean the store's own balance was overwritten.
    s.store.setLoyaltyBalance(7, 30);  // points the customer already has at the store
    s.earned(7, 100);
    s.exec("INSERT INTO settings (key, value) VALUES ('loyalty_source', 'local'), ('loyalty_transfer_pending', '1')");
    StoreFault fault = c.fault;
    // The path written in the table gives way to the one the fake builds for this route, so the
    // fault surely matches the request.
    fault.path = s.store.loyaltyPath("customers/7/points");
    // The fault hits one request only, so the retry meets a working store.
    fault.times = 1;
    s.store.addFault(fault);

    TransferResult first = s.t.run(transferPointsToStore(s.t.host(), s.settings()));
    // All three cases count as failed, even the one where the store did apply the points, because
    // the till received no confirmation.
    EXPECT_EQ(first, (TransferResult{0, 1}));
    EXPECT_EQ(s.store.loyaltyBalance(7), c.storeAfterFirst);
    EXPECT_EQ(s.setting("loyalty_source"), "local");
    // The till keeps the points until it knows.
    EXPECT_EQ(s.query("SELECT loyalty_points FROM customers WHERE id = 7")[0]["loyalty_points"], 100);

    s.store.clearRecords();
    TransferResult retry = s.t.run(transferPointsToStore(s.t.host(), s.settings()));
    // Counted as transferred in all the cases, also where no POST was needed because the points
    // had already arrived.
    EXPECT_EQ(retry, (TransferResult{1, 0}));
    // The store's balance is right: its own 30 and the till's 100, once.
    EXPECT_EQ(s.store.loyaltyBalance(7), 130);
    std::size_t posts = 0;
    for (const auto& call : s.store.loyaltyCalls()) posts += call.method == "POST" ? 1 : 0;
    EXPECT_EQ(posts, c.postsOnRetry);
    EXPECT_EQ(s.query("SELECT SUM(points) AS n FROM loyalty_ledger WHERE customer_id = 7")[0]["n"], 0);
    // The till books the transfer once, on the run that settles it; the failed attempt leaves no
    // 'transferred' entry behind.
    EXPECT_EQ(s.query("SELECT COUNT(*) AS n FROM loyalty_ledger WHERE type = 'transferred'")[0]["n"], 1);
    EXPECT_EQ(s.setting("loyalty_source"), "store");
    // The list of transfers with an unknown outcome is empty again, so a later run has nothing to
    // look up.
    EXPECT_EQ(s.setting(UNCONFIRMED_TRANSFERS_KEY), "[]");

    // Nothing is left to send.
    s.store.clearRecords();
    EXPECT_EQ(s.t.run(transferPointsToStore(s.t.host(), s.settings())), (TransferResult{0, 0}));
    EXPECT_EQ(s.store.loyaltyBalance(7), 130);
  }
}

// After a lost answer the store's log is what tells whether the points arrived. While the log
// can't be read, the customer must count as failed and not be sent again, since a second POST
// would make the store's balance 200.
TEST(TransferPointsToStore, AnOutcomeTheLogCannotSettleKeepsTheCustomerOut) {
  StoreLink s;
  s.customer(7);
  s.earned(7, 100);
  StoreFault lost = StoreFault::dropAfterApply("POST", s.store.loyaltyPath("customers/7/points"));
  lost.times = 1;
  s.store.addFault(lost);
  EXPECT_EQ(s.t.run(transferPointsToStore(s.t.host(), s.settings())), (TransferResult{0, 1}));

  const testing::FakeStore::FaultId down =
      s.store.addFault(StoreFault::serverError("GET", s.store.loyaltyPath("customers/7/points/log"), 503));
  EXPECT_EQ(s.t.run(transferPointsToStore(s.t.host(), s.settings())), (TransferResult{0, 1}));
  EXPECT_EQ(s.store.loyaltyBalance(7), 100);  // not sent again blind
  s.store.removeFault(down);
  // With the log readable again, the earlier transfer is recognised: the till's balance goes to 0
  // and the store stays at 100.
  EXPECT_EQ(s.t.run(transferPointsToStore(s.t.host(), s.settings())), (TransferResult{1, 0}));
  EXPECT_EQ(s.store.loyaltyBalance(7), 100);
  EXPECT_EQ(s.query("SELECT loyalty_points FROM customers WHERE id = 7")[0]["loyalty_points"], 0);
}

TEST(DiscardLocalPoints, GivesUpStoreCustomersBalancesOnly) {
  StoreLink s;
  s.customer(7);
  s.exec("INSERT INTO customers (id, first_name) VALUES (-3, 'Till')");
  s.earned(7, 60);
  s.earned(-3, 10);
  s.exec("INSERT INTO settings (key, value) VALUES ('loyalty_source', 'local'), ('loyalty_transfer_pending', '1')");

  // The result counts the customers whose points were given up. Customer -3 is not among them, as
  // the store can't keep points for a customer that exists only at the till.
  EXPECT_EQ(s.t.run(discardLocalPoints(s.t.host())), 1);
  EXPECT_EQ(s.query("SELECT customer_id, points, type FROM loyalty_ledger WHERE type = 'transferred'"),
            Json::parse(R"([{"customer_id":7,"points":-60,"type":"transferred"}])"));
  EXPECT_EQ(s.query("SELECT id, loyalty_points FROM customers ORDER BY id"),
            Json::parse(R"([{"id":-3,"loyalty_points":10},{"id":7,"loyalty_points":0}])"));
  EXPECT_EQ(s.setting("loyalty_source"), "store");
  EXPECT_EQ(s.setting("loyalty_transfer_pending"), "0");
  // Discarding is booked like a transfer, with an entry of -60, but nothing is sent to the store.
  EXPECT_TRUE(s.store.requests().empty());
}

TEST(SaveLoyaltySettings, LocalModeWritesTheRulesAsTyped) {
  StoreLink s;
  s.exec("INSERT INTO settings (key, value) VALUES ('loyalty_source', 'local')");
  SettingsPatch rules = {{"loyalty_earn_ratio", "2,5"}, {"loyalty_expire_enabled", "yes"}, {"store_name", "X"}};
  s.t.run(saveLoyaltySettings(s.t.host(), rules));
  // The decimal comma stays as typed: in local mode the text is not turned into a number on
  // saving.
  EXPECT_EQ(s.setting("loyalty_earn_ratio"), "2,5");
  EXPECT_EQ(s.setting("loyalty_expire_enabled"), "yes");
  EXPECT_EQ(s.setting("store_name"), "");  // not a rule
  EXPECT_TRUE(s.store.requests().empty());
}

// The till sends what was typed as numbers and then saves the rules from the extension's answer,
// not its own input, so both sides hold the same rules.
TEST(SaveLoyaltySettings, StoreModeSendsNumbersAndKeepsTheExtensionsAnswer) {
  StoreLink s;
  s.exec("INSERT INTO settings (key, value) VALUES ('loyalty_source', 'store')");
  testing::LoyaltyRules rules;
  rules.redeemRatio = 40;
  s.store.setLoyaltyRules(rules);
  SettingsPatch typed = {{"loyalty_expire_days", ""},
                         {"loyalty_earn_ratio", "2.50"},
                         {"loyalty_redeem_ratio", "abc"},
                         {"loyalty_expire_enabled", "yes"}};
  s.t.run(saveLoyaltySettings(s.t.host(), typed));
  const auto calls = s.store.loyaltyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PUT");
  // Text that is no number, here "abc", goes out as null, and the extension answers with the ratio
  // of 40 it already had. "2.50" is sent as the number 2.5.
  EXPECT_EQ(toJsonText(calls[0].body),
            R"({"earn_ratio":2.5,"redeem_ratio":null,"expire_enabled":"yes","expire_days":0})");
  EXPECT_EQ(s.setting("loyalty_earn_ratio"), "2.5");
  EXPECT_EQ(s.setting("loyalty_redeem_ratio"), "40");  // what the extension kept
  EXPECT_EQ(s.setting("loyalty_expire_enabled"), "yes");
  EXPECT_EQ(s.setting("loyalty_expire_days"), "0");

  // A refused PUT writes nothing.
  s.store.addFault(StoreFault::refuse("PUT", s.store.loyaltyPath("settings"), 403, "rest_forbidden", "No."));
  SettingsPatch again = {{"loyalty_earn_ratio", "9"}};
  // The store is asked before anything is saved, so its refusal leaves the till on the old rules.
  EXPECT_THROW(s.t.run(saveLoyaltySettings(s.t.host(), again)), StoreError);
  EXPECT_EQ(s.setting("loyalty_earn_ratio"), "2.5");
}

TEST(PointsHistory, FromTheExtensionInStoreModeElseFromTheLedger) {
  StoreLink s;
  s.customer(7);
  s.exec("INSERT INTO customers (id, first_name) VALUES (-3, 'Till')");
  testing::LoyaltyLogEntry older;
  older.points = 30;
  older.description = "Compra <b>web</b>";
  older.dateCreatedGmt = "2025-02-01T10:00:00";
  s.store.addLoyaltyLogEntry(7, older);
  testing::LoyaltyLogEntry newer;
  newer.points = -5;
  newer.type = "spent";
  newer.dateCreatedGmt = "2025-02-02T10:00:00";
  s.store.addLoyaltyLogEntry(7, newer);
  s.earned(-3, 10);
  s.exec("INSERT INTO settings (key, value) VALUES ('loyalty_source', 'store')");

  // The entries come back newest first: the one of -5 points was added last and stands at the
  // front.
  PointsHistory store = s.t.run(pointsHistory(s.t.host(), s.settings(), 7));
  EXPECT_FALSE(store.error);
  ASSERT_EQ(store.entries.size(), 2u);
  EXPECT_EQ(store.entries[0].points, -5);
  EXPECT_EQ(store.entries[0].type, "spent");
  EXPECT_THAT(store.entries[0].created_at, StartsWith("2025-02-02T"));
  EXPECT_EQ(store.entries[1].description, "Compra <b>web</b>");  // data, kept as it came

  // A till customer's history is the ledger's, also in store mode.
  PointsHistory till = s.t.run(pointsHistory(s.t.host(), s.settings(), -3));
  ASSERT_EQ(till.entries.size(), 1u);
  EXPECT_EQ(till.entries[0].points, 10);
  EXPECT_EQ(till.entries[0].type, "earned");

  s.store.addFault(StoreFault::serverError("GET", s.store.loyaltyPath("customers/7/points/log"), 503));
  PointsHistory failed = s.t.run(pointsHistory(s.t.host(), s.settings(), 7));
  // A failed read is returned as an error text with no entries, and not thrown, so the caller has
  // to look at `error` before taking an empty list for an empty history.
  EXPECT_TRUE(failed.entries.empty());
  ASSERT_TRUE(failed.error);
  EXPECT_THAT(*failed.error, StartsWith("GET customers/7/points/log -> 503 "));
  // The error text must not carry the consumer secret.
  EXPECT_THAT(*failed.error, ::testing::Not(HasSubstr("cs_till")));
}

TEST(PointsHistory, TheLedgersNewestFiftyNewestFirst) {
  StoreLink s;
  s.customer(7);
  for (int i = 0; i < 55; ++i) {
    char at[32];
    // The minute is padded to two digits, so the order of the texts is also the order in time.
    std::snprintf(at, sizeof at, "2025-03-01T09:%02d:00.000Z", i);
    s.earned(7, i + 1, at);
  }
  s.earned(7, 100, "2025-03-01T09:54:00.000Z");  // the same time as the newest: the higher id first
  s.exec("INSERT INTO settings (key, value) VALUES ('loyalty_source', 'local')");
  PointsHistory h = s.t.run(pointsHistory(s.t.host(), s.settings(), 7));
  EXPECT_FALSE(h.error);
  // 56 entries are cut to 50: the 100, then 55 down to 7, which are 49 more. The six oldest, 1 to
  // 6, are dropped.
  ASSERT_EQ(h.entries.size(), 50u);
  EXPECT_EQ(h.entries[0].points, 100);
  EXPECT_EQ(h.entries[1].points, 55);
  EXPECT_EQ(h.entries[49].points, 7);
  EXPECT_TRUE(s.store.requests().empty());
}

}  // namespace
}  // namespace tolvan::ui
