/*
 * Drives the three upload steps and their helpers against a fake store served over TLS on
 * loopback, with a real host and a real local database. A case writes local rows through SQL, may
 * add faults to the fake store, runs a step to its end, and then compares the step's result, the
 * store's records and the local rows. The fixture holds one store and one host for the whole test,
 * so cases run in a loop must clear faults, records and rows themselves. Steps that should count
 * as one run share an UploadRun; a call without one starts with nothing remembered.
 */
#include "ui/sync/uploads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "tests/support/fake_store.h"
#include "tests/support/sale_fixture.h"
#include "tests/support/test_host.h"
#include "ui/core/json_text.h"
#include "ui/core/settings.h"

namespace tolvan::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::StoreFault;

// Replaces the default wait of 250 ms between records, which would add more than a second to each
// step over six records. Only the test of the pause itself passes another value.
constexpr std::chrono::milliseconds kNoPause{0};

// The fake store over TLS on loopback, and a real host that trusts its CA and
// has the store's address and keys in its settings.
class Uploads : public ::testing::Test {
 public:
  // The members are built before this body runs, so exec can already use the host. The key and
  // secret given to the store must equal those written to the settings below, or the store would
  // not know the till's requests.
  Uploads()
      : store(server.store()), t({}, [](host::HostOptions& o) { o.extraCaFile = testing::FakeStoreServer::caFile(); }) {
    store.setCredentials("ck_till", "cs_till");
    // The store taxes as the orders below were sold: 10 % in its standard class.
    store.setSetting("general", "woocommerce_calc_taxes", "yes");
    // Only a 10 % rate exists at the store. Orders below also have lines at 21 %, a rate for which
    // a fee line finds no class and so goes untaxed.
    testing::StoreTaxRate standard;
    standard.rate = "10.0000";
    store.addTaxRate(standard);
    exec("INSERT INTO settings (key, value) VALUES ('woo_url', '" + server.url() +
         "'), ('consumer_key', 'ck_till'), ('consumer_secret', 'cs_till')");
  }

  void exec(const std::string& sql) { t.run(testing::execSql(t.host(), sql)); }
  Json query(const std::string& sql) { return t.run(testing::querySql(t.host(), sql)); }
  // Reads the settings at the time of the call, so a test must write any setting the client
  // depends on before it asks for one.
  WooClient client() { return WooClient(t.host(), t.run(loadSettings(t.host()))); }

  // The order of these three members matters: `store` refers into `server`, so it is bound after
  // it, and the host, declared last, is destroyed first, while the server still exists.
  testing::FakeStoreServer server;
  testing::FakeStore& store;
  testing::TestHost t;
};

// ---- Local orders as recorded by a sale ----

struct Item {
  std::int64_t productId;
  std::string name;
  // May be fractional, as with 1.5 of a custom line below.
  double qty;
  double unitPrice;
  // None stands for a line recorded without a list price, whose subtotal then equals its total in
  // the body sent.
  std::optional<double> listPrice;
  double lineTotal;
  // None means no rate was recorded, stored as NULL; this is kept apart from a rate of 0.
  std::optional<double> taxRate;
};

struct Payment {
  std::string method;
  double amount;
};

// Holds what the upload reads of a sale. The status is not a member because insertOrder writes
// 'pending' for each order, and `synced_at` is left unset, so the first attempt at a seeded order
// does no lookup at the store.
struct LocalOrder {
  std::string id;
  std::string createdAt;
  std::optional<std::int64_t> customerId;
  // Used for the store's payment method only when the order has no payment parts, or one that
  // agrees with it; two or more parts make the order go as "pos" whatever stands here.
  std::string paymentMethod = "card";
  double pointsSpent = 0;
  double pointsDiscount = 0;
  std::optional<double> total;  // none: the lines' totals less the points discount
  std::vector<Item> items;
  std::vector<Payment> payments;
};

