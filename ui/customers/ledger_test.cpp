/*
 * Runs the ledger operations against the database of a TestHost and compares the rows and cached
 * balances they leave. A test seeds its tables with exec, drives an operation through spend, earn
 * or afterSale, or starts the sweep directly, then reads back with ledger, balance and cached. The
 * three drivers each open a transaction and run a small coroutine inside it, because those
 * operations expect one from their caller. The time is passed in as a constant, so timestamps can
 * be compared as exact text.
 */
#include "ui/customers/ledger.h"

#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_host.h"

namespace tolvan::ui {
namespace {

using testing::TestHost;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Milliseconds since the epoch for 2025-05-01T12:00:00.000Z. The sweep tests place their expiry
// dates before, exactly at and after this instant.
const TimePoint kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1746100800000));
constexpr const char* kNowIso = "2025-05-01T12:00:00.000Z";

// Runs statements one by one; ";\n" separates them.
Task<void> exec(Host& host, std::string script) {
  DatabaseHandle db = co_await getDb(host);
  std::size_t start = 0;
  while (start < script.size()) {
    // Splitting on a semicolon plus newline, not on the semicolon alone, lets a trigger body keep
    // its inner semicolons as part of one statement.
    std::size_t end = script.find(";\n", start);
    // The last statement needs no separator; it runs to the end of the script, and `start` then
    // lands past the size and ends the loop.
    if (end == std::string::npos) end = script.size();
    co_await db.execute(script.substr(start, end - start));
    start = end + 2;
  }
}

// The text is taken by value so that the coroutine owns it while it is suspended.
Task<Json> query(Host& host, std::string sql) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await db.select(std::move(sql));
}

// The ledger's rows, oldest first, each as its values in `columns` order.
std::vector<std::string> ledger(TestHost& t, std::string columns = "customer_id, points, points_remaining, type") {
  Json rows = t.run(query(t.host(), "SELECT " + columns + " FROM loyalty_ledger ORDER BY id"));
  std::vector<std::string> out;
  for (const Json& row : rows) {
    std::string line;
    // dump() writes each value as JSON, so text shows in quotes, NULL as null and numbers bare, as
    // in `50 20 "earned" null`. An expectation therefore also tells a stored number from a stored
    // text.
    for (const auto& [name, value] : row.items()) line += (line.empty() ? "" : " ") + value.dump();
    out.push_back(line);
  }
  return out;
}

std::int64_t cached(TestHost& t, std::int64_t customer) {
  // The lambda captures nothing and takes the id as a parameter: captures live in the lambda
  // object, whereas parameters are copied into the coroutine's frame.
  auto flow = [](Host& host, std::int64_t id) -> Task<std::int64_t> {
    DatabaseHandle db = co_await getDb(host);
    co_return co_await cachedLoyaltyBalance(db, id);
  };
  return t.run(flow(t.host(), customer));
}

// Sums the ledger itself, so a test can tell the true balance from the copy that cached() reads.
std::int64_t balance(TestHost& t, std::int64_t customer) {
  auto flow = [](Host& host, std::int64_t id) -> Task<std::int64_t> {
    DatabaseHandle db = co_await getDb(host);
    co_return co_await ledgerBalance(db, id);
  };
  return t.run(flow(t.host(), customer));
}

// For every customer, the points add up to what the spendable entries hold.
void expectConsistent(TestHost& t) {
  // Only 'earned' and 'adjusted' rows count as holding points. Rows of 50, 100, -60 and -70 total
  // 20, so the remainders of the two earned ones must add up to 20 as well.
  Json sums = t.run(query(t.host(),
                          "SELECT customer_id, SUM(points) AS total, "
                          "SUM(CASE WHEN type IN ('earned', 'adjusted') THEN points_remaining ELSE 0 END) AS held "
                          "FROM loyalty_ledger GROUP BY customer_id"));
  for (const Json& s : sums) EXPECT_EQ(s["total"], s["held"]) << "customer " << s["customer_id"];
}

