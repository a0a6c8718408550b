// Small sales and a few catalogue rows for the order-recording tests, the crash
// writer and the benchmarks.
#pragma once

#include <string>

#include "ui/core/host.h"
#include "ui/sale/sale_types.h"

namespace tolvan::testing {

// Products 1..3 (simple, stock 10, 5 and none) and 11 (a variation of 10, stock 2);
// customer 7; the settings given as key=value pairs.
ui::Task<void> seedSaleFixture(ui::Host& host);

// A sale of `lines` lines over the fixture's products, paid as given: "card",
// "cash" (tendered 50) or "split" (card 4, the rest cash with 20 tendered).
ui::SaleInput fixtureSale(int lines, const std::string& payment, std::optional<std::int64_t> customer = std::nullopt,
                          double pointsSpent = 0);

// Prices a sale as the checkout does: the points discount (pointsSpent at
// `redeemRatio` points a unit of money) spread over the lines' rates, the
// amounts rounded once, and one card payment of the total.
void priceSale(ui::SaleInput& sale, bool pricesIncludeTax, double redeemRatio = 100);

// Runs one statement through the road.
ui::Task<void> execSql(ui::Host& host, std::string sql);
// Rows of one query through the road.
ui::Task<ui::Json> querySql(ui::Host& host, std::string sql);

}  // namespace tolvan::testing