// Keeps an absent value as JSON null, so that the column becomes NULL instead of 0. The difference
// counts for list prices, where 0 would be a real price.
Json nullable(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

Task<void> insertOrder(const Sql& tx, const LocalOrder& o) {
  Json values = Json::array();
  values.push_back(o.id);
  values.push_back(o.customerId ? Json(*o.customerId) : Json());
  values.push_back(o.paymentMethod);
  values.push_back(o.pointsSpent);
  values.push_back(o.pointsDiscount);
  values.push_back(o.createdAt);
  // Starts from the discount as a negative amount and adds the lines: one line of 2.5 with no
  // discount gives 2.5, and lines of 12, 10 and 3 with a discount of 10 give 15. No tax is added,
  // so with prices before tax this is a net sum.
  double total = -o.pointsDiscount;
  for (const Item& i : o.items) total += i.lineTotal;
  values.push_back(o.total.value_or(total));
  co_await tx.execute(
      "INSERT INTO orders (id, customer_id, payment_method, points_spent, points_discount, created_at, total, "
      "sync_status) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending')",
      std::move(values));
  for (const Item& i : o.items) {
    Json v = Json::array();
    v.push_back(o.id);
    v.push_back(i.productId);
    v.push_back(i.name);
    v.push_back(i.qty);
    v.push_back(i.unitPrice);
    v.push_back(nullable(i.listPrice));
    v.push_back(i.lineTotal);
    v.push_back(nullable(i.taxRate));
    co_await tx.execute(
        "INSERT INTO order_items (order_id, product_id, name, qty, unit_price, list_price, line_total, tax_rate) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        std::move(v));
  }
  // The parts are numbered from 1 in the order given, which is the order in which the title and
  // the payment meta entry are expected to list them.
  int seq = 1;
  for (const Payment& p : o.payments) {
    Json v = Json::array();
    v.push_back(o.id);
    v.push_back(seq++);
    v.push_back(p.method);
    v.push_back(p.amount);
    co_await tx.execute("INSERT INTO order_payments (order_id, seq, method, amount) VALUES (?, ?, ?, ?)", std::move(v));
  }
}

// Takes the vector by value so that it lives in this coroutine's frame. The transaction body holds
// only a reference to it, and the await below keeps the frame alive until that body has finished.
Task<void> seedOrders(Host& host, std::vector<LocalOrder> orders) {
  std::function<Task<void>(Transaction&)> body = [&orders](Transaction& tx) -> Task<void> {
    for (const LocalOrder& o : orders) co_await insertOrder(tx, o);
  };
  co_await inTransaction(host, std::move(body));
}

// Puts the number in the first eight characters, because that is the part of an id an error line
// shows: order 1 appears as "Pedido 00000001". Ids stay distinct there for numbers of up to eight
// digits.
std::string orderId(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08d-0000-4000-8000-000000000000", n);
  return buf;
}

// Uses the number as the minute, so it must stay within 0 to 59. The two-digit padding makes the
// texts sort in the same order as the numbers, which is what the oldest-first order of the step
// rests on.
std::string createdAt(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-03-01T09:%02d:00.000Z", n);
  return buf;
}

// A small catalogue in both places: simple products 1-3, variable 10 with its variation 11.
void seedProducts(Uploads& s) {
  // The store's price is the same for all three, while the local prices differ. Order lines carry
  // their own amounts as `subtotal` and `total`, so neither price decides what an order costs.
  for (std::int64_t id : {1, 2, 3}) {
    testing::StoreProduct p;
    p.id = id;
    p.name = "Product " + std::to_string(id);
    p.regularPrice = "2.50";
    s.store.addProduct(p);
  }
  testing::StoreProduct parent;
  parent.id = 10;
  parent.name = "T-shirt";
  parent.type = "variable";
  s.store.addProduct(parent);
  testing::StoreVariation v;
  v.id = 11;
  v.parentId = 10;
  v.regularPrice = "15";
  s.store.addVariation(v);
  // The local row of 11 names 10 as its parent. That link is what lets the upload send the line as
  // product 10 with variation 11; without it the variation's id would go out as a plain product.
  s.exec(
      "INSERT INTO products (id, parent_id, type, name, price) VALUES (1, NULL, 'simple', 'Product 1', 2.5), "
      "(2, NULL, 'simple', 'Product 2', 12.1), (3, NULL, 'simple', 'Product 3', 0.1), "
      "(10, NULL, 'variable', 'T-shirt', 0), (11, 10, 'variation', 'T-shirt M', 15)");
}

// An order of one catalogue line; product 999 is missing from the store, which refuses it.
LocalOrder oneLineOrder(int n, std::int64_t productId, std::optional<std::int64_t> customer = std::nullopt) {
  LocalOrder o;
  o.id = orderId(n);
  o.createdAt = createdAt(n);
  o.customerId = customer;
  // One unit sold at its list price of 2.5 with a 10 % rate, paid in full by one card part. The
  // till's total is thus 2.5, and an accepted order adds no line about a differing total.
  o.items.push_back({productId, "Product", 1, 2.5, 2.5, 2.5, 10.0});
  o.payments.push_back({"card", 2.5});
  return o;
}

// Faults for a pattern of orders, oldest first: A accepted, R refused by the
// store (an unknown product), L a failure of the link (503 before the store
// writes anything). Each run of L is one fault rule, letting through the
// requests since the previous run.
void linkFailuresFor(testing::FakeStore& store, const std::string& pattern) {
  // Counts the orders that reach the store normally between two runs of failures. For "LLRLLLLA"
  // the first rule skips 0 and fails 2; the R makes this 1, so the second rule skips 1 and fails
  // 4, and the final A meets no rule.
  int since = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] != 'L') {
      ++since;
      ++i;
      continue;
    }
    // Finds the end of the run of L, so that its length becomes the number of times one rule
    // fires. The outer loop then goes on from there, past the whole run.
    std::size_t end = i;
    while (end < pattern.size() && pattern[end] == 'L') ++end;
    StoreFault f = StoreFault::serverError("POST", store.wcPath("orders"), 503);
    f.skip = since;
    f.times = static_cast<int>(end - i);
    store.addFault(f);
    since = 0;
    i = end;
  }
}