// A transaction body returns no value, so the outcome leaves through the reference `spent`.
Task<void> spendSteps(Transaction& tx, std::int64_t customer, std::int64_t points, bool& spent) {
  std::string type = "spent";
  std::optional<std::string> order = "o-1";
  std::string description;
  spent = co_await spendPoints(tx, customer, points, std::move(type), std::move(order), std::move(description), kNow);
}

bool spend(TestHost& t, std::int64_t customer, std::int64_t points) {
  bool spent = false;
  // Capturing `spent` by reference works because t.run returns only once the transaction has
  // finished, while the variable is still in scope.
  std::function<Task<void>(Transaction&)> body = [&spent, customer, points](Transaction& tx) {
    return spendSteps(tx, customer, points, spent);
  };
  t.run(inTransaction(t.host(), std::move(body)));
  return spent;
}

Task<void> earnSteps(Transaction& tx, std::int64_t customer, std::int64_t points, LoyaltyConfig config) {
  std::string type = "earned";
  std::optional<std::string> order = "o-2";
  std::string description;
  co_await earnPoints(tx, customer, points, std::move(type), std::move(order), std::move(description), config, kNow);
}

// Zero points are passed on as they are, which lets a test check that earnPoints itself writes
// nothing for them.
void earn(TestHost& t, std::int64_t customer, std::int64_t points, LoyaltyConfig config) {
  std::function<Task<void>(Transaction&)> body = [customer, points, config](Transaction& tx) {
    return earnSteps(tx, customer, points, config);
  };
  t.run(inTransaction(t.host(), std::move(body)));
}

Task<void> afterSaleSteps(Transaction& tx, std::vector<std::string> before, SaleInput sale) {
  // These statements run on the same transaction as the sale step, so what they write is still
  // uncommitted when the step reads it.
  for (std::string& statement : before) co_await tx.execute(std::move(statement));
  const std::string orderId = "ord-1";
  co_await applyLoyaltyAfterSale(tx, sale, orderId, kNow);
}

void afterSale(TestHost& t, SaleInput sale, std::vector<std::string> before = {}) {
  std::function<Task<void>(Transaction&)> body = [before, sale](Transaction& tx) {
    // Both arguments are copied into the coroutine's frame, so moving the statements out of
    // `before` there leaves the captured vector intact.
    return afterSaleSteps(tx, before, sale);
  };
  t.run(inTransaction(t.host(), std::move(body)));
}

TEST(LoyaltyConfig, ReadsTheRulesFromTheSettings) {
  // The second case ignores the blanks around 1.5 and keeps fractions. The third gives 0 for empty
  // text, for letters and for a decimal comma, and takes "YES" as off because the comparison is
  // exact. The fourth lets a negative ratio through but turns Infinity into 0.
  struct Case {
    const char* earn;
    const char* redeem;
    const char* expire;
    const char* days;
    LoyaltyConfig want;
  } cases[] = {
      {"1", "20", "yes", "365", {1, 20, true, 365}},
      {" 1.5 ", "0.5", "no", "30.5", {1.5, 0.5, false, 30.5}},
      {"", "abc", "YES", "7,5", {0, 0, false, 0}},
      {"0", "-3", "", "Infinity", {0, -3, false, 0}},
  };
  for (const Case& c : cases) {
    // Starting from the defaults, each case overrides just the four keys that loyaltyConfig reads.
    Settings s = DEFAULT_SETTINGS;
    s.set("loyalty_earn_ratio", c.earn);
    s.set("loyalty_redeem_ratio", c.redeem);
    s.set("loyalty_expire_enabled", c.expire);
    s.set("loyalty_expire_days", c.days);
    EXPECT_EQ(loyaltyConfig(s), c.want) << c.earn << " / " << c.redeem << " / " << c.days;
  }
  for (const auto& [source, active] : {std::pair{"off", false}, {"local", true}, {"store", true}}) {
    Settings s = DEFAULT_SETTINGS;
    s.set("loyalty_source", source);
    EXPECT_EQ(isLoyaltyActive(s), active) << source;
  }
}

