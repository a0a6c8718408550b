/*
 * Pins the tax arithmetic to exact doubles, first for single amounts, then for totals over mixed
 * lines and for the list of rates.
 */
#include "ui/core/tax.h"

#include <gtest/gtest.h>

namespace tolvan::ui {
namespace {

TEST(TaxOf, ExactDoublesInTheWrittenOrder) {
  struct Case {
    double amount, rate;
    bool include;
    double tax;
  } cases[] = {
      {121, 21, true, 21},
      {12.1, 21, true, 2.0999999999999996},
      {10, 21, false, 2.1},
      {3, 10, false, 0.30000000000000004},  // rate / 100 first, then the product
      {-5, 21, false, -1.05},
      {100, 0, true, 0},
      {-100, -5, false, 0},
  };
  for (const auto& c : cases) {
    // Compares without a tolerance, so a changed order of operations that shifts the last bit
    // fails here.
    EXPECT_EQ(taxOf(c.amount, c.rate, c.include), c.tax) << c.amount << " at " << c.rate;
  }
  EXPECT_EQ(netOf(12.1, 21, true), 10);
  EXPECT_EQ(netOf(12.1, 21, false), 12.1);
}

TEST(Totals, IncludeAndExcludeTaxAndTheFallbackRate) {
  const std::vector<AmountLine> lines = {{10, 21}, {5, std::nullopt}, {4, 0}};
  // The line without a rate takes the fallback; a rate of 0 stays untaxed.
  EXPECT_EQ(totalTax(lines, 10, false), 10 * 0.21 + 5 * 0.1);
  // The lines add up to 19, which is the gross as it stands when prices include tax and the net
  // when they do not.
  EXPECT_EQ(grossTotal(lines, 10, true), 19);
  EXPECT_EQ(netTotal(lines, 10, true), 19 - totalTax(lines, 10, true));
  EXPECT_EQ(netTotal(lines, 10, false), 19);
  EXPECT_EQ(grossTotal(lines, 10, false), 19 + totalTax(lines, 10, false));
  EXPECT_EQ(totalTax({}, 21, true), 0);
  EXPECT_EQ(netTotal({}, 21, true), 0);
  EXPECT_EQ(grossTotal({}, 21, false), 0);
}

TEST(DistinctRates, PositiveRatesAscendingWithoutRepeats) {
  // The line without a rate becomes 21 and repeats the first, 0 is dropped, and 10 counts once.
  const std::vector<AmountLine> lines = {{1, 21}, {1, 10}, {1, std::nullopt}, {1, 0}, {1, 10}};
  EXPECT_EQ(distinctRates(lines, 21), (std::vector<double>{10, 21}));
  EXPECT_TRUE(distinctRates({}, 21).empty());
}

}  // namespace
}  // namespace tolvan::ui