// Each pattern separates two counts: failures in all, and failures of the link in a row.
// "LLRLLLLA" has seven failures but at most four link failures in a row, so its last order is
// still sent. "LLLLL" reaches the limit with nothing left to try, and so expects no stop line.
TEST_F(Uploads, OnlyFailuresOfTheLinkStopTheOrderStep) {
  struct Case {
    const char* pattern;
    std::int64_t pushed;
    std::vector<std::string> statuses;
    std::optional<std::string> stopLine;
  } cases[] = {
      // Refusals never hold back the order after them.
      {"RRRRRA", 1, {"error", "error", "error", "error", "error", "synced"}, std::nullopt},
      {"LLLLLLL",
       0,
       {"error", "error", "error", "error", "error", "pending", "pending"},
       "Sincronización detenida tras 5 fallos seguidos. Quedan 2 pedidos pendientes."},
      {"LLLLL", 0, {"error", "error", "error", "error", "error"}, std::nullopt},
      // A refusal is an answer: the link works, and the count starts again.
      {"LLRLLLLA", 1, {"error", "error", "error", "error", "error", "error", "error", "synced"}, std::nullopt},
      {"ALLLLLA",
       1,
       {"synced", "error", "error", "error", "error", "error", "pending"},
       "Sincronización detenida tras 5 fallos seguidos. Quedan 1 pedidos pendientes."},
  };
  seedProducts(*this);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    exec("DELETE FROM order_payments");
    exec("DELETE FROM order_items");
    exec("DELETE FROM orders");
    // A rule can outlive its case: with "LLLLLLL" the step stops after five requests, leaving two
    // uses of a rule made for seven. Those would fail the first orders of the next pattern.
    store.clearFaults();
    const std::string pattern = c.pattern;
    std::vector<LocalOrder> orders;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      // The order ids repeat from case to case although the store keeps the orders it accepted.
      // That does not matter here, since freshly inserted rows have no earlier attempt and so are
      // sent without a lookup by id.
      orders.push_back(oneLineOrder(static_cast<int>(i + 1), pattern[i] == 'R' ? 999 : 1));
    }
    // Recorded out of order: the step goes by created_at.
    std::reverse(orders.begin(), orders.end());
    t.run(seedOrders(t.host(), orders));
    linkFailuresFor(store, pattern);

    const WooClient woo = client();
    PushOrdersResult r = t.run(pushOrders(t.host(), woo, {}, kNoPause));

    EXPECT_EQ(r.ordersPushed, c.pushed);
    std::vector<std::size_t> failed;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (c.statuses[i] == "error") failed.push_back(i);
    }
    // Exact on purpose: besides one line per failed order and the stop line there may be no other,
    // so an accepted order whose total differed at the store would also fail here.
    ASSERT_EQ(r.errors.size(), failed.size() + (c.stopLine ? 1 : 0));
    for (std::size_t k = 0; k < failed.size(); ++k) {
      const std::size_t i = failed[k];
      const std::string head = "Pedido " + orderId(static_cast<int>(i + 1)).substr(0, 8) + ": POST orders -> ";
      if (pattern[i] == 'R') {
        // The store's reason is on the line.
        EXPECT_THAT(r.errors[k], StartsWith(head + "400 "));
        EXPECT_THAT(r.errors[k], HasSubstr("Invalid product ID."));
      } else {
        EXPECT_THAT(r.errors[k], StartsWith(head + "503 "));
      }
    }
    if (c.stopLine) {
      EXPECT_EQ(r.errors.back(), *c.stopLine);
    }

    // Sorted by creation time to undo the reversed insertion, so that row i again belongs to
    // letter i of the pattern.
    Json rows = query("SELECT sync_status, sync_error, woo_order_id, synced_at FROM orders ORDER BY created_at");
    ASSERT_EQ(rows.size(), c.statuses.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]["sync_status"], c.statuses[i]) << i;
      if (c.statuses[i] == "synced") {
        EXPECT_TRUE(rows[i]["woo_order_id"].is_number()) << i;
      }
      if (c.statuses[i] == "pending") {
        EXPECT_TRUE(rows[i]["sync_error"].is_null()) << i;
      }
      if (c.statuses[i] != "error") continue;
      EXPECT_THAT(rows[i]["sync_error"].get<std::string>(), StartsWith(pattern[i] == 'R' ? "POST orders -> 400 "
                                                                                          : "POST orders -> 503 "));
      // After a refusal the store is known to hold nothing; after a link
      // failure it may, and the next attempt looks first.
      EXPECT_EQ(rows[i]["synced_at"].is_null(), pattern[i] == 'R') << i;
    }
    // Each order was tried once.
    EXPECT_EQ(store.requestsTo("POST", store.wcPath("orders")).size(),
              std::count_if(c.statuses.begin(), c.statuses.end(), [](const std::string& st) { return st != "pending"; }));
    // Makes the count of POST requests above start from zero for each case.
    store.clearRecords();
  }
}

// Three records have two pauses between them, as there is none before the first: 2 x 80 ms gives
// the 160 ms checked. Only a lower bound is tested, because the requests themselves take an
// unknown time.
TEST_F(Uploads, RecordsOfAStepWaitThePauseBetweenThem) {
  seedProducts(*this);
  t.run(seedOrders(t.host(), {oneLineOrder(1, 1), oneLineOrder(2, 1), oneLineOrder(3, 1)}));
  const WooClient woo = client();
  const auto start = std::chrono::steady_clock::now();
  PushOrdersResult r = t.run(pushOrders(t.host(), woo, {}, std::chrono::milliseconds(80)));
  EXPECT_EQ(r.ordersPushed, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(160));
}

