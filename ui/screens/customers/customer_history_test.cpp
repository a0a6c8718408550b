/*
 * Checks the order history at two levels. The merge, the sum and the time-stamp reading are called
 * directly with hand-made values, while the loading functions run through a test host with a
 * database and a fake store, both prepared by HistoryFixture. Requests recorded by the fake store
 * show what was asked of it, and faults added to it produce the odd answers and failures.
 */
#include "ui/screens/customers/customer_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/fake_store.h"
#include "tests/support/sale_fixture.h"
#include "tests/support/test_host.h"

namespace tolvan::ui::screens {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::StoreFault;

// Till lines share the status "completed" and store lines "processing", so a case spells out just
// what the merge and the sum look at. Without `woo` the line is a sale not yet uploaded.
HistoryOrder till(std::string ref, std::string at, double total, std::optional<std::int64_t> woo = std::nullopt) {
  return HistoryOrder{"till", woo, std::move(ref), std::move(at), total, "completed"};
}
HistoryOrder web(std::string ref, std::string at, double total, std::optional<std::int64_t> woo) {
  return HistoryOrder{"web", woo, std::move(ref), std::move(at), total, "processing"};
}

// Reduces a list to its references, so that a failed case prints a short, readable order instead
// of whole lines.
std::vector<std::string> refs(const std::vector<HistoryOrder>& orders) {
  std::vector<std::string> out;
  for (const HistoryOrder& o : orders) out.push_back(o.ref);
  return out;
}

// Each case gives both inputs and the references expected, newest first. In the first, store order
// 301 is left out because a till line holds that id, although its time stamp is a second later;
// 250 from noon then falls between the two till sales.
TEST(MergeOrderHistory, ListsAnUploadedOrderOnceAndSortsNewestFirstKeepingTiesInOrder) {
  struct Case {
    const char* what;
    std::vector<HistoryOrder> till, web;
    std::vector<std::string> expected;
  } cases[] = {
      {"an order this till uploaded keeps its till line",
       {till("T-0002", "2025-03-02T10:00:00.000Z", 5, 301), till("T-0001", "2025-03-01T10:00:00.000Z", 3)},
       {web("#301", "2025-03-02T10:00:01Z", 5, 301), web("#250", "2025-03-01T12:00:00Z", 9, 250)},
       {"T-0002", "#250", "T-0001"}},
      {"a store order without an id is never taken for an uploaded one",
       {till("T-0001", "2025-03-01T10:00:00.000Z", 3, 301)},
       {web("#x", "2025-02-01T00:00:00Z", 1, std::nullopt)},
       {"T-0001", "#x"}},
      {"equal time stamps: till lines first, each side in its own order",
       {till("T-a", "2025-03-01T10:00:00Z", 1), till("T-b", "2025-03-01T10:00:00Z", 1)},
       {web("#c", "2025-03-01T10:00:00Z", 1, 1), web("#d", "2025-03-01T10:00:00Z", 1, 2)},
       {"T-a", "T-b", "#c", "#d"}},
      {"texts are compared as texts: a local time without a zone sorts by its digits",
       {till("T-0001", "2025-03-01T10:00:00.000Z", 1)},
       {web("#local", "2025-03-01T11:00:00", 1, 7), web("#old", "2024-12-31T23:59:59Z", 1, 8)},
       {"#local", "T-0001", "#old"}},
      {"nothing from the store", {till("T-0001", "2025-03-01T10:00:00Z", 1)}, {}, {"T-0001"}},
  };
  for (const Case& c : cases) {
    // Adds the case's description to a failure message, since the expectation below is the same
    // line for each case.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refs(mergeOrderHistory(c.till, c.web)), c.expected);
  }
}

TEST(SumOrderTotals, RoundsTheSumToCents) {
  EXPECT_EQ(sumOrderTotals({}), 0);
  // The plain sum is 0.30000000000000004, so exact equality holds because of the rounding.
  EXPECT_EQ(sumOrderTotals({till("a", "", 0.1), till("b", "", 0.2)}), 0.3);
  // 50 till sales and 20 store orders: 70 lines of 0.01 each.
  std::vector<HistoryOrder> lines(70, till("x", "", 0.01));
  EXPECT_EQ(sumOrderTotals(lines), 0.7);
}

// The time zone is process-wide state, so the test sets its own and puts the former one back at
// the end. It uses EXPECT and no ASSERT, because an early return would leave Madrid in force for
// later tests.
TEST(TimeStamps, ReadUtcWithAZoneAndLocalTimeWithout) {
  // Madrid: one hour ahead of UTC in winter.
  const char* saved = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string before = saved ? saved : "";
  setenv("TZ", "Europe/Madrid", 1);
  // Makes the C library take up the changed variable before local times are converted.
  tzset();
  const std::int64_t utc10 = 1740823200000;  // 2025-03-01T10:00:00Z
  EXPECT_EQ(timeStampMillis("2025-03-01T10:00:00.000Z"), utc10);
  EXPECT_EQ(timeStampMillis("2025-03-01T10:00:00Z"), utc10);
  EXPECT_EQ(timeStampMillis("2025-03-01T11:00:00"), utc10);  // local, as the store's date_created
  // A date alone is UTC midnight, ten hours before 10:00 UTC; read as Madrid time it would be
  // eleven hours before.
  EXPECT_EQ(timeStampMillis("2025-03-01"), utc10 - 10 * 3600 * 1000);
  EXPECT_EQ(timeStampMillis(""), std::nullopt);
  EXPECT_EQ(timeStampMillis("yesterday"), std::nullopt);
  EXPECT_EQ(localDateText("yesterday"), "yesterday");
  // An unset variable is removed again and not set to an empty text, which is a different state.
  if (saved) setenv("TZ", before.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// The real host on a temp folder with the fake store over TLS, the store's
// address and keys in the settings.
struct HistoryFixture {
  HistoryFixture()
      : store(server.store()), t({}, [](host::HostOptions& o) { o.extraCaFile = testing::FakeStoreServer::caFile(); }) {
    store.setCredentials("ck_till", "cs_secret_value");
    // The prefix "T-" set here is what the expected references such as "T-0007" come from.
    exec("INSERT INTO settings (key, value) VALUES ('woo_url', '" + server.url() +
         "'), ('consumer_key', 'ck_till'), ('consumer_secret', 'cs_secret_value'), ('ticket_prefix', 'T-')");
  }
  void exec(const std::string& sql) { t.run(testing::execSql(t.host(), sql)); }
  // A till sale of customer `customer`.
  void sale(const std::string& id, std::int64_t customer, const char* ticket, const char* woo, double total,
            const char* at) {
    // `ticket` and `woo` go into the statement unquoted, so a caller passes either digits or the
    // word NULL; `id` and `at` are put in quotes here.
    exec("INSERT INTO orders (id, customer_id, ticket_number, woo_order_id, total, status, created_at) VALUES ('" +
         id + "', " + std::to_string(customer) + ", " + ticket + ", " + woo + ", " + std::to_string(total) +
         ", 'completed', '" + at + "')");
  }

  // Members are built in this order and destroyed in reverse. `store` is a reference obtained from
  // `server`, so the server must come first, and the host `t` is gone before the server it talks
  // to.
  testing::FakeStoreServer server;
  testing::FakeStore& store;
  testing::TestHost t;
};

// The first half checks the mapping of each column, the order, and that customer 8's sale stays
// out. The second half checks the limit with a customer who has more sales than one history reads.
TEST(TillHistory, ReadsTheCustomersNewestFiftySalesWithTheirTicketNumbers) {
  HistoryFixture f;
  f.sale("a", 7, "7", "NULL", 12.5, "2025-03-01T10:00:00.000Z");
  f.sale("b", 7, "12345", "301", 4, "2025-03-02T10:00:00.000Z");
  f.sale("c", 7, "NULL", "NULL", 1, "2025-02-01T10:00:00.000Z");  // before tickets were numbered
  f.sale("d", 8, "8", "NULL", 99, "2025-03-03T10:00:00.000Z");    // another customer's
  CustomerHistory h = f.t.run(loadTillHistory(f.t.host(), 7));
  EXPECT_EQ(h.webError, std::nullopt);
  EXPECT_THAT(h.orders, ElementsAre(HistoryOrder{"till", 301, "T-12345", "2025-03-02T10:00:00.000Z", 4, "completed"},
                                    HistoryOrder{"till", std::nullopt, "T-0007", "2025-03-01T10:00:00.000Z", 12.5,
                                                 "completed"},
                                    HistoryOrder{"till", std::nullopt, "\u2014", "2025-02-01T10:00:00.000Z", 1,
                                                 "completed"}));

  // The 55 sales run from minute 00 to 54 with tickets 100 to 154. The newest 50 are therefore 154
  // down to 105, and the five oldest, 100 to 104, fall away.
  for (int i = 0; i < 55; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2026-01-01T10:%02d:00.000Z", i);
    f.sale("m" + std::to_string(i), 9, std::to_string(100 + i).c_str(), "NULL", 1, at);
  }
  h = f.t.run(loadTillHistory(f.t.host(), 9));
  ASSERT_EQ(h.orders.size(), 50u);
  EXPECT_EQ(h.orders.front().ref, "T-0154");
  EXPECT_EQ(h.orders.back().ref, "T-0105");
}

// Order 301 is already a till line and 303 belongs to another customer, so 302 is the one store
// order that joins the list. It is newer than the till line and comes first.
TEST(WebHistory, MergesTheStoresNewestOrdersAskedForOnePageOfTheCustomer) {
  HistoryFixture f;
  testing::StoreCustomer c;
  c.id = 5;
  c.email = "ana@example.com";
  f.store.addCustomer(c);
  f.store.addOrder({.id = 301, .status = "completed", .customerId = 5, .total = "4.00",
                    .dateCreatedGmt = "2025-03-02T10:00:05"});  // uploaded by this till
  // The order number holds markup on purpose: the history must pass it on character for character.
  f.store.addOrder({.id = 302, .number = "W-<b>302</b>", .status = "on-hold", .customerId = 5, .total = "19.90",
                    .dateCreatedGmt = "2025-03-05T08:00:00"});
  f.store.addOrder({.id = 303, .customerId = 6, .total = "1.00", .dateCreatedGmt = "2025-03-06T08:00:00"});
  const std::vector<HistoryOrder> tillLines = {till("T-0009", "2025-03-02T10:00:00.000Z", 4, 301)};

  CustomerHistory h = f.t.run(addWebHistory(f.t.host(), tillLines, 5));
  EXPECT_EQ(h.webError, std::nullopt);
  EXPECT_THAT(h.orders, ElementsAre(HistoryOrder{"web", 302, "#W-<b>302</b>", "2025-03-05T08:00:00Z", 19.9, "on-hold"},
                                    tillLines[0]));
  const auto asked = f.store.requestsTo("GET", f.store.wcPath("orders"));
  ASSERT_EQ(asked.size(), 1u);
  // Compared as an ordered list, so the test also fixes the sequence of the parameters and that
  // whole numbers are sent as "5" and "20", without decimals.
  std::vector<std::pair<std::string, std::string>> query = asked[0].query;
  EXPECT_THAT(query, ElementsAre(std::pair<std::string, std::string>{"customer", "5"},
                                 std::pair<std::string, std::string>{"per_page", "20"},
                                 std::pair<std::string, std::string>{"orderby", "date"},
                                 std::pair<std::string, std::string>{"order", "desc"}));

  // A customer made at the till is not looked up.
  f.store.clearRecords();
  h = f.t.run(addWebHistory(f.t.host(), tillLines, -1700000000000));
  EXPECT_EQ(h, (CustomerHistory{tillLines, std::nullopt}));
  // The records were cleared just before, so an empty list proves that the negative id led to no
  // request at all.
  EXPECT_THAT(f.store.requests(), IsEmpty());
}

TEST(WebHistory, ReadsOrdersWithMissingOrOddMembersAsTheStoreSentThem) {
  HistoryFixture f;
  // Replaces the store's answer to this one path with a fixed body, which allows members that
  // addOrder would not produce.
  StoreFault answer;
  answer.kind = StoreFault::Kind::Answer;
  answer.method = "GET";
  answer.path = f.store.wcPath("orders");
  answer.status = 200;
  answer.body = R"([
    {"id": 40, "number": null, "status": "completed", "total": "abc", "date_created": "2025-01-02T03:04:05"},
    {"id": 41, "number": 1041, "status": "refunded", "total": 7.5, "date_created_gmt": "", "date_created": "2025-01-03T00:00:00"},
    {"id": 42, "status": "pending", "date_created_gmt": "2025-01-04T00:00:00"}
  ])";
  f.store.addFault(answer);
  const std::vector<HistoryOrder> lines = f.t.run(fetchWebOrders(f.t.host(), 5));
  // Order 40 has a null number, an unreadable total and no GMT time, so it falls back to its id, 0
  // and the local time. Order 41 sends numbers where texts are usual, and its empty GMT time
  // counts as missing. Order 42 has no total and gets 0.
  EXPECT_THAT(lines, ElementsAre(HistoryOrder{"web", 40, "#40", "2025-01-02T03:04:05", 0, "completed"},
                                 HistoryOrder{"web", 41, "#1041", "2025-01-03T00:00:00", 7.5, "refunded"},
                                 HistoryOrder{"web", 42, "#42", "2025-01-04T00:00:00Z", 0, "pending"}));
}

// The four faults cover both ways to fail: the request itself, and a successful answer of the
// wrong shape that fetchWebOrders rejects.
TEST(WebHistory, AFailedRequestKeepsTheTillLinesAndNeverThrows) {
  const std::vector<HistoryOrder> tillLines = {till("T-0001", "2025-03-01T10:00:00.000Z", 3)};
  struct Case {
    const char* what;
    StoreFault fault;
  } cases[] = {
      {"a server error", StoreFault::serverError("GET", "*/orders", 500)},
      {"a refusal", StoreFault::refuse("GET", "*/orders", 401, "woocommerce_rest_cannot_view", "Sorry")},
      {"a connection cut", StoreFault::dropBeforeApply("GET", "*/orders")},
      {"an answer that is no list", StoreFault::malformedBody("GET", "*/orders", "{\"id\": 1}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, so a fault left over from one cannot affect the next.
    HistoryFixture f;
    f.store.addFault(c.fault);
    const CustomerHistory h = f.t.run(addWebHistory(f.t.host(), tillLines, 5));
    // The orders must come back equal and the message must not be empty, but its wording is left
    // open because it comes from the layer that failed.
    EXPECT_EQ(h.orders, tillLines);
    ASSERT_TRUE(h.webError.has_value());
    EXPECT_THAT(*h.webError, Not(IsEmpty()));
  }
}

}  // namespace
}  // namespace tolvan::ui::screens
