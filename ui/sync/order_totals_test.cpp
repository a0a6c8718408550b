// Sales recorded at the till reach the store once, and the store's own order
// total and tax come out as the till charged them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>

#include "tests/support/fake_store.h"
#include "tests/support/sale_fixture.h"
#include "tests/support/test_host.h"
#include "ui/core/numbers.h"
#include "ui/sale/orders.h"
#include "ui/sync/sync_run.h"

namespace tolvan::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::milliseconds kNoPause{0};

// A store and a till that agree on the catalogue of the sale fixture: coffee and
// croissant in the reduced class (10 %), the bag and the T-shirt (a variation of
// a variable product) in the standard class (21 %).
struct Shop {
  explicit Shop(bool pricesIncludeTax)
      : store(server.store()), t({}, [](host::HostOptions& o) { o.extraCaFile = testing::FakeStoreServer::caFile(); }) {
    store.setCredentials("ck_till", "cs_till");
    store.setSetting("general", "woocommerce_calc_taxes", "yes");
    store.setSetting("tax", "woocommerce_prices_include_tax", pricesIncludeTax ? "yes" : "no");
    // The till rounds a sale's tax once; a store that rounds each line's tax may
    // come a cent apart on some sales, so the shop rounds at the subtotal.
    store.setSetting("tax", "woocommerce_tax_round_at_subtotal", "yes");
    testing::StoreTaxRate standard;
    standard.rate = "21.0000";
    store.addTaxRate(standard);
    testing::StoreTaxRate reduced;
    reduced.rate = "10.0000";
    reduced.taxClass = "reduced-rate";
    reduced.order = 1;
    store.addTaxRate(reduced);
    auto product = [&](std::int64_t id, const char* name, const char* price, const char* taxClass) {
      testing::StoreProduct p;
      p.id = id;
      p.name = name;
      p.regularPrice = price;
      p.taxClass = taxClass;
      store.addProduct(p);
    };
    product(1, "Coffee", "2.50", "reduced-rate");
    product(2, "Croissant", "1.80", "reduced-rate");
    product(3, "Bag", "0.10", "");
    testing::StoreProduct tee;
    tee.id = 10;
    tee.name = "T-shirt";
    tee.type = "variable";
    store.addProduct(tee);
    testing::StoreVariation m;
    m.id = 11;
    m.parentId = 10;
    m.regularPrice = "15";
    m.attributes = {{"Talla", "M"}};
    store.addVariation(m);
    testing::StoreCustomer ana;
    ana.id = 7;
    ana.email = "ana@example.com";
    store.addCustomer(ana);

    t.run(testing::seedSaleFixture(t.host()));
    exec("INSERT INTO settings (key, value) VALUES ('woo_url', '" + server.url() +
         "'), ('consumer_key', 'ck_till'), ('consumer_secret', 'cs_till'), ('tax_source', 'store'), "
         "('tax_prices_include', '" + (pricesIncludeTax ? "1" : "0") + "'), ('loyalty_source', 'store')");
    exec("INSERT INTO customers (id, first_name, last_name, email, phone) VALUES "
         "(-5, 'Eva', 'Sanz', 'eva@example.com', '611'), (-6, 'Luis', 'Gil', NULL, '622')");
  }

  void exec(const std::string& sql) { t.run(testing::execSql(t.host(), sql)); }
  Json query(const std::string& sql) { return t.run(testing::querySql(t.host(), sql)); }

  testing::FakeStoreServer server;
  testing::FakeStore& store;
  testing::TestHost t;
};

std::string cents(double x) { return jsNumberToString(roundMoney(x) + 0.0); }
std::string storeCents(const std::string& text) { return cents(jsToNumber(text)); }

struct SaleCase {
  const char* name;
  std::function<SaleInput()> sale;
};

// Lines of fixtureSale: coffee x1, croissant x2, bag x1, T-shirt M (a variation)
// x2, a custom gift wrap x1, then round again.
const SaleCase kSales[] = {
    {"catalogue lines and a variation", [] { return testing::fixtureSale(4, "card"); }},
    {"a line discount",
     [] {
       SaleInput s = testing::fixtureSale(4, "card");
       s.lines[0].unitPrice = 2.13;  // coffee, listed at 2.50
       return s;
     }},
    {"a surcharge",
     [] {
       SaleInput s = testing::fixtureSale(4, "card");
       s.lines[3].unitPrice = 16.99;  // T-shirt M, listed at 15
       return s;
     }},
    {"a custom line", [] { return testing::fixtureSale(5, "card"); }},
    {"a fractional quantity",
     [] {
       SaleInput s = testing::fixtureSale(2, "card");
       s.lines[0].qty = 0.25;  // coffee by weight
       s.lines[1].qty = 1.37;
       return s;
     }},
    {"points",
     [] { return testing::fixtureSale(5, "card", 7, 500); }},  // 5.00 off, over both rates and the custom line
    {"points covering one rate",
     [] { return testing::fixtureSale(1, "card", 7, 137); }},
    {"a till customer with an e-mail", [] { return testing::fixtureSale(3, "card", -5); }},
    {"a till customer without an e-mail", [] { return testing::fixtureSale(3, "card", -6); }},
};