TEST_F(Uploads, OrderBodyWithTaxIncludedPricesAndStoreLoyalty) {
  seedProducts(*this);
  testing::StoreCustomer ana;
  ana.id = 7;
  ana.email = "ana@example.com";
  // The order's customer has a positive id, which is sent as it is. No local customer row is
  // needed for that, but the customer is put in the store.
  store.addCustomer(ana);
  // Two settings shape the body: amounts already include tax, so line amounts have it taken out,
  // and loyalty kept at the store adds a meta entry with the points spent. The next test turns
  // both round.
  exec("INSERT INTO settings (key, value) VALUES ('tax_prices_include', '1'), ('loyalty_source', 'store')");
  LocalOrder o;
  o.id = orderId(1);
  o.createdAt = createdAt(1);
  o.customerId = 7;
  o.paymentMethod = "cash+card";
  o.pointsSpent = 200;
  o.pointsDiscount = 10;
  // Lines are divided by one plus their rate. The coffee gives 2.5 / 1.1 = 2.27 and the two shirts
  // 30 / 1.21 = 24.79. The honey differs between its amounts: 2 x 12.1 / 1.21 = 20 as subtotal, 20
  // / 1.21 = 16.53 as total. The negative product ids mark custom lines, which leave the line
  // items and become fee lines.
  o.items = {
      {1, "Coffee", 1, 2.5, 2.5, 2.5, 10.0},
      {11, "T-shirt M", 2, 15, 15, 30, 21.0},  // a variation, not repriced
      {2, "Honey", 2, 10, 12.1, 20, 21.0},     // repriced
      {-1, "Bag", 3, 0.5, 0.5, 1.5, std::nullopt},
      {-2, "Bag", 1, 10, 10, 10, 21.0},
      {3, "Old line", 1, 0.1, std::nullopt, 0.1, 21.0},  // no list price kept: never priced
  };
  o.payments = {{"cash", 10}, {"card", 5.5}};
  t.run(seedOrders(t.host(), {o}));

  const WooClient woo = client();
  PushOrdersResult r = t.run(pushOrders(t.host(), woo, {}, kNoPause));
  // The failure message looks at the errors only if there are some, because a count other than 1
  // does not prove that a line was written.
  ASSERT_EQ(r.ordersPushed, 1) << (r.errors.empty() ? "" : r.errors[0]);
  ASSERT_EQ(store.postedOrders().size(), 1u);
  // The whole text is compared, so the order of members counts too. The discount of 10 is spread
  // over line totals of 64.1: 1.5 without a rate gives 0.23, 2.5 at 10 % gives 0.39 and 60.1 at 21
  // % gives 9.38, which add up to 10 again. The quantity of a custom line goes into its name, as
  // in "Bag x3".
  EXPECT_EQ(
      toJsonText(store.postedOrders()[0].body),
      R"({"status":"completed","set_paid":true,"customer_id":7,"payment_method":"pos",)"
      R"("payment_method_title":"cash 10.00 + card 5.50","line_items":[)"
      R"({"product_id":1,"quantity":1,"subtotal":"2.2727272727272725","total":"2.2727272727272725"},)"
      R"({"product_id":10,"variation_id":11,"quantity":2,"subtotal":"24.793388429752067","total":"24.793388429752067"},)"
      R"({"product_id":2,"quantity":2,"subtotal":"20","total":"16.528925619834713"},)"
      R"({"product_id":3,"quantity":1,"subtotal":"0.08264462809917356","total":"0.08264462809917356"}],)"
      R"("fee_lines":[{"name":"Bag x3","total":"1.5","tax_status":"none"},)"
      R"({"name":"Bag","total":"10","tax_status":"none"},)"
      R"({"name":"Descuento por puntos","total":"-0.23","tax_status":"none"},)"
      R"({"name":"Descuento por puntos","total":"-0.39","tax_status":"none"},)"
      R"({"name":"Descuento por puntos","total":"-9.38","tax_status":"none"}],)"
      R"("meta_data":[{"key":"_pos_local_id","value":"00000001-0000-4000-8000-000000000000"},)"
      R"({"key":"_pos_payments","value":"[{\"method\":\"cash\",\"amount\":10},{\"method\":\"card\",\"amount\":5.5}]"},)"
      R"({"key":"_pirelloyalty_points_spent","value":"200"}]})");
  Json row = query("SELECT sync_status, sync_error, woo_order_id, synced_at FROM orders")[0];
  EXPECT_EQ(row["sync_status"], "synced");
  EXPECT_TRUE(row["sync_error"].is_null());
  // The link between both sides: the till must keep the id the store gave, not one of its own.
  EXPECT_EQ(row["woo_order_id"], store.postedOrders()[0].id);
  EXPECT_THAT(row["synced_at"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}Z"));
}

// With prices before tax, line items go out undivided: the coffee has 3 x 5 = 15 as subtotal and
// 12 as total. Amounts that go untaxed at the store must have their tax added first, so the custom
// line of 10 at 21 % becomes 12.1.
TEST_F(Uploads, OrderBodyWithTaxExcludedPricesAndLocalLoyalty) {
  seedProducts(*this);
  exec("INSERT INTO settings (key, value) VALUES ('tax_prices_include', '0'), ('loyalty_source', 'local')");
  LocalOrder o;
  o.id = orderId(1);
  o.createdAt = createdAt(1);
  o.paymentMethod = "card";
  o.pointsSpent = 200;
  o.pointsDiscount = 10;
  o.items = {
      {1, "Coffee", 3, 4, 5, 12, 10.0},  // repriced
      {-1, "Bag", 1, 10, 10, 10, 21.0},
      {-2, "Wrap", 1.5, 2, 2, 3, std::nullopt},
  };
  o.payments = {{"card", 5}};
  t.run(seedOrders(t.host(), {o}));

  const WooClient woo = client();
  PushOrdersResult r = t.run(pushOrders(t.host(), woo, {}, kNoPause));
  ASSERT_EQ(r.ordersPushed, 1) << (r.errors.empty() ? "" : r.errors[0]);
  const Json body = store.postedOrders()[0].body;
  EXPECT_EQ(body["customer_id"], 0);  // a guest sale
  EXPECT_EQ(body["payment_method"], "card");
  EXPECT_EQ(body["payment_method_title"], "card");
  EXPECT_EQ(toJsonText(body["line_items"]), R"([{"product_id":1,"quantity":3,"subtotal":"15","total":"12"}])");
  // The discount of 10 is spread over net totals of 25, then each share gets its tax: 3 of 25
  // gives 1.2 without a rate, 12 of 25 gives 4.8 and 5.28 with 10 %, 10 of 25 gives 4 and 4.84
  // with 21 %. These shares are not rounded, hence the long form of 5.28 in the text.
  EXPECT_EQ(
      toJsonText(body["fee_lines"]),
      R"([{"name":"Bag","total":"12.1","tax_status":"none"},{"name":"Wrap x1.5","total":"3","tax_status":"none"},)"
      R"({"name":"Descuento por puntos","total":"-1.2","tax_status":"none"},)"
      R"({"name":"Descuento por puntos","total":"-5.279999999999999","tax_status":"none"},)"
      R"({"name":"Descuento por puntos","total":"-4.84","tax_status":"none"}])");
  // The same 200 points are spent as in the test before, but with local loyalty they are not
  // reported to the store. A single payment part adds no meta entry either, so only the order's
  // own id is left.
  EXPECT_EQ(toJsonText(body["meta_data"]),
            R"([{"key":"_pos_local_id","value":"00000001-0000-4000-8000-000000000000"}])");
}

// Tax is added only when prices exclude it and the rate is above zero; none, 0 and -5 leave 10 as
// it is. The sign of the amount does not matter: -4 at 10 % becomes -4.4. The comparison is exact,
// so a change in the order of the arithmetic can fail it.
TEST(CustomLineGross, AddsTaxOnlyToPricesWithoutTax) {
  struct Case {
    double amount;
    std::optional<double> rate;
    bool include;
    double gross;
  } cases[] = {
      {10, 21.0, false, 12.1}, {10, 21.0, true, 10},  {10, std::nullopt, false, 10},
      {10, 0.0, false, 10},    {10, -5.0, false, 10}, {-4, 10.0, false, -4.4},
  };
  for (const Case& c : cases) EXPECT_EQ(customLineGross(c.amount, c.rate, c.include), c.gross) << c.amount;
}

// The parts decide before the order's own method does: with no parts that method is used, and with
// neither the order goes as "pos" with the title "POS". In the rounding case 0.125 is exact in
// binary and goes up to 0.13, while 1.005 and 2.675 are stored slightly below their halves and go
// down. The meta entry keeps the amounts unrounded.
TEST(OrderPaymentFields, OnePartGoesByItsMethodAndSplitsGoAsPos) {
  testing::TestHost t;
  struct Case {
    const char* what;
    std::string orderMethod;
    std::vector<Payment> parts;
    PaymentFields expected;
  } cases[] = {
      {"one card part", "card", {{"card", 12}}, {{"card", "card"}, {}}},
      {"no parts recorded", "cash", {}, {{"cash", "cash"}, {}}},
      {"no method at all", "", {}, {{"pos", "POS"}, {}}},
      {"split",
       "cash+card",
       {{"cash", 10}, {"card", 5.5}},
       {{"pos", "cash 10.00 + card 5.50"},
        {{"_pos_payments", R"([{"method":"cash","amount":10},{"method":"card","amount":5.5}])"}}}},
      // Two decimals from the amount's exact value, an exact half away from zero.
      {"rounding",
       "cash+card+other",
       {{"cash", 0.125}, {"card", 1.005}, {"other", 2.675}},
       {{"pos", "cash 0.13 + card 1.00 + other 2.67"},
        {{"_pos_payments", R"([{"method":"cash","amount":0.125},{"method":"card","amount":1.005},)"
                           R"({"method":"other","amount":2.675}])"}}}},
  };
  // One host serves all the cases and its orders pile up, so each gets a new id and is read back
  // by it.
  int n = 0;
  for (const Case& c : cases) {
    LocalOrder o;
    o.id = orderId(++n);
    o.createdAt = createdAt(n);
    o.paymentMethod = c.orderMethod;
    o.payments = c.parts;
    t.run(seedOrders(t.host(), {o}));
    Json row = t.run(testing::querySql(t.host(), "SELECT * FROM orders WHERE id = '" + o.id + "'"))[0];
    // The lambda is a coroutine that reads its captures through the closure object. The closure is
    // a temporary, which lasts long enough because run finishes the task within the same full
    // expression.
    PaymentFields fields = t.run([&]() -> Task<PaymentFields> {
      DatabaseHandle db = co_await getDb(t.host());
      co_return co_await orderPaymentFields(db, row);
    }());
    EXPECT_EQ(fields, c.expected) << c.what;
  }
}

TEST_F(Uploads, TwoOrdersOfOneTillCustomerCreateItOnceAndRenumberEverywhere) {
  seedProducts(*this);
  // Does not fit in 32 bits, so the id must stay a 64-bit value through the database, the run's
  // memory and the hook.
  const std::int64_t local = -1735689600000;
  exec("INSERT INTO customers (id, first_name, last_name, email, phone) VALUES (" + std::to_string(local) +
       ", 'Eva', 'Mora', 'eva@example.com', '611')");
  exec("INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) VALUES (" +
       std::to_string(local) + ", 30, 30, 'earned', '2025-03-01T09:00:00.000Z')");
  // Both orders are read in one list before the first upload renumbers the customer, so the second
  // still carries the old id in memory. It must get the store's id from what the run remembers;
  // asking the store again would create the customer twice.
  t.run(seedOrders(t.host(), {oneLineOrder(1, 1, local), oneLineOrder(2, 2, local)}));
  std::vector<std::pair<std::int64_t, std::int64_t>> renumbered;
  SyncHooks hooks;
  hooks.customerRenumbered = [&](std::int64_t from, std::int64_t to) { renumbered.emplace_back(from, to); };

  const WooClient woo = client();
  PushOrdersResult r = t.run(pushOrders(t.host(), woo, hooks, kNoPause));

  EXPECT_EQ(r.ordersPushed, 2);
  ASSERT_EQ(store.createdCustomers().size(), 1u);
  const std::int64_t storeId = store.createdCustomers()[0].id;
  EXPECT_EQ(toJsonText(store.createdCustomers()[0].body),
            R"({"first_name":"Eva","last_name":"Mora","email":"eva@example.com","billing":{"phone":"611"}})");
  // Exactly one call for the customer, with the old id first, however many orders and ledger rows
  // were changed.
  EXPECT_THAT(renumbered, ElementsAre(std::make_pair(local, storeId)));
  ASSERT_EQ(store.postedOrders().size(), 2u);
  EXPECT_EQ(store.postedOrders()[0].body["customer_id"], storeId);
  EXPECT_EQ(store.postedOrders()[1].body["customer_id"], storeId);
  EXPECT_EQ(query("SELECT id FROM customers")[0]["id"], storeId);
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM orders WHERE customer_id = " + std::to_string(storeId))[0]["n"], 2);
  EXPECT_EQ(query("SELECT customer_id FROM loyalty_ledger")[0]["customer_id"], storeId);

  // Nothing is left for the customer step.
  PushCustomersResult c = t.run(pushCustomers(t.host(), woo, hooks, kNoPause));
  EXPECT_EQ(c.customersPushed, 0);
  EXPECT_EQ(store.createdCustomers().size(), 1u);
}

TEST_F(Uploads, ATillCustomerWithoutEmailIsSentOncePerRunAndItsOrdersGoAsGuestOrdersWithItsName) {
  seedProducts(*this);
  // The picker allows a name and a phone without an e-mail; the store requires one.
  exec("INSERT INTO customers (id, first_name, last_name, phone) VALUES (-5, 'Rosa', 'Gil', '612')");
  t.run(seedOrders(t.host(), {oneLineOrder(1, 1, -5), oneLineOrder(2, 2, -5)}));
  const WooClient woo = client();

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    store.clearRecords();
    // Declared inside the loop so that each turn is a run of its own. Within a turn the customer
    // step finds the refusal the order step got and reports it without a second request; in the
    // second turn only the customer step is left to try the customer.
    UploadRun uploads;
    PushOrdersResult r = t.run(pushOrders(t.host(), woo, {}, kNoPause, &uploads));
    PushCustomersResult c = t.run(pushCustomers(t.host(), woo, {}, kNoPause, &uploads));

    // One attempt per run, whatever number of orders the customer has.
    const auto sent = store.requestsTo("POST", store.wcPath("customers"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"first_name":"Rosa","last_name":"Gil","billing":{"phone":"612"}})");
    // The store's reason is on the customer's line.
    EXPECT_THAT(c.errors, ElementsAre("Cliente Rosa Gil: la tienda no lo ha aceptado. Missing parameter(s): email"));
    EXPECT_EQ(c.customersPushed, 0);
    EXPECT_EQ(query("SELECT id FROM customers")[0]["id"], -5);
    if (run == 1) {
      EXPECT_EQ(r.ordersPushed, 2);
      EXPECT_TRUE(r.errors.empty());
    }
  }
  // The orders went up once each, in the first run, as guest orders that carry the customer.
  ASSERT_EQ(store.orders().size(), 2u);
  for (const auto& order : store.postedOrders()) {
    EXPECT_EQ(order.body["customer_id"], 0);
    EXPECT_EQ(order.body["billing"], Json::parse(R"({"first_name":"Rosa","last_name":"Gil","phone":"612"})"));
  }
  // The order keeps the till's customer id although the store has it as a guest order, so the
  // local link between the sale and its customer is not lost.
  EXPECT_EQ(query("SELECT sync_status, customer_id FROM orders")[0],
            Json::parse(R"({"sync_status":"synced","customer_id":-5})"));
}

