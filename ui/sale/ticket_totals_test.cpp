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

TEST(SaleAmounts, TheTotalAndTaxAreRoundedOnceAndTheSubtotalIsWhatIsLeft) {
  struct Case {
    std::vector<AmountLine> lines;
    bool pricesIncludeTax;
    SaleAmounts amounts;
  } cases[] = {
      // The faults measured with prices that exclude tax: 1.1979 was recorded for a
      // sale that took 1.20; 1.265 showed 1.27 and charged 1.26; 0.935 the other way.
      {{{0.99, 21}}, false, {0.99, 0.21, 1.2}},
      {{{1.15, 10}}, false, {1.15, 0.12, 1.27}},
      {{{0.85, 10}}, false, {0.85, 0.09, 0.94}},
      // Prices that include tax: the total is the lines' sum; the tax's half cent
      // goes up and the subtotal takes what is left.
      {{{12.1, 21}}, true, {10, 2.1, 12.1}},
      {{{1.05, 5}}, true, {1, 0.05, 1.05}},
      {{{10, 21}, {5, std::nullopt}, {3, 0}}, true, {15.81, 2.19, 18}},
      // A points discount line takes the total down to the cent.
      {{{12.34, 21}, {-12.3, 21}}, true, {0.03, 0.01, 0.04}},
      {{}, true, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const SaleAmounts got = saleAmounts(c.lines, 10, c.pricesIncludeTax);
    EXPECT_EQ(got, c.amounts) << "total " << got.total << ", tax " << got.taxTotal << ", subtotal " << got.subtotal;
  }
}

}  // namespace
}  // namespace tolvan::ui