TEST(LedgerBalance, SumOfPointsNeverBelowZeroAndCachedOnRefresh) {
  TestHost t;
  // Customer 1 adds up to 100 - 30 = 70, customer 2 to -10, and customer 3 has no rows, so its SUM
  // is NULL.
  t.run(exec(t.host(),
             "INSERT INTO customers (id, first_name) VALUES (1, 'Ana'), (2, 'Bea'), (3, 'Cris');\n"
             "INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) VALUES "
             "(1, 100, 70, 'earned', 'a'), (1, -30, 0, 'spent', 'b'), (2, -10, 0, 'spent', 'a')"));
  EXPECT_EQ(balance(t, 1), 70);
  EXPECT_EQ(balance(t, 2), 0);  // a ledger below 0 counts as 0
  EXPECT_EQ(balance(t, 3), 0);  // no rows at all

  auto refresh = [](Host& host) -> Task<void> {
    DatabaseHandle db = co_await getDb(host);
    for (std::int64_t id : {1, 2, 4}) co_await refreshLoyaltyBalance(db, id);
  };
  // The value 99 matches no balance in the ledger, so it shows which customers were rewritten and
  // which were left alone.
  t.run(exec(t.host(), "UPDATE customers SET loyalty_points = 99"));
  t.run(refresh(t.host()));
  EXPECT_EQ(cached(t, 1), 70);
  EXPECT_EQ(cached(t, 2), 0);
  EXPECT_EQ(cached(t, 3), 99);  // not refreshed
  EXPECT_EQ(cached(t, 4), 0);   // no customer row, and none is made
  EXPECT_EQ(t.run(query(t.host(), "SELECT COUNT(*) AS n FROM customers"))[0]["n"], 3);
}

// The February entry is inserted before the January one, so that id order and date order disagree
// and the test can tell which of them decides.
TEST(SpendPoints, TakesOldestRemaindersAppendsTheSpendingAndRefreshesTheCache) {
  TestHost t;
  t.run(exec(t.host(),
             "INSERT INTO customers (id, first_name, loyalty_points) VALUES (1, 'Ana', 90);\n"
             "INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) VALUES "
             "(1, 50, 50, 'earned', '2025-02-01T10:00:00.000Z'), "
             "(1, 100, 40, 'earned', '2025-01-01T10:00:00.000Z'), "
             "(1, -60, 0, 'spent', '2025-01-15T10:00:00.000Z')"));
  // The January entry gives its whole remainder of 40 and the February one the other 30, which
  // leaves it at 20. The cached balance agrees: 50 + 100 - 60 - 70 = 20.
  EXPECT_TRUE(spend(t, 1, 70));
  EXPECT_THAT(ledger(t, "points, points_remaining, type, order_id, description, created_at, expiry_date"),
              ElementsAre("50 20 \"earned\" null null \"2025-02-01T10:00:00.000Z\" null",
                          "100 0 \"earned\" null null \"2025-01-01T10:00:00.000Z\" null",
                          "-60 0 \"spent\" null null \"2025-01-15T10:00:00.000Z\" null",
                          "-70 0 \"spent\" \"o-1\" \"\" \"2025-05-01T12:00:00.000Z\" null"));
  EXPECT_EQ(cached(t, 1), 20);
  expectConsistent(t);
}

TEST(SpendPoints, RefusedOrNothingToSpendWritesNothing) {
  TestHost t;
  t.run(exec(t.host(),
             "INSERT INTO customers (id, first_name, loyalty_points) VALUES (1, 'Ana', 70);\n"
             "INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) VALUES "
             "(1, 100, 70, 'earned', 'a'), (1, -30, 0, 'spent', 'b')"));
  const auto before = ledger(t);
  // The balance is 100 - 30 = 70, so 80 is refused whole; no part of it is taken from the 70 that
  // are there.
  EXPECT_FALSE(spend(t, 1, 80));
  EXPECT_FALSE(spend(t, 1, 0));
  EXPECT_FALSE(spend(t, 2, 1));  // a customer without entries
  // The same rule for earning: 0 points append no row, even with expiry switched on.
  earn(t, 1, 0, LoyaltyConfig{1, 20, true, 30});
  EXPECT_EQ(ledger(t), before);
  EXPECT_EQ(cached(t, 1), 70);
}

