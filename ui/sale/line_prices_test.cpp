/*
 * Runs the pricing functions over small tables of inputs and expected results, mostly edge cases:
 * NaN, infinities, negative prices, exact halves and a list price of 0. Each loop prints its
 * inputs on failure, so a broken row can be found. Results are compared exactly, with no
 * tolerance, so a change in the order of the arithmetic can fail a row.
 */
#include "ui/sale/line_prices.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tolvan::ui {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(LinePrices, PresetsAndDiscountedPrice) {
  EXPECT_EQ(DISCOUNT_PRESETS, (std::array<double, 4>{5, 10, 15, 20}));
  EXPECT_EQ(MAX_OPEN_TICKETS, 6u);
  struct Case {
    double list, percent, expected;
  } cases[] = {
      {10, 15, 8.5},
      {9.99, 15, 8.49},  // 8.4915 rounded to cents
      {4, 0, 4},
      {4, 100, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(priceAfterDiscount(c.list, c.percent), c.expected) << c.list << " @" << c.percent;
}

TEST(LinePrices, ClampUnitPrice) {
  // 2.125 has an exact binary form, so that row tests a true half cent.
  struct Case {
    double typed, expected;
  } cases[] = {
      {kNaN, 7.5}, {kInf, 7.5}, {-kInf, 7.5},  // not a usable price: back to the list price
      {-4, 0},     {2.125, 2.13}, {3, 3},
      {-0.001, 0},                             // never a negative zero on a price
  };
  for (const auto& c : cases) {
    const double got = clampUnitPrice(7.5, c.typed);
    EXPECT_EQ(got, c.expected) << c.typed;
    // EXPECT_EQ holds -0.0 and 0.0 equal, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(got)) << c.typed;
  }
}

TEST(LinePrices, PercentagesAndFlags) {
  struct Case {
    double list, unit, discount, surcharge;
    bool discounted, surcharged;
  } cases[] = {
      {3, 2, 33.3, 0, true, false},
      {10, 9, 10, 0, true, false},  // (1 - 0.9) x 1000 is 99.99999999999997: still 10
      {8, 9, 0, 12.5, false, true},
      {1, 0.9375, 6.3, 0, true, false},  // 62.5 goes up, not to even
      {1, 1.0625, 0, 6.3, false, true},
      {0, 5, 0, 0, false, true},  // no list price: no percentage
      {0, -1, 0, 0, true, false},
      {4, 4, 0, 0, false, false},
      {4, kNaN, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.list << " -> " << c.unit);
    EXPECT_EQ(discountPercent(c.list, c.unit), c.discount);
    EXPECT_EQ(surchargePercent(c.list, c.unit), c.surcharge);
    EXPECT_EQ(isDiscounted(c.list, c.unit), c.discounted);
    EXPECT_EQ(isSurcharged(c.list, c.unit), c.surcharged);
    // For the NaN row this expects true: NaN differs from every number, though it is neither below
    // nor above the list price.
    EXPECT_EQ(isRepriced(c.list, c.unit), c.list != c.unit);
  }
}

TEST(LinePrices, CustomLineIds) {
  auto linesWithIds = [](std::initializer_list<std::int64_t> ids) {
    std::vector<TicketLine> lines;
    // Only the id matters to nextCustomLineId, so the other fields keep their defaults.
    for (auto id : ids) lines.push_back(TicketLine{.productId = id});
    return lines;
  };
  EXPECT_EQ(nextCustomLineId(linesWithIds({5, -1, -2})), -3);
  EXPECT_EQ(nextCustomLineId(linesWithIds({7})), -1);
  EXPECT_EQ(nextCustomLineId(linesWithIds({})), -1);
  EXPECT_EQ(nextCustomLineId(linesWithIds({-2, 3})), -3);  // -1 is free but lies above a custom id
  EXPECT_TRUE(isCustomLine(-1));
  EXPECT_FALSE(isCustomLine(0));
  EXPECT_FALSE(isCustomLine(7));
}

}  // namespace
}  // namespace tolvan::ui
