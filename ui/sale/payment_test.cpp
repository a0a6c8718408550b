/*
 * Runs the payment rules over fixed cases and compares the results exactly, so a cent figure that
 * is off by its last bit fails. Two tables carry most cases: one sends a total, parts and a typed
 * text through settlePayment, the other sends a text and an amount due through parseTendered
 * alone. The remaining tests cover totals that are not finite, the fields a part keeps while
 * blanks are filled, and the small helpers for methods and single payments. Parts are built by
 * part(), and kBlank stands for an amount not typed yet.
 */
#include "ui/sale/payment.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvan::ui {
namespace {

using ::testing::ElementsAre;

// NaN is unequal even to itself, so a blank left unfilled by mistake fails the comparison of
// amounts instead of matching.
constexpr double kBlank = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Leaves tendered and changeDue unset, which matters where whole parts are compared.
PaymentPart part(const char* method, double amount) {
  PaymentPart p;
  p.method = method;
  p.amount = amount;
  return p;
}

std::vector<double> amountsOf(const std::vector<PaymentPart>& parts) {
  std::vector<double> out;
  for (const PaymentPart& p : parts) out.push_back(p.amount);
  return out;
}

// Each row goes through the whole settlement. In the second, card 4 leaves 6 of the 10 for cash,
// and "20" handed over against that 6, not against 10, gives 14 back.
TEST(SettlePayment, Table) {
  struct Case {
    const char* name;
    double total;
    std::vector<PaymentPart> parts;
    const char* tendered;
    std::vector<double> filled;
    double remaining;
    // None both when there is no cash part and when the text is refused; an empty text with a cash
    // part gives the cash share instead.
    std::optional<double> tenderedOut;
    double change;
    bool canConfirm;
  } cases[] = {
      {"one blank cash part, nothing typed", 10, {part("cash", kBlank)}, "", {10}, 0, 10, 0, true},
      {"card 4 and cash takes the rest", 10, {part("card", 4), part("cash", kBlank)}, "20", {4, 6}, 0, 20, 14, true},
      {"first blank takes the rest, later blanks 0", 10, {part("card", kBlank), part("cash", kBlank)}, "", {10, 0}, 0,
       0, 0, true},
      {"parts short of the total", 10, {part("card", 4), part("other", 4)}, "", {4, 4}, 2, std::nullopt, 0, false},
      {"parts over the total", 10, {part("card", 12)}, "", {12}, -2, std::nullopt, 0, false},
      {"a blank never gets a negative rest", 10, {part("card", 11), part("cash", kBlank)}, "", {11, 0}, -1, 0, 0,
       false},
      {"typed amounts count in cents", 10, {part("card", 3.333), part("cash", kBlank)}, "", {3.33, 6.67}, 0, 6.67, 0,
       true},
      {"tendered below the cash share", 10, {part("card", 4), part("cash", kBlank)}, "5", {4, 6}, 0, std::nullopt, 0,
       false},
      {"tendered that is not a number", 10, {part("card", 4), part("cash", kBlank)}, "veinte", {4, 6}, 0, std::nullopt,
       0, false},
      {"tendered with blanks around it", 10, {part("cash", kBlank)}, " \t12.5 ", {10}, 0, 12.5, 2.5, true},
      {"0.1 + 0.2 covers 0.3", 0.3, {part("card", 0.1), part("other", 0.2)}, "", {0.1, 0.2}, 0, std::nullopt, 0,
       true},
      {"an infinite amount is blank", 10, {part("card", kInf)}, "", {10}, 0, std::nullopt, 0, true},
      // Guards: nothing that is not a finite, non-negative amount can be confirmed.
      {"negative part", 10, {part("card", -5), part("cash", kBlank)}, "", {-5, 15}, 0, 15, 0, false},
      {"tendered Infinity", 10, {part("cash", kBlank)}, "Infinity", {10}, 0, std::nullopt, 0, false},
      {"tendered beyond doubles", 10, {part("cash", kBlank)}, "1e400", {10}, 0, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settlement s = settlePayment(c.total, c.parts, c.tendered);
    EXPECT_EQ(amountsOf(s.parts), c.filled);
    EXPECT_EQ(s.remaining, c.remaining);
    // EXPECT_EQ takes -0 and 0 as equal, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(s.remaining) && s.remaining == 0) << "remaining is -0";
    EXPECT_EQ(s.tendered, c.tenderedOut);
    EXPECT_EQ(s.change, c.change);
    EXPECT_EQ(s.canConfirm, c.canConfirm);
    // Bounded by both sizes so that a result with too few parts is reported by the amounts check
    // above and not read past its end.
    for (std::size_t i = 0; i < c.parts.size() && i < s.parts.size(); ++i) EXPECT_EQ(s.parts[i].method, c.parts[i].method);
  }
}

// The parts vary between blank cash, blank card and a given amount, because a blank takes its
// amount from the total: for minus infinity the rest is cut to 0, while a given 10 stays 10.
TEST(SettlePayment, ATotalThatIsNotFiniteIsNeverConfirmable) {
  for (double total : {kBlank, kInf, -kInf}) {
    SCOPED_TRACE(total);
    EXPECT_FALSE(settlePayment(total, {part("cash", kBlank)}, "").canConfirm);
    EXPECT_FALSE(settlePayment(total, {part("card", kBlank)}, "").canConfirm);
    EXPECT_FALSE(settlePayment(total, {part("card", 10)}, "").canConfirm);
  }
}

// Rounding comes before the comparison: against 6, "5.999" becomes 6 and passes, while "5.994"
// becomes 5.99 and is refused. "Infinity" is paired with a due of 0, which an infinite value would
// otherwise satisfy. A blank due refuses "7", since no comparison with NaN holds.
TEST(ParseTendered, ReadsPlainDecimalsOnly) {
  struct Case {
    const char* text;
    double due;
    std::optional<double> read;
  } cases[] = {
      // Empty means the exact amount.
      {"", 6, 6}, {"   ", 6, 6},
      // Decimals, in either mark, blanks around them ignored, in cents.
      {"6", 6, 6}, {"20", 6, 20}, {"\u00a020 ", 6, 20}, {"7,5", 6, 7.5}, {"7.5", 6, 7.5}, {"+20", 6, 20},
      {"6.004", 6, 6}, {"20.006", 6, 20.01}, {"5.999", 6, 6}, {"5.994", 6, std::nullopt},
      // Too little, or below zero.
      {"5.99", 6, std::nullopt}, {"-20", 6, std::nullopt}, {"-0", 0, 0},
      // Never a number: hexadecimal, octal, binary, exponents, grouping, words.
      {"0x7fffffff", 6, std::nullopt}, {"0X14", 6, std::nullopt}, {"0o24", 6, std::nullopt},
      {"0b10100", 6, std::nullopt}, {"2e1", 6, std::nullopt}, {"1E2", 6, std::nullopt},
      {"1 000", 6, std::nullopt}, {"1.000,50", 6, std::nullopt}, {"12abc", 6, std::nullopt},
      {"Infinity", 0, std::nullopt}, {"-Infinity", -1e300, std::nullopt}, {"NaN", 0, std::nullopt},
      {"1e400", 0, std::nullopt}, {"7", kBlank, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTendered(c.text, c.due), c.read);
  }
  // Digits too many for a double are no amount either.
  EXPECT_EQ(parseTendered(std::string(400, '9'), 6), std::nullopt);
}

// Filling copies a part and then replaces its amount alone, so tendered and changeDue come
// through, even on the card part. The blank is worked out from the unrounded 6.004: 3.996 is left
// and rounds to 4.
TEST(FillBlankParts, KeepsEveryOtherFieldOfAPart) {
  PaymentPart cash = part("cash", 6.004);
  cash.tendered = 20;
  cash.changeDue = 14;
  PaymentPart card = part("card", kBlank);
  card.tendered = 1;
  std::vector<PaymentPart> filled = fillBlankParts(10, {cash, card});
  // Stops the test here on a wrong size, as the lines below index both parts.
  ASSERT_EQ(filled.size(), 2u);
  EXPECT_EQ(filled[0].amount, 6);
  EXPECT_EQ(filled[0].tendered, 20);
  EXPECT_EQ(filled[0].changeDue, 14);
  EXPECT_EQ(filled[1].amount, 4);  // the rest of the total as given, 10 - 6.004, in cents
  EXPECT_EQ(filled[1].tendered, 1);
}

TEST(PaymentParts, NamingAndOffering) {
  EXPECT_TRUE(isBlankAmount(kBlank) && isBlankAmount(kInf) && isBlankAmount(-kInf));
  EXPECT_FALSE(isBlankAmount(0) || isBlankAmount(-0.0) || isBlankAmount(-3));

  std::vector<PaymentPart> single = singlePayment("card", 12.345);
  ASSERT_EQ(single.size(), 1u);
  // Compares the whole part, so this also requires tendered and changeDue to stay unset.
  EXPECT_EQ(single[0], part("card", 12.35));
  // Rounding -0.001 to cents gives zero, which must not keep the minus sign.
  EXPECT_FALSE(std::signbit(singlePayment("cash", -0.001)[0].amount));

  EXPECT_EQ(joinPaymentMethods({part("cash", 1), part("card", 2)}), "cash+card");
  EXPECT_EQ(joinPaymentMethods({part("other", 1)}), "other");

  EXPECT_THAT(unusedPaymentMethods({part("card", 1)}), ElementsAre("cash", "other"));
  EXPECT_THAT(unusedPaymentMethods({}), ElementsAre("cash", "card", "other"));
  // The order of the parts plays no role; what is left over follows PAYMENT_METHODS.
  EXPECT_THAT(unusedPaymentMethods({part("other", 1), part("cash", 1), part("card", 1)}), ElementsAre());

  // With two cash parts the earlier one wins: 5, not 7.
  std::optional<PaymentPart> cash = findCashPart({part("card", 1), part("cash", 5), part("cash", 7)});
  ASSERT_TRUE(cash);
  EXPECT_EQ(cash->amount, 5);
  EXPECT_FALSE(findCashPart({part("card", 1)}));
}

}  // namespace
}  // namespace tolvan::ui
