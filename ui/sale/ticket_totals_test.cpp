#include "ui/sale/ticket_totals.h"

#include <gtest/gtest.h>

namespace tolvan::ui {
namespace {

TicketLine line(double unitPrice, double qty, std::optional<double> taxRate) {
  TicketLine l;
  l.unitPrice = unitPrice;
  l.qty = qty;
  l.taxRate = taxRate;
  return l;
}

// 121 at 21 %, 11 at the fallback rate, 21 untaxed (a rate of 0 is not replaced).
const std::vector<TicketLine> kLines = {line(60.5, 2, 21), line(11, 1, std::nullopt), line(7, 3, 0)};

TEST(TicketTotals, AmountLinesKeepOrderAndRates) {
  const std::vector<AmountLine> expected = {{121, 21}, {11, std::nullopt}, {21, 0}};
  EXPECT_EQ(amountLines(kLines), expected);
  EXPECT_TRUE(amountLines({}).empty());
}

TEST(TicketTotals, PricesIncludingAndExcludingTax) {
  // Prices include tax unless told otherwise.
  EXPECT_EQ(ticketTax(kLines, 10), 22);  // 21 + 1
  EXPECT_EQ(ticketNet(kLines, 10), 131);
  EXPECT_EQ(ticketGross(kLines, 10), 153);
  EXPECT_EQ(ticketTax(kLines, 10, true), 22);

  EXPECT_EQ(ticketTax(kLines, 10, false), 26.51);  // 25.41 + 1.1 on top
  EXPECT_EQ(ticketNet(kLines, 10, false), 153);
  EXPECT_EQ(ticketGross(kLines, 10, false), 179.51);

  for (bool include : {true, false}) {
    EXPECT_EQ(ticketTax({}, 21, include), 0);
    EXPECT_EQ(ticketGross({}, 21, include), 0);
  }
}

}  // namespace
}  // namespace tolvan::ui
