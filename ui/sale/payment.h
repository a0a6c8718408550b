// Payment rules: how a total is settled over one payment method or a split.
//
// Pure functions, applied by the checkout on every keystroke. A split uses each
// of cash, card and other at most once. While the checkout works, a part's
// amount may be blank: any amount that is not a finite number. Amounts are
// compared with 0 only after rounding to cents, so 0.1 + 0.2 settles 0.3 exactly.
//
// A sale can be confirmed only with a finite total, no part below 0, nothing
// left to cover and, when cash is part of it, an acceptable tendered text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/core/numbers.h"  // normalizeCents, readDecimal
#include "ui/sale/sale_types.h"

namespace tolvan::ui {

// The payment methods, in the order the checkout offers them.
inline constexpr std::array<std::string_view, 3> PAYMENT_METHODS = {"cash", "card", "other"};

// The verdict of the rules on a total, its parts and the tendered text.
struct Settlement {
  std::vector<PaymentPart> parts;   // blanks filled, every amount in cents
  double remaining = 0;             // left to cover, in cents; below 0 when the parts cover more
  std::optional<double> tendered;   // cash handed over; none without a cash part or with an unacceptable text
  double change = 0;                // change of the cash part; 0 when there is none
  bool canConfirm = false;

  friend bool operator==(const Settlement&, const Settlement&) = default;
};

// True when the amount is not a finite number (missing, not a number, infinite).
bool isBlankAmount(double amount);

// The tendered text read against the amount due:
// - empty or only blanks: the amount due;
// - a plain decimal (readDecimal: a point or a comma, blanks around it ignored)
//   that, in cents, is at least the amount due: that amount in cents;
// - anything else (too little, hexadecimal, an exponent, "Infinity", letters): none.
std::optional<double> parseTendered(std::string_view text, double due);

// The parts with every amount in cents and the blanks filled: the first blank part
// gets what the other parts leave of the total (never below 0), later blanks get 0.
// Every other field of a part is kept.
std::vector<PaymentPart> fillBlankParts(double total, const std::vector<PaymentPart>& parts);

// The first part whose method is "cash".
std::optional<PaymentPart> findCashPart(const std::vector<PaymentPart>& parts);

// The methods of PAYMENT_METHODS that no part uses, in that order.
std::vector<std::string> unusedPaymentMethods(const std::vector<PaymentPart>& parts);

// Settles a total over its parts, the cash part's tendered text read against the cash share.
Settlement settlePayment(double total, const std::vector<PaymentPart>& parts, std::string_view tenderedText);

// A payment by one method: a single part of the total in cents.
std::vector<PaymentPart> singlePayment(const std::string& method, double total);

// The parts' methods in their order joined by "+" ("cash+card"), the order's payment method text.
std::string joinPaymentMethods(const std::vector<PaymentPart>& parts);

}  // namespace tolvan::ui
