/*
 * Records sales through createOrder on a SQLite database and then reads the tables back with plain
 * SQL. The first tests take one part of the recording each: counter, payments, lines and stock,
 * fiscal payload, loyalty. Another makes each step fail in turn and compares the database before
 * and after. The last two close the host and open a new one on the same data folder, to check what
 * survives a restart. Expected numbers come from the products and prices that the shared fixture
 * seeds.
 */
#include "ui/sale/orders.h"

#include <sqlite3.h>

#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/sale_fixture.h"
#include "tests/support/test_host.h"
#include "ui/core/catalogue.h"
#include "ui/core/db.h"
#include "ui/core/numbers.h"
#include "ui/sale/fiscal.h"

namespace tolvan::ui {
namespace {

using testing::execSql;
using testing::fixtureSale;
using testing::querySql;
using testing::TestHost;

// GoogleTest builds a new fixture object for each test, so every test has its own host, seeded
// again in SetUp. The helpers run each task to its end through t.run, which lets the tests read as
// plain sequential code.
class CreateOrderTest : public ::testing::Test {
 protected:
  void SetUp() override { t.run(testing::seedSaleFixture(t.host())); }
  Json q(const std::string& sql) { return t.run(querySql(t.host(), sql)); }
  void exec(const std::string& sql) { t.run(execSql(t.host(), sql)); }
  double count(const std::string& table) { return q("SELECT COUNT(*) AS n FROM " + table)[0]["n"].get<double>(); }
  SaleRecord record(SaleInput sale) { return t.run(createOrder(t.host(), std::move(sale))); }

  TestHost t;
};

TEST_F(CreateOrderTest, TheCounterGivesTheTicketNumberAndMovesOn) {
  struct Case {
    const char* stored;  // nullptr: no row
    double number;
    const char* after;
  } cases[] = {{nullptr, 1, "2"}, {"", 1, "2"}, {"0", 1, "2"}, {"abc", 1, "2"}, {"41", 41, "42"}, {" 7 ", 7, "8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(no row)");
    // Also removes the counter that the previous case's sale wrote; otherwise the "no row" case
    // would depend on its place in the table.
    exec("DELETE FROM settings");
    if (c.stored) exec(std::string("INSERT INTO settings (key, value) VALUES ('ticket_next_number', '") + c.stored + "')");
    SaleRecord r = record(fixtureSale(1, "card"));
    EXPECT_EQ(r.ticketNumber, c.number);
    // Compared as text, since the counter is stored that way. The stored " 7 " comes back as "8",
    // with the spaces gone.
    EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'ticket_next_number'")[0]["value"], c.after);
    EXPECT_EQ(q("SELECT ticket_number FROM orders WHERE id = '" + r.id + "'")[0]["ticket_number"], c.number);
  }
}

TEST_F(CreateOrderTest, PaymentsAreStoredPartByPartWithTheirSums) {
  SaleRecord split = record(fixtureSale(2, "split"));  // total 2.5 + 3.6 = 6.1: card 4, cash 2.1 of 20
  EXPECT_EQ(split.paymentMethod, "card+cash");
  EXPECT_EQ(split.amountTendered, 20);
  // The cash part owes 6.1 - 4 = 2.1, so the change is 17.9. The subtraction is not exact in
  // binary, hence roundCents on the expected side too.
  EXPECT_EQ(split.changeDue, roundCents(20 - (6.1 - 4)));
  Json order = q("SELECT payment_method, amount_tendered, change_due, status, sync_status, woo_order_id FROM orders")[0];
  EXPECT_EQ(order["payment_method"], "card+cash");
  EXPECT_EQ(order["amount_tendered"], 20.0);
  EXPECT_EQ(order["status"], "completed");
  EXPECT_EQ(order["sync_status"], "pending");
  EXPECT_TRUE(order["woo_order_id"].is_null());
  Json parts = q("SELECT seq, method, amount, tendered, change_due FROM order_payments ORDER BY seq");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["method"], "card");
  EXPECT_TRUE(parts[0]["tendered"].is_null());
  EXPECT_TRUE(parts[0]["change_due"].is_null());
  EXPECT_EQ(parts[1]["seq"], 2);
  EXPECT_EQ(parts[1]["tendered"], 20.0);

