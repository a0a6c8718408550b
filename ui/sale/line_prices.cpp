/*
 * Prices one ticket line against its list price. Results that become prices pass through
 * roundCents, while the two percentages are rounded to tenths and only displayed. The functions
 * share no state and may be called in any order.
 */
#include "ui/sale/line_prices.h"

#include <cmath>

#include "ui/core/numbers.h"

namespace tolvan::ui {

namespace {

// Nearest integer, a half going toward positive infinity (x - floor(x) is exact).
double roundHalfUp(double x) {
  const double f = std::floor(x);
  return x - f >= 0.5 ? f + 1 : f;
}

}  // namespace

double priceAfterDiscount(double listPrice, double percent) { return roundCents(listPrice * (1 - percent / 100)); }

double clampUnitPrice(double listPrice, double typedPrice) {
  if (!std::isfinite(typedPrice)) return listPrice;
  return roundCents(typedPrice > 0 ? typedPrice : 0.0);
}

double discountPercent(double listPrice, double unitPrice) {
  // Both tests are negated so that a NaN on either side also ends at 0.
  if (!(listPrice > 0) || !(unitPrice < listPrice)) return 0;
  // Scaled to tenths of a percent before rounding: list 3, unit 2 gives 333.33, then 333, then
  // 33.3.
  return roundHalfUp((1 - unitPrice / listPrice) * 1000) / 10;
}

double surchargePercent(double listPrice, double unitPrice) {
  if (!(listPrice > 0) || !(unitPrice > listPrice)) return 0;
  return roundHalfUp((unitPrice / listPrice - 1) * 1000) / 10;
}

bool isDiscounted(double listPrice, double unitPrice) { return unitPrice < listPrice; }
bool isSurcharged(double listPrice, double unitPrice) { return unitPrice > listPrice; }
bool isRepriced(double listPrice, double unitPrice) { return unitPrice != listPrice; }

bool isCustomLine(std::int64_t productId) { return productId < 0; }

std::int64_t nextCustomLineId(const std::vector<TicketLine>& lines) {
  std::int64_t lowest = 0;
  for (const auto& line : lines) {
    if (line.productId < lowest) lowest = line.productId;
  }
  return lowest - 1;
}

}  // namespace tolvan::ui