// Contrast with the refusal above: a refused customer will not be accepted by trying again, so its
// orders go as guest orders, while a failed link says nothing about the customer. The order then
// fails with the customer's error and waits for a later run.
TEST_F(Uploads, ATillCustomerTheLinkFailsOnKeepsItsOrderWaiting) {
  seedProducts(*this);
  exec("INSERT INTO customers (id, first_name, email) VALUES (-7, 'Leo', 'leo@example.com')");
  t.run(seedOrders(t.host(), {oneLineOrder(1, 1, -7)}));
  StoreFault down = StoreFault::serverError("POST", store.wcPath("customers"), 503);
  // The fault covers one request, so a second POST in the same run would succeed. That the
  // customer step still reports the 503 shows that it used the remembered failure.
  down.times = 1;
  store.addFault(down);
  const WooClient woo = client();

  UploadRun uploads;
  PushOrdersResult r = t.run(pushOrders(t.host(), woo, {}, kNoPause, &uploads));
  EXPECT_EQ(r.ordersPushed, 0);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_THAT(r.errors[0], StartsWith("Pedido 00000001: POST customers -> 503 "));
  EXPECT_TRUE(store.orders().empty());  // not sent as a guest order of a customer that may yet be made
  PushCustomersResult c = t.run(pushCustomers(t.host(), woo, {}, kNoPause, &uploads));
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_THAT(c.errors[0], StartsWith("Cliente Leo: la tienda no lo ha aceptado. POST customers -> 503 "));
  EXPECT_EQ(store.requestsTo("POST", store.wcPath("customers")).size(), 1u);

  // The next run creates the customer and sends the order with it.
  PushOrdersResult next = t.run(pushOrders(t.host(), woo, {}, kNoPause));
  EXPECT_EQ(next.ordersPushed, 1);
  ASSERT_EQ(store.orders().size(), 1u);
  EXPECT_EQ(store.orders()[0].customerId, store.customers().at(0).id);
}

