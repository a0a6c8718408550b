/*
 * Every total rests on one line's tax: lineRate picks the rate and taxOf takes the tax part, which
 * totalTax adds up in line order. netTotal and grossTotal then move the plain sum of the lines by
 * that tax, once and at the end, where the kind of price calls for it.
 */
#include "ui/core/tax.h"

#include <algorithm>

namespace tolvan::ui {

double lineRate(const AmountLine& line, double fallbackRate) { return line.taxRate ? *line.taxRate : fallbackRate; }

double taxOf(double amount, double rate, bool pricesIncludeTax) {
  // The negated test also catches a NaN rate, which gives 0 like a zero or negative one.
  if (!(rate > 0)) return 0;
  const double q = rate / 100;
  if (pricesIncludeTax) {
    const double d = 1 + q;
    // 121 at 21 divides by 1.21 to a net of 100, which leaves 21 as tax.
    return amount - amount / d;
  }
  return amount * q;
}

double netOf(double amount, double rate, bool pricesIncludeTax) {
  return pricesIncludeTax ? amount - taxOf(amount, rate, true) : amount;
}

double totalTax(const std::vector<AmountLine>& lines, double fallbackRate, bool pricesIncludeTax) {
  double sum = 0;
  for (const auto& line : lines) sum += taxOf(line.lineTotal, lineRate(line, fallbackRate), pricesIncludeTax);
  return sum;
}

namespace {
double sumOfLines(const std::vector<AmountLine>& lines) {
  double s = 0;
  for (const auto& line : lines) s += line.lineTotal;
  return s;
}
}  // namespace

double netTotal(const std::vector<AmountLine>& lines, double fallbackRate, bool pricesIncludeTax) {
  const double s = sumOfLines(lines);
  return pricesIncludeTax ? s - totalTax(lines, fallbackRate, true) : s;
}

double grossTotal(const std::vector<AmountLine>& lines, double fallbackRate, bool pricesIncludeTax) {
  const double s = sumOfLines(lines);
  return pricesIncludeTax ? s : s + totalTax(lines, fallbackRate, false);
}

std::vector<double> distinctRates(const std::vector<AmountLine>& lines, double fallbackRate) {
  std::vector<double> rates;
  for (const auto& line : lines) {
    const double r = lineRate(line, fallbackRate);
    // Exact comparison: only the same double counts as a repeat.
    if (r > 0 && std::find(rates.begin(), rates.end(), r) == rates.end()) rates.push_back(r);
  }
  std::sort(rates.begin(), rates.end());
  return rates;
}

}  // namespace tolvan::ui