TEST(OrderTotals, EverySaleReachesTheStoreOnceWithTheTillsTotalAndTax) {
  for (const bool pricesIncludeTax : {true, false}) {
    for (const SaleCase& c : kSales) {
      SCOPED_TRACE(std::string(c.name) + (pricesIncludeTax ? ", prices with tax" : ", prices without tax"));
      Shop shop(pricesIncludeTax);
      SaleInput sale = c.sale();
      testing::priceSale(sale, pricesIncludeTax);
      const SaleRecord record = shop.t.run(createOrder(shop.t.host(), sale));

      const SyncResult r = shop.t.run(runSync(shop.t.host(), {}, kNoPause));

      for (const std::string& line : r.errors) EXPECT_THAT(line, Not(HasSubstr("total de"))) << line;
      EXPECT_EQ(r.ordersPushed, 1);
      ASSERT_EQ(shop.store.postedOrders().size(), 1u);
      ASSERT_EQ(shop.store.orders().size(), 1u);
      const testing::StoreOrder stored = shop.store.orders()[0];
      EXPECT_EQ(storeCents(stored.total), cents(record.total));
      EXPECT_EQ(storeCents(stored.totalTax), cents(record.taxTotal));
      const Json row = shop.query("SELECT sync_status, woo_order_id FROM orders")[0];
      EXPECT_EQ(row["sync_status"], "synced");
      EXPECT_EQ(row["woo_order_id"], stored.id);
    }
  }
}

// A line sold by weight reaches the store as one unit with the line's money;
// the till keeps the real quantity.
TEST(OrderTotals, AFractionalQuantityGoesAsOneUnitWithItsRealQuantityInTheLinesMeta) {
  Shop shop(true);
  SaleInput sale = testing::fixtureSale(1, "card");
  sale.lines[0].qty = 0.25;
  testing::priceSale(sale, true);
  shop.t.run(createOrder(shop.t.host(), sale));

  shop.t.run(runSync(shop.t.host(), {}, kNoPause));

  ASSERT_EQ(shop.store.orders().size(), 1u);
  const Json line = shop.store.orders()[0].lineItems[0];
  EXPECT_EQ(line["quantity"], 1);
  EXPECT_EQ(line["total"], jsNumberToString(0.625 / 1.1));
  ASSERT_EQ(line["meta_data"].size(), 2u);
  EXPECT_EQ(line["meta_data"][0]["key"], "_pos_qty");
  EXPECT_EQ(line["meta_data"][0]["value"], "0.25");
  EXPECT_EQ(line["meta_data"][1]["key"], "_pos_unit_price");
  EXPECT_EQ(line["meta_data"][1]["value"], "2.5");
  EXPECT_EQ(shop.query("SELECT qty FROM order_items")[0]["qty"], 0.25);
}

// The store works the order out with its own rates: when they are not the ones
// the till sold with, the run says so with both totals, and the order stays sent.
TEST(OrderTotals, AStoreTotalMoreThanACentOffIsReportedAndTheOrderStaysSynced) {
  Shop shop(false);
  shop.exec("UPDATE products SET tax_rate = 10 WHERE id = 3");  // the store's class is 21 %
  SaleInput sale = testing::fixtureSale(3, "card");             // coffee, 2 croissants, a bag
  sale.lines[2].unitPrice = 20;
  sale.lines[2].listPrice = 20;
  sale.lines[2].taxRate = 10;
  testing::priceSale(sale, false);
  const SaleRecord record = shop.t.run(createOrder(shop.t.host(), sale));

  const SyncResult r = shop.t.run(runSync(shop.t.host(), {}, kNoPause));

  EXPECT_EQ(r.ordersPushed, 1);
  ASSERT_EQ(shop.store.orders().size(), 1u);
  // 2.50 + 3.60 at 10 % and 20 at 21 % in the store; 20 at 10 % at the till.
  EXPECT_EQ(record.total, 28.71);
  EXPECT_EQ(shop.store.orders()[0].total, "30.91");
  EXPECT_THAT(r.errors, ::testing::Contains("Pedido " + record.id.substr(0, 8) +
                                            ": la tienda lo ha registrado con un total de 30.91 y la caja cobró "
                                            "28.71."));
  EXPECT_EQ(shop.query("SELECT sync_status FROM orders")[0]["sync_status"], "synced");
}

}  // namespace
}  // namespace tolvan::ui
