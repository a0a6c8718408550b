#include "ui/sale/ticket_totals.h"

namespace tolvan::ui {

std::vector<AmountLine> amountLines(const std::vector<TicketLine>& lines) {
  std::vector<AmountLine> out;
  out.reserve(lines.size());
  for (const auto& line : lines) out.push_back(AmountLine{line.unitPrice * line.qty, line.taxRate});
  return out;
}

double ticketTax(const std::vector<TicketLine>& lines, double fallbackRate, bool pricesIncludeTax) {
  return totalTax(amountLines(lines), fallbackRate, pricesIncludeTax);
}

double ticketNet(const std::vector<TicketLine>& lines, double fallbackRate, bool pricesIncludeTax) {
  return netTotal(amountLines(lines), fallbackRate, pricesIncludeTax);
}

double ticketGross(const std::vector<TicketLine>& lines, double fallbackRate, bool pricesIncludeTax) {
  return grossTotal(amountLines(lines), fallbackRate, pricesIncludeTax);
}

}  // namespace tolvan::ui
