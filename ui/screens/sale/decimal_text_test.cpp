#include "ui/screens/sale/decimal_text.h"

#include <cmath>

#include <gtest/gtest.h>

namespace tolvan::ui::screens {
namespace {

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
