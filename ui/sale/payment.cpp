#include "ui/sale/payment.h"

#include <algorithm>
#include <cmath>

namespace tolvan::ui {
namespace {

// The larger of 0 and x; a NaN stays NaN rather than passing for 0.
double atLeastZero(double x) {
  if (std::isnan(x)) return x;
  return x > 0 ? x : 0.0;
}

double sumOfAmounts(const std::vector<PaymentPart>& parts) {
  double sum = 0;
  for (const PaymentPart& p : parts) sum += p.amount;
  return sum;
}

}  // namespace

bool isBlankAmount(double amount) { return !std::isfinite(amount); }

std::optional<double> parseTendered(std::string_view text, double due) {
  if (jsTrim(text).empty()) return due;
  const double typed = readDecimal(text);
  if (!std::isfinite(typed)) return std::nullopt;
  // Cash is handed over in cents, as the split amounts are counted: the change is
  // then exactly what was handed over less the cash share.
  const double value = normalizeCents(typed);
  if (!(value >= due)) return std::nullopt;
  return value;
}

std::vector<PaymentPart> fillBlankParts(double total, const std::vector<PaymentPart>& parts) {
  double given = 0;
  for (const PaymentPart& p : parts) {
    if (!isBlankAmount(p.amount)) given += p.amount;
  }
  const double rest = normalizeCents(atLeastZero(total - given));

  std::vector<PaymentPart> filled;
  filled.reserve(parts.size());
  bool firstBlank = true;
  for (const PaymentPart& p : parts) {
    PaymentPart part = p;
    if (!isBlankAmount(p.amount)) {
      part.amount = normalizeCents(p.amount);
    } else {
      part.amount = firstBlank ? rest : 0.0;
      firstBlank = false;
    }
    filled.push_back(std::move(part));
  }
  return filled;
}

std::optional<PaymentPart> findCashPart(const std::vector<PaymentPart>& parts) {
  auto it = std::find_if(parts.begin(), parts.end(), [](const PaymentPart& p) { return p.method == "cash"; });
  if (it == parts.end()) return std::nullopt;
  return *it;
}

std::vector<std::string> unusedPaymentMethods(const std::vector<PaymentPart>& parts) {
  std::vector<std::string> unused;
  for (std::string_view method : PAYMENT_METHODS) {
    bool used = std::any_of(parts.begin(), parts.end(), [&](const PaymentPart& p) { return p.method == method; });
    if (!used) unused.emplace_back(method);
  }
  return unused;
}

Settlement settlePayment(double total, const std::vector<PaymentPart>& parts, std::string_view tenderedText) {
  Settlement s;
  s.parts = fillBlankParts(total, parts);
  s.remaining = normalizeCents(total - sumOfAmounts(s.parts));

  const std::optional<PaymentPart> cash = findCashPart(s.parts);
  if (cash) {
    s.tendered = parseTendered(tenderedText, cash->amount);
    if (s.tendered) s.change = normalizeCents(atLeastZero(*s.tendered - cash->amount));
  }

  // A negative part would record money flowing back through a method that was
  // never handed over, and a total that is not finite is no sale.
  const bool noNegativePart =
      std::none_of(s.parts.begin(), s.parts.end(), [](const PaymentPart& p) { return p.amount < 0; });
  s.canConfirm = std::isfinite(total) && noNegativePart && s.remaining == 0 && (!cash || s.tendered.has_value());
  return s;
}

std::vector<PaymentPart> singlePayment(const std::string& method, double total) {
  PaymentPart part;
  part.method = method;
  part.amount = normalizeCents(total);
  return {part};
}

std::string joinPaymentMethods(const std::vector<PaymentPart>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '+';
    joined += parts[i].method;
  }
  return joined;
}

}  // namespace tolvan::ui