// Spending 60 lowers the first remainder to 0 and the second to 30 before the trigger rejects the
// "spent" row. Only the rollback of the whole transaction can bring back 50 and 40.
TEST(SpendPoints, AFailureHalfwayLeavesTheRemaindersAsTheyWere) {
  TestHost t;
  t.run(exec(t.host(),
             "INSERT INTO customers (id, first_name, loyalty_points) VALUES (1, 'Ana', 90);\n"
             "INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) VALUES "
             "(1, 50, 50, 'earned', 'a'), (1, 40, 40, 'earned', 'b');\n"
             // The remainders are lowered before the spending's entry is appended.
             "CREATE TRIGGER refuse_spent BEFORE INSERT ON loyalty_ledger WHEN NEW.type = 'spent' "
             "BEGIN SELECT RAISE(ABORT, 'ledger refused'); END"));
  const auto before = ledger(t);
  try {
    spend(t, 1, 60);
    // Reached only if nothing was thrown; without this line a spending that went through would
    // skip the catch block and its check on the message.
    ADD_FAILURE() << "the spending should fail";
  } catch (const HostError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("ledger refused"));
  }
  EXPECT_EQ(ledger(t), before);
  EXPECT_EQ(cached(t, 1), 90);
}

TEST(EarnPoints, AppendsWithTheRulesExpiryAndRefreshesTheCache) {
  TestHost t;
  t.run(exec(t.host(), "INSERT INTO customers (id, first_name) VALUES (1, 'Ana')"));
  const LoyaltyConfig expiring{1, 20, true, 30};
  earn(t, 1, 25, expiring);
  // Expiry is off here, so the 30 days are ignored and the row gets a NULL date.
  earn(t, 1, 5, LoyaltyConfig{1, 20, false, 30});
  // The expected date comes from the same function that earnPoints calls, so this test checks that
  // the date is stored with the row, not how it is worked out.
  const std::string expiry = pointsExpiryDate(expiring, kNow).value();
  EXPECT_THAT(ledger(t, "points, points_remaining, type, order_id, description, created_at, expiry_date"),
              ElementsAre("25 25 \"earned\" \"o-2\" \"\" \"2025-05-01T12:00:00.000Z\" \"" + expiry + "\"",
                          "5 5 \"earned\" \"o-2\" \"\" \"2025-05-01T12:00:00.000Z\" null"));
  EXPECT_EQ(cached(t, 1), 30);
}

// Customer 1 has 40 points due and 10 spent ones past their date; customer 2
// has points due exactly now and points due later; customer 3 has an entry the
// till did not write, with values of the wrong types.
constexpr const char* kSweepLedger =
    "INSERT INTO customers (id, first_name, loyalty_points) VALUES (1, 'Ana', 40), (2, 'Bea', 55), (3, 'Cris', 0);\n"
    "INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at, expiry_date) VALUES "
    "(1, 100, 40, 'earned', '2024-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z'), "
    "(1, -60, 0, 'spent', '2024-06-01T00:00:00.000Z', NULL), "
    "(1, 10, 0, 'earned', '2024-02-01T00:00:00.000Z', '2025-02-01T00:00:00.000Z'), "
    "(1, -10, 0, 'spent', '2024-06-01T00:00:00.000Z', NULL), "
    "(2, 30, 30, 'earned', '2024-05-01T12:00:00.000Z', '2025-05-01T12:00:00.000Z'), "
    "(2, 25, 25, 'earned', '2025-04-01T00:00:00.000Z', '2026-04-01T00:00:00.000Z'), "
    "(3, 'lots', 'some', 'earned', 5, 20200101)";