TEST_F(Uploads, ACustomerWhoseCreationAnswerWasLostTakesTheStoresIdByItsEmail) {
  seedProducts(*this);
  exec("INSERT INTO customers (id, first_name, email) VALUES (-7, 'Leo', 'Leo@Example.com')");
  t.run(seedOrders(t.host(), {oneLineOrder(1, 1, -7)}));
  // The store carries out the request and the connection is then cut, so the till sees a failure
  // although the customer exists. Sending it again gets a refusal for the e-mail, and the lookup
  // by that e-mail, written here in mixed case, has to find the customer.
  StoreFault lost = StoreFault::dropAfterApply("POST", store.wcPath("customers"));
  lost.times = 1;
  store.addFault(lost);
  const WooClient woo = client();

  PushOrdersResult first = t.run(pushOrders(t.host(), woo, {}, kNoPause));
  EXPECT_EQ(first.ordersPushed, 0);
  ASSERT_EQ(store.customers().size(), 1u);  // the store made it
  const std::int64_t storeId = store.customers()[0].id;

  // The store now refuses the e-mail as taken: that customer is the till's.
  PushOrdersResult second = t.run(pushOrders(t.host(), woo, {}, kNoPause));
  EXPECT_EQ(second.ordersPushed, 1);
  // errors[0] is read only when the check fails, which is exactly when there is an element to
  // read.
  EXPECT_TRUE(second.errors.empty()) << second.errors[0];
  EXPECT_EQ(store.customers().size(), 1u);
  EXPECT_EQ(query("SELECT id FROM customers")[0]["id"], storeId);
  ASSERT_EQ(store.orders().size(), 1u);
  EXPECT_EQ(store.orders()[0].customerId, storeId);
}

TEST_F(Uploads, RenumberingIsAllOrNothing) {
  seedProducts(*this);
  exec("INSERT INTO customers (id, first_name, email) VALUES (-9, 'Leo', 'leo@example.com')");
  exec(
      "INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) "
      "VALUES (-9, 5, 5, 'earned', '2025-03-01T09:00:00.000Z')");
  // Makes one of the three updates of the renumbering fail. The other tables must then show the
  // old id as well, which holds only if all the updates share a transaction that is rolled back.
  exec(
      "CREATE TRIGGER no_ledger_renumber BEFORE UPDATE OF customer_id ON loyalty_ledger "
      "BEGIN SELECT RAISE(ABORT, 'ledger is read-only'); END");
  t.run(seedOrders(t.host(), {oneLineOrder(1, 1, -9)}));
  bool told = false;
  SyncHooks hooks;
  hooks.customerRenumbered = [&](std::int64_t, std::int64_t) { told = true; };

  const WooClient woo = client();
  // The failed local write does not throw: the caller gets 0, the value of a guest order. The hook
  // stays silent because it may be called only once the new id is really in the database.
  const std::int64_t id = t.run(ensureStoreCustomer(t.host(), woo, -9, hooks));

  EXPECT_EQ(id, 0);
  EXPECT_FALSE(told);
  EXPECT_EQ(store.createdCustomers().size(), 1u);  // the store holds it all the same
  EXPECT_EQ(query("SELECT id FROM customers")[0]["id"], -9);
  EXPECT_EQ(query("SELECT customer_id FROM orders")[0]["customer_id"], -9);
  EXPECT_EQ(query("SELECT customer_id FROM loyalty_ledger")[0]["customer_id"], -9);
}