  // The queries below read row 0 without a filter, so the split sale has to go first.
  exec("DELETE FROM order_payments");
  exec("DELETE FROM order_items");
  exec("DELETE FROM orders");
  SaleRecord card = record(fixtureSale(1, "card"));
  // No part of a card sale carries these fields, so the sums are none and the columns NULL, not 0.
  EXPECT_FALSE(card.amountTendered);
  EXPECT_FALSE(card.changeDue);
  Json cardRow = q("SELECT amount_tendered, change_due FROM orders")[0];
  EXPECT_TRUE(cardRow["amount_tendered"].is_null());
  EXPECT_TRUE(cardRow["change_due"].is_null());
}

TEST_F(CreateOrderTest, LinesLowerOnlyCountedStock) {
  SaleInput sale = fixtureSale(5, "card");  // coffee, 2 croissants, bag (no stock), 2 t-shirts M, a custom line
  record(sale);
  Json stock = q("SELECT id, stock_quantity AS s FROM products ORDER BY id");
  EXPECT_EQ(stock[0]["s"], 9.0);   // coffee 10 - 1
  EXPECT_EQ(stock[1]["s"], 3.0);   // croissant 5 - 2
  EXPECT_TRUE(stock[2]["s"].is_null());
  EXPECT_TRUE(stock[3]["s"].is_null());  // the variable parent is untouched
  EXPECT_EQ(stock[4]["s"], 0.0);   // the variation lowers its own row: 2 - 2
  record(fixtureSale(5, "card"));
  EXPECT_EQ(q("SELECT stock_quantity AS s FROM products WHERE id = 11")[0]["s"], -2.0);  // may go below 0
  // Ten lines are stored by now, five from each sale; the limit keeps to the first sale's. Row 4
  // is its custom line, with id -1 and no SKU.
  Json lines = q("SELECT product_id, name, sku, qty, unit_price, list_price, line_total, tax_rate FROM order_items "
                 "ORDER BY id LIMIT 5");
  EXPECT_EQ(lines[4]["product_id"], -1);
  EXPECT_TRUE(lines[4]["sku"].is_null());
  EXPECT_EQ(lines[1]["line_total"], 3.6);
}

// Lines go to the database many to a statement: their order, and the stock each
// one lowers, are as if each line were written by itself.
TEST_F(CreateOrderTest, ManyLinesKeepTheirOrderAndEachLowersItsOwnStock) {
  SaleInput fractional = fixtureSale(1, "card");  // coffee, stock 10
  // Copied before the quantity changes, so both lines sell the same product and fall into one
  // stock statement. Their quantities, 0.1 and 0.2, are chosen because subtracting them one by one
  // differs in the last bits from subtracting the sum.
  OrderLine more = fractional.lines[0];
  fractional.lines[0].qty = 0.1;
  more.qty = 0.2;
  fractional.lines.push_back(more);
  record(fractional);
  EXPECT_EQ(q("SELECT stock_quantity AS s FROM products WHERE id = 1")[0]["s"], (10 - 0.1) - 0.2);  // not 10 - 0.3

  // A model of the stock, taken after the fractional sale. Products with NULL stock are left out,
  // so the loop below skips their lines, as the UPDATE does.
  std::map<std::int64_t, double> stock;
  for (const Json& row : q("SELECT id, stock_quantity AS s FROM products WHERE stock_quantity IS NOT NULL")) {
    stock[row["id"].get<std::int64_t>()] = row["s"].get<double>();
  }
  SaleInput big = fixtureSale(230, "split");  // three statements' worth of lines
  for (const OrderLine& line : big.lines) {
    // Subtracts line by line, in the same order as the statements, so that the exact comparison
    // further down can hold.
    if (auto it = stock.find(line.productId); it != stock.end()) it->second -= line.qty;
  }
  SaleRecord r = record(big);
  // Filtered by order, because the fractional sale's two lines are in the table as well.
  Json stored = q("SELECT product_id, qty FROM order_items WHERE order_id = '" + r.id + "' ORDER BY id");
  ASSERT_EQ(stored.size(), big.lines.size());
  for (std::size_t i = 0; i < big.lines.size(); ++i) {
    EXPECT_EQ(stored[i]["product_id"], big.lines[i].productId) << i;
    EXPECT_EQ(stored[i]["qty"], big.lines[i].qty) << i;
  }
  for (const auto& [id, expected] : stock) {
    EXPECT_EQ(q("SELECT stock_quantity AS s FROM products WHERE id = " + std::to_string(id))[0]["s"], expected) << id;
  }
  // One card payment from the first sale and two parts from the split one.
  EXPECT_EQ(count("order_payments"), 3);
}

TEST_F(CreateOrderTest, TheFiscalRecordHoldsTheSaleWithoutCustomerOrProductIds) {
  SaleRecord r = record(fixtureSale(2, "split", 7));
  Json row = q("SELECT type, order_id, payload, prev_hash FROM fiscal_records")[0];
  EXPECT_EQ(row["type"], "alta");
  EXPECT_EQ(row["order_id"], r.id);
  // The first record has no predecessor, so it links to the fixed starting hash.
  EXPECT_EQ(row["prev_hash"], GENESIS_HASH);
  const std::string payload = row["payload"];
  // The stored text must be the canonical form of the payload built from the returned record. The
  // prefix checked next shows the keys in alphabetical order, not in the order fiscalOrderPayload
  // sets them.
  EXPECT_EQ(payload, canonicalJson(fiscalOrderPayload(r)));
  EXPECT_THAT(payload, ::testing::StartsWith("{\"createdAt\":\"" + r.createdAt + "\",\"id\":\"" + r.id +
                                             "\",\"lines\":[{\"lineTotal\":2.5,\"listPrice\":2.5,\"name\":\"Coffee\","
                                             "\"qty\":1,\"sku\":\"SKU-1\",\"taxRate\":10,\"unitPrice\":2.5},"));
  EXPECT_THAT(payload, ::testing::HasSubstr("\"paymentMethod\":\"card+cash\",\"payments\":[{\"amount\":4,"
                                            "\"changeDue\":null,\"method\":\"card\",\"tendered\":null},"));
  EXPECT_THAT(payload, ::testing::Not(::testing::HasSubstr("productId")));
  EXPECT_THAT(payload, ::testing::Not(::testing::HasSubstr("customer")));
  // A second sale gives the chain a link between two records, so the check has more than the
  // starting hash to compare.
  record(fixtureSale(1, "cash"));
  ChainCheckResult check = t.run([this]() -> Task<ChainCheckResult> {
    DatabaseHandle db = co_await getDb(t.host());
    co_return co_await verifyFiscalChains(db);
  }());
  // An empty result means no broken record was found; a broken one is given by its position.
  EXPECT_FALSE(check.records);
  EXPECT_FALSE(check.events);
}

TEST_F(CreateOrderTest, LoyaltyIsSpentThenEarnedWhenTheTillKeepsThePoints) {
  exec("INSERT INTO settings (key, value) VALUES ('loyalty_source', 'local'), ('loyalty_earn_ratio', '1')");
  exec("INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) "
       "VALUES (7, 100, 100, 'earned', '2020-01-01T00:00:00.000Z')");
  SaleInput sale = fixtureSale(4, "card", 7, 60);  // total 2.5 + 3.6 + 0.1 + 30 = 36.2
  SaleRecord r = record(sale);
  // Row 0 is the 100 points inserted above; the sale adds the spent row and then the earned one.
  Json ledger = q("SELECT points, type, order_id, description FROM loyalty_ledger ORDER BY id");
  ASSERT_EQ(ledger.size(), 3u);
  EXPECT_EQ(ledger[1]["points"], -60);
  EXPECT_EQ(ledger[1]["type"], "spent");
  EXPECT_EQ(ledger[1]["order_id"], r.id);
  // A total of 36.2 at a ratio of 1 earns 36 whole points.
  EXPECT_EQ(ledger[2]["points"], 36);
  EXPECT_EQ(ledger[2]["type"], "earned");
  // 100 - 60 + 36 = 76.
  EXPECT_EQ(q("SELECT loyalty_points AS p FROM customers WHERE id = 7")[0]["p"], 76);

  record(fixtureSale(2, "card"));  // no customer: no ledger rows
  exec("UPDATE settings SET value = 'store' WHERE key = 'loyalty_source'");
  record(fixtureSale(2, "card", 7, 10));  // the store keeps the points: no ledger rows either
  // Still the three rows from before, so neither of the last two sales wrote to the ledger.
  EXPECT_EQ(count("loyalty_ledger"), 3);
}

// A statement in the middle of the recording fails: nothing of the sale remains,
// the counter is unchanged, the chain is intact, and the next sale takes the same number.
TEST_F(CreateOrderTest, AFailureAnywhereLeavesNothingWritten) {
  exec("INSERT INTO settings (key, value) VALUES ('loyalty_source', 'local'), ('ticket_next_number', '41')");
  exec("INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) "
       "VALUES (7, 100, 100, 'earned', '2020-01-01T00:00:00.000Z')");
  // It also leaves a counter row holding 42, so later sales take the update branch of the upsert,
  // which is where the "counter" trigger waits.
  record(fixtureSale(1, "card"));  // number 41, so the chain has a record before the failures
  // The steps follow the order of the recording, so each later failure has more earlier writes to
  // undo. The WHEN clauses let the statement start and fail at one chosen row, such as the second
  // payment.
  struct Step {
    const char* name;
    const char* trigger;
  } steps[] = {
      {"order", "BEFORE INSERT ON orders"},
      {"counter", "BEFORE UPDATE ON settings WHEN NEW.key = 'ticket_next_number'"},
      {"second payment", "BEFORE INSERT ON order_payments WHEN NEW.seq = 2"},
      {"third line", "BEFORE INSERT ON order_items WHEN NEW.product_id = 3"},
      {"stock", "BEFORE UPDATE ON products WHEN NEW.id = 11"},
      {"fiscal record", "BEFORE INSERT ON fiscal_records"},
      {"points spent", "BEFORE INSERT ON loyalty_ledger WHEN NEW.type = 'spent'"},
      {"points earned", "BEFORE INSERT ON loyalty_ledger WHEN NEW.type = 'earned'"},
      {"balance", "BEFORE UPDATE ON customers"},
  };
  // One row that sums up everything a sale touches: row counts, remaining points, stock, the
  // customer's balance and the counter. A single comparison then shows whether anything was left
  // behind.
  const Json before = q("SELECT (SELECT COUNT(*) FROM orders) AS o, (SELECT COUNT(*) FROM order_items) AS i, "
                        "(SELECT COUNT(*) FROM order_payments) AS p, (SELECT COUNT(*) FROM fiscal_records) AS f, "
                        "(SELECT COUNT(*) FROM loyalty_ledger) AS l, (SELECT SUM(points_remaining) FROM loyalty_ledger) AS r, "
                        "(SELECT group_concat(stock_quantity) FROM products) AS s, "
                        "(SELECT loyalty_points FROM customers WHERE id = 7) AS b, "
                        "(SELECT value FROM settings WHERE key = 'ticket_next_number') AS n")[0];
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction
    // open. The earlier statements disappear only if the recording rolls back.
    exec(std::string("CREATE TRIGGER fail_step ") + step.trigger + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    try {
      // The sale has to reach every trigger: split for a second payment, four lines for products 3
      // and 11, and customer 7 with 30 points for the loyalty rows.
      record(fixtureSale(4, "split", 7, 30));
      ADD_FAILURE() << "the recording should fail";
    } catch (const HostError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("injected"));
    }
    // Dropped before the next step, which creates a trigger of the same name, and before the final
    // sale, which has to succeed.
    exec("DROP TRIGGER fail_step");
    const Json after = q("SELECT (SELECT COUNT(*) FROM orders) AS o, (SELECT COUNT(*) FROM order_items) AS i, "
                         "(SELECT COUNT(*) FROM order_payments) AS p, (SELECT COUNT(*) FROM fiscal_records) AS f, "
                         "(SELECT COUNT(*) FROM loyalty_ledger) AS l, (SELECT SUM(points_remaining) FROM loyalty_ledger) AS r, "
                         "(SELECT group_concat(stock_quantity) FROM products) AS s, "
                         "(SELECT loyalty_points FROM customers WHERE id = 7) AS b, "
                         "(SELECT value FROM settings WHERE key = 'ticket_next_number') AS n")[0];
    EXPECT_EQ(after, before);
  }
  SaleRecord next = record(fixtureSale(4, "split", 7, 30));
  // Number 41 went to the first sale, and nine failed recordings used up none.
  EXPECT_EQ(next.ticketNumber, 42);
  ChainCheckResult check = t.run([this]() -> Task<ChainCheckResult> {
    DatabaseHandle db = co_await getDb(t.host());
    co_return co_await verifyFiscalChains(db);
  }());
  EXPECT_FALSE(check.records);
}