// Only the first row is due. Customer 1's other dated entry has nothing left, customer 2's entries
// expire exactly now and next year, and customer 3's texts read as 0 points.
TEST(ExpirePoints, ZeroesDueRemaindersWithAnExpiredEntryEach) {
  TestHost t;
  t.run(exec(t.host(), kSweepLedger));
  const auto before = ledger(t);
  t.run(expirePoints(t.host(), kNow));

  auto after = ledger(t, "customer_id, points, points_remaining, type, order_id, description, created_at, expiry_date");
  ASSERT_EQ(after.size(), before.size() + 1);
  // The new row carries -40, the remainder that was left, not the 100 points first earned.
  EXPECT_EQ(after.back(), "1 -40 0 \"expired\" null \"Puntos caducados\" \"2025-05-01T12:00:00.000Z\" null");
  auto shortForm = ledger(t);
  EXPECT_EQ(shortForm[0], "1 100 0 \"earned\"");
  // Putting the one changed row back and dropping the appended one should give the earlier
  // snapshot, which proves that the remaining rows were untouched.
  shortForm[0] = before[0];
  shortForm.pop_back();
  EXPECT_EQ(shortForm, before);  // nothing else changed
  EXPECT_EQ(cached(t, 1), 0);
  // The 30 points dated exactly now stay, since an entry expires only once its date lies before
  // now; 30 + 25 = 55.
  EXPECT_EQ(cached(t, 2), 55);

  // A second sweep finds nothing more to do.
  t.run(expirePoints(t.host(), kNow));
  // A zeroed remainder no longer passes the sweep's `points_remaining > 0`, so the entry cannot be
  // picked up again.
  EXPECT_EQ(ledger(t).size(), before.size() + 1);
}

// Customer 1 has two due entries, one of them 'adjusted', and customer 2 has one due and one dated
// 2026, so the sweeps meet several entries per customer and one that must survive.
TEST(ExpirePoints, SweepsRunningAtOnceExpireEachEntryOnce) {
  TestHost t;
  t.run(exec(t.host(),
             "INSERT INTO customers (id, first_name) VALUES (1, 'Ana'), (2, 'Bea');\n"
             "INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at, expiry_date) VALUES "
             "(1, 40, 40, 'earned', '2024-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z'), "
             "(2, 13, 13, 'earned', '2024-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z'), "
             "(1, 7, 7, 'adjusted', '2024-02-01T00:00:00.000Z', '2025-02-01T00:00:00.000Z'), "
             "(2, 20, 20, 'earned', '2025-04-01T00:00:00.000Z', '2026-04-01T00:00:00.000Z')"));
  // Both sweeps are spawned before either future is waited for, so the second does not depend on
  // the first having ended.
  auto first = boost::asio::co_spawn(t.loop().executor(), expirePoints(t.host(), kNow), boost::asio::use_future);
  auto second = boost::asio::co_spawn(t.loop().executor(), expirePoints(t.host(), kNow), boost::asio::use_future);
  // get() also rethrows an exception from the sweep, so a database failure in either one fails the
  // test.
  first.get();
  second.get();

  Json expired = t.run(query(t.host(),
                             "SELECT customer_id, points FROM loyalty_ledger WHERE type = 'expired' "
                             "ORDER BY customer_id, points"));
  // An entry expired twice would show up here as a repeated row. Customer 1 ends at 47 - 47 = 0
  // and customer 2 at 33 - 13 = 20.
  EXPECT_EQ(expired, Json::parse(R"([{"customer_id":1,"points":-40},{"customer_id":1,"points":-7},
                                      {"customer_id":2,"points":-13}])"));
  EXPECT_EQ(cached(t, 1), 0);
  EXPECT_EQ(cached(t, 2), 20);
  expectConsistent(t);
}