// None, zero, a positive id and a negative id without a row can all be answered from local data,
// so no request may go out.
TEST_F(Uploads, EnsureStoreCustomerWithoutATillCustomer) {
  const WooClient woo = client();
  EXPECT_EQ(t.run(ensureStoreCustomer(t.host(), woo, std::nullopt)), 0);
  EXPECT_EQ(t.run(ensureStoreCustomer(t.host(), woo, 0)), 0);
  EXPECT_EQ(t.run(ensureStoreCustomer(t.host(), woo, 42)), 42);
  EXPECT_EQ(t.run(ensureStoreCustomer(t.host(), woo, -42)), 0);  // no such row
  EXPECT_TRUE(store.requests().empty());
}

// The three faults look alike to the till, which cannot tell whether the store kept the order, so
// each must lead to a lookup. Only the result differs: one order found and adopted, or none found
// and the order sent again.
TEST_F(Uploads, AnOrderAttemptThatMayHaveReachedTheStoreIsLookedForBeforeItIsSentAgain) {
  struct Case {
    const char* what;
    StoreFault fault;
    std::size_t heldAfterFirst;
  } cases[] = {
      {"answer lost after the store kept it", StoreFault::dropAfterApply("POST", store.wcPath("orders")), 1},
      {"connection cut before the store saw it", StoreFault::dropBeforeApply("POST", store.wcPath("orders")), 0},
      {"store failed (500)", StoreFault::serverError("POST", store.wcPath("orders")), 0},
  };
  seedProducts(*this);
  // Orders of other tills and the web around it: the lookup must pick the right one.
  testing::StoreOrder web;
  // An order with the same meta key but another value, and next to it one without meta data. A
  // lookup that tested only for the key, or expected it on every order, would go wrong on these.
  web.metaData.push_back({"_pos_local_id", Json("another-till-order")});
  store.addOrder(web);
  store.addOrder(testing::StoreOrder{});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;  // each case its own order: the store keeps those of the cases before
    exec("DELETE FROM order_payments");
    exec("DELETE FROM order_items");
    exec("DELETE FROM orders");
    const std::size_t before = store.orders().size();
    t.run(seedOrders(t.host(), {oneLineOrder(n, 1)}));
    StoreFault fault = c.fault;
    fault.times = 1;
    store.addFault(fault);
    const WooClient woo = client();

    PushOrdersResult first = t.run(pushOrders(t.host(), woo, {}, kNoPause));
    EXPECT_EQ(first.ordersPushed, 0);
    ASSERT_EQ(first.errors.size(), 1u);
    EXPECT_THAT(first.errors[0], StartsWith("Pedido " + orderId(n).substr(0, 8) + ": "));
    EXPECT_EQ(query("SELECT sync_status FROM orders")[0]["sync_status"], "error");
    EXPECT_EQ(store.orders().size(), before + c.heldAfterFirst);

    store.clearRecords();
    PushOrdersResult second = t.run(pushOrders(t.host(), woo, {}, kNoPause));
    EXPECT_EQ(second.ordersPushed, 1);
    EXPECT_TRUE(second.errors.empty()) << second.errors[0];
    // The store holds the order once, and the till has its id.
    std::vector<std::int64_t> held;
    for (const auto& o : store.orders()) {
      // Looking at the first meta entry is enough because the body puts the till's order id there.
      // The check for an empty list comes first, as one of the orders added above has none.
      if (!o.metaData.empty() && o.metaData[0].value == Json(orderId(n))) held.push_back(o.id);
    }
    ASSERT_EQ(held.size(), 1u);
    Json row = query("SELECT sync_status, woo_order_id FROM orders")[0];
    EXPECT_EQ(row["sync_status"], "synced");
    EXPECT_EQ(row["woo_order_id"], held[0]);
    // Sent again only when the store's recent orders proved it absent.
    EXPECT_EQ(store.requestsTo("POST", store.wcPath("orders")).size(), 1u - c.heldAfterFirst);
    const auto lookups = store.requestsTo("GET", store.wcPath("orders"));
    ASSERT_FALSE(lookups.empty());
    EXPECT_TRUE(lookups[0].param("after").has_value());

    // Two orders done: the store holds it still once.
    store.clearRecords();
    // The order is now 'synced', so it is no longer in the step's list; not even a lookup is made.
    PushOrdersResult third = t.run(pushOrders(t.host(), woo, {}, kNoPause));
    EXPECT_EQ(third.ordersPushed, 0);
    EXPECT_TRUE(store.requests().empty());
  }
}

// An unread list of orders is not proof that the order is absent. The step must therefore fail the
// order with the error of the GET, since a POST at this point would create it a second time.
TEST_F(Uploads, AnUncertainOrderIsNotSentWhileTheStoresOrdersCannotBeRead) {
  seedProducts(*this);
  t.run(seedOrders(t.host(), {oneLineOrder(1, 1)}));
  StoreFault lost = StoreFault::dropAfterApply("POST", store.wcPath("orders"));
  lost.times = 1;
  store.addFault(lost);
  const WooClient woo = client();
  t.run(pushOrders(t.host(), woo, {}, kNoPause));

  // This rule has no limit on its uses, so reads fail until it is removed by its id below.
  const testing::FakeStore::FaultId down = store.addFault(StoreFault::serverError("GET", store.wcPath("orders"), 503));
  PushOrdersResult r = t.run(pushOrders(t.host(), woo, {}, kNoPause));
  EXPECT_EQ(r.ordersPushed, 0);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_THAT(r.errors[0], StartsWith("Pedido 00000001: GET orders -> 503 "));
  EXPECT_EQ(store.orders().size(), 1u);
  EXPECT_EQ(store.postedOrders().size(), 1u);

  store.removeFault(down);
  PushOrdersResult next = t.run(pushOrders(t.host(), woo, {}, kNoPause));
  EXPECT_EQ(next.ordersPushed, 1);
  EXPECT_EQ(store.orders().size(), 1u);
  EXPECT_EQ(query("SELECT woo_order_id FROM orders")[0]["woo_order_id"], store.orders()[0].id);
}