Task<std::vector<std::pair<std::string, double>>> bestSellers(Host& host) {
  DatabaseHandle db = co_await getDb(host);
  std::vector<GridProduct> rows = co_await listGridProducts(db);
  std::vector<std::pair<std::string, double>> out;
  // A product without a sold figure shows as -1, so it cannot be mistaken for one that sold 0.
  for (const GridProduct& p : rows) out.emplace_back(p.name, p.sold.value_or(-1));
  co_return out;
}

// The sale grid's best-sellers order follows every recorded sale, and a restart
// keeps it.
TEST(BestSellers, FollowRecordedSalesAcrossARestart) {
  using Ranking = std::vector<std::pair<std::string, double>>;
  testing::TempDir dir;
  const auto appData = dir.path() / "data";
  {
    // The inner block destroys this host before another opens the same folder, which stands in for
    // a restart.
    TestHost t(appData);
    t.run(testing::seedSaleFixture(t.host()));
    // With nothing sold all four tie, and the order is by name. The T-shirt's variation has no
    // entry of its own.
    EXPECT_EQ(t.run(bestSellers(t.host())), (Ranking{{"Bag", 0}, {"Coffee", 0}, {"Croissant", 0}, {"T-shirt", 0}}));
    // Coffee 1, Croissant 2, Bag 1, T-shirt M 2 (for its parent), a custom line.
    t.run(createOrder(t.host(), fixtureSale(5, "card")));
    EXPECT_EQ(t.run(bestSellers(t.host())), (Ranking{{"Croissant", 2}, {"T-shirt", 2}, {"Bag", 1}, {"Coffee", 1}}));
    t.run(createOrder(t.host(), fixtureSale(1, "cash")));
    EXPECT_EQ(t.run(bestSellers(t.host())), (Ranking{{"Coffee", 2}, {"Croissant", 2}, {"T-shirt", 2}, {"Bag", 1}}));
  }
  TestHost t(appData);
  EXPECT_EQ(t.run(bestSellers(t.host())), (Ranking{{"Coffee", 2}, {"Croissant", 2}, {"T-shirt", 2}, {"Bag", 1}}));
  t.run(createOrder(t.host(), fixtureSale(4, "card")));
  // Four lines add Coffee 1, Croissant 2, Bag 1 and T-shirt 2 to the 2, 2, 1 and 2 kept from the
  // earlier run.
  EXPECT_EQ(t.run(bestSellers(t.host())), (Ranking{{"Croissant", 4}, {"T-shirt", 4}, {"Coffee", 3}, {"Bag", 2}}));
}