TEST(ApplyLoyaltyAfterSale, LocalModeRedeemsThenEarnsOnTheOrder) {
  TestHost t;
  t.run(exec(t.host(),
             "INSERT INTO customers (id, first_name, loyalty_points) VALUES (7, 'Ana', 100);\n"
             "INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) VALUES "
             "(7, 100, 100, 'earned', '2025-01-01T00:00:00.000Z')"));
  SaleInput sale;
  sale.customerId = 7;
  sale.pointsSpent = 60;
  sale.total = 23.90;
  // The rules are written in the same transaction: the step must read them there.
  afterSale(t, sale,
            {"INSERT INTO settings (key, value) VALUES ('loyalty_source', 'local'), ('loyalty_earn_ratio', '1'), "
             "('loyalty_expire_enabled', 'yes'), ('loyalty_expire_days', '30')"});
  // Has to mirror the rules inserted above: expiry on, 30 days.
  const std::string expiry = pointsExpiryDate(LoyaltyConfig{1, 20, true, 30}, kNow).value();
  // The "spent" row stands before the new "earned" one, which shows the order of the two steps.
  // The old entry keeps 100 - 60 = 40, the total of 23.90 earns 23, and the cached balance becomes
  // 40 + 23 = 63.
  EXPECT_THAT(ledger(t, "customer_id, points, points_remaining, type, order_id, description, expiry_date"),
              ElementsAre("7 100 40 \"earned\" null null null",
                          "7 -60 0 \"spent\" \"ord-1\" \"\" null",
                          "7 23 23 \"earned\" \"ord-1\" \"\" \"" + expiry + "\""));
  EXPECT_EQ(cached(t, 7), 63);
  expectConsistent(t);
}

TEST(ApplyLoyaltyAfterSale, WritesNothingWithoutACustomerOrOutsideLocalMode) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> customer;
    const char* source;
  } cases[] = {
      {"store mode", 7, "store"},
      {"loyalty off", 7, "off"},
      {"no customer", std::nullopt, "local"},
      {"customer 0", 0, "local"},
  };
  for (const Case& c : cases) {
    // A fresh host for each case, so that no settings or rows carry over from the one before.
    TestHost t;
    // A customer with id 0 really exists here, so the empty ledger in the last case comes from the
    // check on the id and not from a missing row.
    t.run(exec(t.host(), std::string("INSERT INTO customers (id, first_name) VALUES (7, 'Ana'), (0, 'Guest');\n"
                                     "INSERT INTO settings (key, value) VALUES ('loyalty_source', '") +
                             c.source + "')"));
    SaleInput sale;
    sale.customerId = c.customer;
    sale.pointsSpent = 10;
    // A total of 50 would earn points if the step went ahead, so an empty ledger shows that it
    // stopped early.
    sale.total = 50;
    afterSale(t, sale);
    EXPECT_THAT(ledger(t), IsEmpty()) << c.what;
  }
}

TEST(ApplyLoyaltyAfterSale, ASpendingAboveTheBalanceIsPassedOverAndTheSaleStillEarns) {
  TestHost t;
  t.run(exec(t.host(),
             "INSERT INTO customers (id, first_name, loyalty_points) VALUES (-1740821400123, 'Eva', 100);\n"
             "INSERT INTO settings (key, value) VALUES ('loyalty_source', 'local');\n"
             "INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) VALUES "
             "(-1740821400123, 100, 100, 'earned', 'a')"));
  SaleInput sale;
  // A negative id too large for 32 bits has to pass unchanged through the sale, the bound values
  // and the rows read back.
  sale.customerId = -1740821400123;
  sale.pointsSpent = 500;
  sale.total = 23.90;
  afterSale(t, sale);
  // The 500 points are refused whole, so the old entry keeps its 100 and no "spent" row appears;
  // the 23 earned points bring the balance to 123.
  EXPECT_THAT(ledger(t), ElementsAre("-1740821400123 100 100 \"earned\"", "-1740821400123 23 23 \"earned\""));
  EXPECT_EQ(cached(t, -1740821400123), 123);
}

}  // namespace
}  // namespace tolvan::ui
