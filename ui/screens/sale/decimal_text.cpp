#include "ui/screens/sale/decimal_text.h"

#include <cmath>

#include <fmt/format.h>

#include "ui/core/numbers.h"

namespace tolvan::ui::screens {

std::string decimalText(std::string_view text) {
  std::string s(jsTrim(text));
  if (auto comma = s.find(','); comma != std::string::npos) s[comma] = '.';
  return s;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Sign, digits with at most one point (one digit at least), optional exponent.
bool isPlainDecimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (isDigit(s[i])) {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> parseDecimal(std::string_view text) {
  const std::string s = decimalText(text);
  if (!isPlainDecimal(s)) return std::nullopt;
  const double x = jsToNumber(s);
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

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