// Sales recorded in one run verify in the next; a record changed behind the
// program's back is reported by the start-up check.
TEST(FiscalChainAcrossRestart, VerifiesThenReportsATamperedRecord) {
  testing::TempDir dir;
  const auto appData = dir.path() / "data";
  {
    TestHost t(appData);
    t.run(testing::seedSaleFixture(t.host()));
    // Sales of one to five lines, alternating split and cash, so the records in the chain differ
    // in size and shape.
    for (int i = 0; i < 5; ++i) t.run(createOrder(t.host(), fixtureSale(1 + i, i % 2 ? "cash" : "split")));
  }
  {
    TestHost t(appData);
    std::ostringstream console;
    ChainCheckResult ok = t.run(checkFiscalChainsAtStartup(t.host(), console));
    EXPECT_FALSE(ok.records);
    EXPECT_FALSE(ok.events);
    // An intact chain prints nothing at start-up.
    EXPECT_EQ(console.str(), "");
  }
  {
    // Someone edits the third sale's payload with a tool of their own.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((appData / "tolvan.db").c_str(), &raw), SQLITE_OK);
    // The table refuses updates through a trigger, so that is dropped for the edit and put back
    // afterwards. The replacement puts a 1 in front of the total, turning 6.2 into 16.2, and the
    // payload stays valid JSON. The leading quote in the pattern keeps lineTotal and taxTotal out
    // of it.
    ASSERT_EQ(sqlite3_exec(raw,
                           "DROP TRIGGER fiscal_records_no_update;"
                           "UPDATE fiscal_records SET payload = replace(payload, '\"total\":', '\"total\":1') WHERE seq = 3;"
                           "CREATE TRIGGER fiscal_records_no_update BEFORE UPDATE ON fiscal_records FOR EACH ROW "
                           "BEGIN SELECT RAISE(ABORT, 'fiscal_records is append-only'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  TestHost t(appData);
  std::ostringstream console;
  ChainCheckResult broken = t.run(checkFiscalChainsAtStartup(t.host(), console));
  // The position counts from 0, so the record with seq 3 is reported as 2.
  EXPECT_EQ(broken.records, 2);
  EXPECT_FALSE(broken.events);
  EXPECT_THAT(console.str(), ::testing::StartsWith("Fiscal chain integrity check FAILED"));
  Json alert = t.run(querySql(t.host(), "SELECT detail FROM fiscal_events WHERE type = 'integrity-alert'"));
  // Just one alert in all: the earlier check on the intact chain logged none.
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_EQ(alert[0]["detail"], R"({"records":2,"events":null})");
}

}  // namespace
}  // namespace tolvan::ui