// Till ids go downwards, so -1 is older than -2 and the expected order is C1 to C6. The empty last
// name must leave no trailing space in the label.
TEST_F(Uploads, TillCustomersOldestFirstAndTheirStopLine) {
  for (int i = 1; i <= 6; ++i) {
    exec("INSERT INTO customers (id, first_name, last_name, email) VALUES (" + std::to_string(-i) + ", 'C" +
         std::to_string(i) + "', '', 'c" + std::to_string(i) + "@example.com')");
  }
  const WooClient woo = client();
  // Refused (the e-mail is not valid at the store): each has its line, none stops the step.
  StoreFault refuse = StoreFault::refuse("POST", store.wcPath("customers"), 400, "rest_invalid_param",
                                         "Invalid parameter(s): email");
  // Stays in force for all six requests. Six refusals are more than the limit of five failures,
  // yet each customer gets its line, because refusals do not count towards the stop.
  const testing::FakeStore::FaultId refusing = store.addFault(refuse);
  PushCustomersResult refused = t.run(pushCustomers(t.host(), woo, {}, kNoPause));
  EXPECT_EQ(refused.customersPushed, 0);
  ASSERT_EQ(refused.errors.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(refused.errors[i], "Cliente C" + std::to_string(i + 1) +
                                     ": la tienda no lo ha aceptado. Invalid parameter(s): email");
  }
  store.removeFault(refusing);

  // The link fails: five lines, then the stop.
  store.addFault(StoreFault::serverError("POST", store.wcPath("customers"), 503));
  // A new run, so the refusals from before are not remembered and all the customers are tried
  // afresh. Five fail, the sixth is not tried, and the stop line counts it.
  PushCustomersResult down = t.run(pushCustomers(t.host(), woo, {}, kNoPause));
  ASSERT_EQ(down.errors.size(), 6u);
  EXPECT_THAT(down.errors[0], StartsWith("Cliente C1: la tienda no lo ha aceptado. POST customers -> 503 "));
  EXPECT_EQ(down.errors[5], "Envío de clientes detenido tras 5 fallos seguidos. Quedan 1 sin enviar.");
}

TEST_F(Uploads, TillCategoriesAreCreatedAndRenumbered) {
  // The older category, -1, is inserted last, so the order of creation checked below comes from
  // the ids and not from the insertion. The other row has NULLs to show how they are sent: the
  // slug is left out, the description goes as an empty text.
  exec(
      "INSERT INTO categories (id, name, slug, description) VALUES (-2, 'Té y café', NULL, NULL), "
      "(-1, 'Dulces', 'dulces-casa', 'Hechos aquí')");
  const WooClient woo = client();
  PushCategoriesResult r = t.run(pushCategories(t.host(), woo, kNoPause));
  EXPECT_EQ(r.categoriesPushed, 2);
  EXPECT_TRUE(r.errors.empty());
  const auto created = store.createdCategories();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(toJsonText(created[0].body), R"({"name":"Dulces","slug":"dulces-casa","description":"Hechos aquí"})");
  EXPECT_EQ(toJsonText(created[1].body), R"({"name":"Té y café","description":""})");
  // By name the rows come in the same order as they were created, so index 0 and index 1 match the
  // store's list.
  Json rows = query("SELECT id, name, slug, description FROM categories ORDER BY name");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], created[0].id);
  EXPECT_EQ(rows[1]["id"], created[1].id);
  EXPECT_EQ(rows[1]["slug"], store.categories().back().slug);  // the store's slug is kept
  EXPECT_FALSE(rows[1]["slug"].get<std::string>().empty());
  // The local NULL is gone because the row is rewritten from the store's answer, not only given a
  // new id.
  EXPECT_EQ(rows[1]["description"], "");
}

// Refusals and link failures are counted as in the other two steps. A category's line carries the
// request and the store's error code, where a refused customer's line has only the store's
// message.
TEST_F(Uploads, CategoryFailuresAndTheirStopLine) {
  for (int i = 1; i <= 6; ++i) {
    exec("INSERT INTO categories (id, name) VALUES (" + std::to_string(-i) + ", 'K" + std::to_string(i) + "')");
  }
  const WooClient woo = client();
  const testing::FakeStore::FaultId refusing =
      store.addFault(StoreFault::refuse("POST", store.wcPath("products/categories"), 400, "term_exists", "Taken."));
  PushCategoriesResult refused = t.run(pushCategories(t.host(), woo, kNoPause));
  EXPECT_EQ(refused.categoriesPushed, 0);
  ASSERT_EQ(refused.errors.size(), 6u);  // refusals hold back nothing
  EXPECT_THAT(refused.errors[0], StartsWith("Categoría K1: POST products/categories -> 400 "));
  EXPECT_THAT(refused.errors[5], HasSubstr("term_exists"));
  store.removeFault(refusing);

  store.addFault(StoreFault::serverError("POST", store.wcPath("products/categories"), 502));
  PushCategoriesResult down = t.run(pushCategories(t.host(), woo, kNoPause));
  ASSERT_EQ(down.errors.size(), 6u);
  EXPECT_THAT(down.errors[0], StartsWith("Categoría K1: POST products/categories -> 502 "));
  EXPECT_EQ(down.errors[5], "Envío de categorías detenido tras 5 fallos seguidos. Quedan 1 sin enviar.");
  // All six are still waiting under their till ids after both runs, so a failure of either kind
  // leaves the row for a later run.
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM categories WHERE id < 0")[0]["n"], 6);
}

TEST_F(Uploads, ACategoryWhoseLocalWriteFailsCountsAsFailed) {
  exec("INSERT INTO categories (id, name) VALUES (-1, 'Pan')");
  // Blocks the one statement that writes the store's answer into the row. The store has accepted
  // the category by then, so this is a failure after a successful request: it is not counted as
  // pushed, its line carries the database's message, and the row keeps its negative id.
  exec("CREATE TRIGGER categories_locked BEFORE UPDATE ON categories BEGIN SELECT RAISE(ABORT, 'locked'); END");
  const WooClient woo = client();
  PushCategoriesResult r = t.run(pushCategories(t.host(), woo, kNoPause));
  EXPECT_EQ(r.categoriesPushed, 0);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_THAT(r.errors[0], StartsWith("Categoría Pan: "));
  EXPECT_THAT(r.errors[0], HasSubstr("locked"));
  EXPECT_EQ(store.categories().size(), 1u);  // the store accepted it
  EXPECT_EQ(query("SELECT id FROM categories")[0]["id"], -1);
}

}  // namespace
}  // namespace tolvan::ui
