// Tax arithmetic: the tax part and the net of amounts at a line's rate, for
// catalogue prices that include tax and for prices that exclude it. Pure; every
// step is one double operation in the written order, and nothing rounds.
#pragma once

#include <optional>
#include <vector>

namespace tolvan::ui {

struct AmountLine {
  double lineTotal = 0;
  std::optional<double> taxRate;  // none: the fallback rate applies; 0 is a real rate

  friend bool operator==(const AmountLine&, const AmountLine&) = default;
};

double lineRate(const AmountLine& line, double fallbackRate);
double taxOf(double amount, double rate, bool pricesIncludeTax);
double netOf(double amount, double rate, bool pricesIncludeTax);
double totalTax(const std::vector<AmountLine>& lines, double fallbackRate, bool pricesIncludeTax);
double netTotal(const std::vector<AmountLine>& lines, double fallbackRate, bool pricesIncludeTax);
double grossTotal(const std::vector<AmountLine>& lines, double fallbackRate, bool pricesIncludeTax);
// The positive rates in use, without repeats, ascending.
std::vector<double> distinctRates(const std::vector<AmountLine>& lines, double fallbackRate);

}  // namespace tolvan::ui
