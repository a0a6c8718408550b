/*
 * Seeds catalogue rows and one customer through SQL, and builds sale inputs in memory that refer
 * to those rows by id. The two halves share nothing but those ids, names and prices, so a change
 * to the SQL rows needs the same change in the item table of fixtureSale. A sale from fixtureSale
 * can be used as it is, with simple estimated tax, or passed on to priceSale, which overwrites its
 * amounts and payments.
 */
#include "tests/support/sale_fixture.h"

#include "ui/core/db.h"
#include "ui/customers/points.h"
#include "ui/sale/ticket_totals.h"

namespace tolvan::testing {

// The statement is taken by value so that the coroutine frame owns the text while it is suspended.
// The host is only referred to and must outlive the task.
ui::Task<void> execSql(ui::Host& host, std::string sql) {
  ui::DatabaseHandle db = co_await ui::getDb(host);
  co_await db.execute(std::move(sql));
}

ui::Task<ui::Json> querySql(ui::Host& host, std::string sql) {
  ui::DatabaseHandle db = co_await ui::getDb(host);
  co_return co_await db.select(std::move(sql));
}

ui::Task<void> seedSaleFixture(ui::Host& host) {
  // OR IGNORE leaves rows that already exist as they are, so seeding twice does no harm, but it
  // does not restore stock that a test has changed.
  co_await execSql(host,
                   "INSERT OR IGNORE INTO products (id, parent_id, type, sku, barcode, name, price, stock_quantity, "
                   "manage_stock, tax_rate) VALUES "
                   "(1, NULL, 'simple', 'SKU-1', '8400000000011', 'Coffee', 2.5, 10, 1, 10), "
                   "(2, NULL, 'simple', 'SKU-2', NULL, 'Croissant', 1.8, 5, 1, 10), "
                   "(3, NULL, 'simple', NULL, NULL, 'Bag', 0.1, NULL, 0, 21), "
                   "(10, NULL, 'variable', 'TEE', NULL, 'T-shirt', 0, NULL, 0, 21), "
                   "(11, 10, 'variation', 'TEE-M', NULL, 'T-shirt M', 15, 2, 1, 21)");
  co_await execSql(host,
                   "INSERT OR IGNORE INTO customers (id, first_name, last_name, email, phone) "
                   "VALUES (7, 'Ana', 'Vidal', 'ana@example.com', '600')");
}

ui::SaleInput fixtureSale(int lines, const std::string& payment, std::optional<std::int64_t> customer,
                          double pointsSpent) {
  struct Item {
    std::int64_t id;
    const char* name;
    const char* sku;
    double price;
    std::optional<double> rate;
  };
  static const Item items[] = {{1, "Coffee", "SKU-1", 2.5, 10.0},
                               {2, "Croissant", "SKU-2", 1.8, 10.0},
                               {3, "Bag", nullptr, 0.1, 21.0},
                               {11, "T-shirt M", "TEE-M", 15, 21.0},
                               {-1, "Gift wrap", nullptr, 1.2, std::nullopt}};
  ui::SaleInput sale;
  sale.customerId = customer;
  for (int i = 0; i < lines; ++i) {
    const Item& it = items[i % 5];
    ui::OrderLine line;
    // Gift wrap has no catalogue row and gets a fresh negative id each round: -1 for line index 4,
    // -2 for index 9. Catalogue products keep their id when the table starts again.
    line.productId = it.id < 0 ? -1 - i / 5 : it.id;
    line.name = it.name;
    if (it.sku) line.sku = it.sku;
    line.qty = 1 + i % 2;
    line.unitPrice = it.price;
    line.listPrice = it.price;
    line.lineTotal = line.unitPrice * line.qty;
    line.taxRate = it.rate.value_or(21);
    sale.total += line.lineTotal;
    sale.lines.push_back(line);
  }
  sale.pointsSpent = pointsSpent;
  // One flat 10% is taken out of the total whatever the lines' own rates: two lines give 2.5 + 3.6
  // = 6.1, of which about 5.55 is subtotal and 0.55 tax. Points spent are recorded but take
  // nothing off here.
  sale.subtotal = sale.total / 1.1;
  sale.taxTotal = sale.total - sale.subtotal;
  if (payment == "card") {
    sale.payments.push_back({"card", sale.total, std::nullopt, std::nullopt});
  } else if (payment == "cash") {
    sale.payments.push_back({"cash", sale.total, 50.0, 50.0 - sale.total});
  } else {
    sale.payments.push_back({"card", 4, std::nullopt, std::nullopt});
    sale.payments.push_back({"cash", sale.total - 4, 20.0, 20.0 - (sale.total - 4)});
  }
  return sale;
}

void priceSale(ui::SaleInput& sale, bool pricesIncludeTax, double redeemRatio) {
  std::vector<ui::AmountLine> lines;
  for (ui::OrderLine& line : sale.lines) {
    // Worked out again, so a price or quantity changed since the sale was built is taken into
    // account.
    line.lineTotal = line.unitPrice * line.qty;
    lines.push_back({line.lineTotal, line.taxRate});
  }
  constexpr double kFallbackRate = 21;
  sale.pointsDiscount = sale.pointsSpent > 0 ? ui::pointsValue(sale.pointsSpent, redeemRatio) : 0;
  const ui::SaleAmounts amounts = ui::saleAmounts(ui::spreadPointsDiscount(std::move(lines), sale.pointsDiscount,
                                                                           kFallbackRate),
                                                  kFallbackRate, pricesIncludeTax);
  sale.subtotal = amounts.subtotal;
  sale.taxTotal = amounts.taxTotal;
  sale.total = amounts.total;
  sale.payments = {{"card", sale.total, std::nullopt, std::nullopt}};
}

}  // namespace tolvan::testing
