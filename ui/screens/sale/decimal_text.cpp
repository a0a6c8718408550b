#include "ui/screens/sale/decimal_text.h"

#include <cmath>

#include <fmt/format.h>

#include "ui/core/numbers.h"

namespace tolvan::ui::screens {

std::string toFixed2(double x) {
  if (!std::isfinite(x) || std::fabs(x) >= 1e21) return jsNumberToString(x);
  // Every double below 1e21 has a finite decimal expansion of at most 1074
  // fraction digits; written in full, the digits after the second are exact.
  const std::string exact = fmt::format("{:.1080f}", std::fabs(x));
  const std::size_t dot = exact.find('.');
  std::string digits = exact.substr(0, dot) + exact.substr(dot + 1, 2);
  if (exact[dot + 3] >= '5') {
    // The tie goes to the larger magnitude, as toFixed picks the larger n.
    std::size_t i = digits.size();
    while (i > 0) {
      --i;
      if (digits[i] == '9') {
        digits[i] = '0';
      } else {
        ++digits[i];
        break;
      }
      if (i == 0) digits.insert(digits.begin(), '1');
    }
  }
  const std::string sign = x < 0 ? "-" : "";
  return sign + digits.substr(0, digits.size() - 2) + "." + digits.substr(digits.size() - 2);
}

}  // namespace tolvan::ui::screens
