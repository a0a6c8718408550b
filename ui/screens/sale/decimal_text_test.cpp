/*
 * Two tables check the text and number conversions of the sale fields, each failure printing its
 * input. Numbers are compared exactly, without a tolerance.
 */
#include "ui/screens/sale/decimal_text.h"

#include <cmath>
#include <optional>

#include <gtest/gtest.h>

namespace tolvan::ui::screens {
namespace {

TEST(DecimalText, TrimsAndReadsOnlyTheFirstCommaAsThePoint) {
  struct Case {
    const char* text;
    const char* decimal;
    // No value means that parseDecimal must refuse the text. decimalText judges nothing, so
    // "1.234,5" still has an expected text, "1.234.5".
    std::optional<double> parsed;
  } cases[] = {
      {" 12,5 ", "12.5", 12.5},  {"12.5", "12.5", 12.5},     {"1.234,5", "1.234.5", std::nullopt},
      {"1,2,3", "1.2,3", std::nullopt}, {"", "", std::nullopt}, {"  ", "", std::nullopt},
      {"-3", "-3", -3},          {"+,5", "+.5", 0.5},        {"5.", "5.", 5},
      {"1e2", "1e2", 100},       {"1E-2", "1E-2", 0.01},    {"1e", "1e", std::nullopt},
      {".", ".", std::nullopt},  {"0x1A", "0x1A", std::nullopt}, {"Infinity", "Infinity", std::nullopt},
      {"1e999", "1e999", std::nullopt}, {"12abc", "12abc", std::nullopt}, {"--1", "--1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimalText(c.text), c.decimal) << c.text;
    EXPECT_EQ(parseDecimal(c.text), c.parsed) << c.text;
  }
}

// 0.125 is an exact tie and goes up to 0.13, while the double nearest to 9.995 lies just below the
// tie and gives 9.99. Negative zero loses its sign, but -0.001 keeps it.
TEST(ToFixed2, WritesTwoDecimalsDecidedOnTheExactValue) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {9, "9.00"},      {2.5, "2.50"},       {0.125, "0.13"},   {1.005, "1.00"},  // 1.005 is just below
      {-1.5, "-1.50"},  {-0.0, "0.00"},      {-0.001, "-0.00"}, {9.995, "9.99"},  {99.999, "100.00"},
      {12.345, "12.35"}, {1e21, "1e+21"},    {0.005, "0.01"},
  };
  for (const Case& c : cases) EXPECT_EQ(toFixed2(c.x), c.text) << c.x;
}

}  // namespace
}  // namespace tolvan::ui::screens
