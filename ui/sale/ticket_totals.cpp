/*
 * Turns ticket lines into amount lines and passes them to the tax functions, building the list
 * anew for each figure. saleAmounts instead takes amount lines already made and rounds.
 */
#include "ui/sale/ticket_totals.h"

#include "ui/core/numbers.h"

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

SaleAmounts saleAmounts(const std::vector<AmountLine>& lines, double fallbackRate, bool pricesIncludeTax) {
  SaleAmounts a;
  a.total = roundMoney(grossTotal(lines, fallbackRate, pricesIncludeTax));
  a.taxTotal = roundMoney(totalTax(lines, fallbackRate, pricesIncludeTax));
  // For 1.15 plus 10 % tax, 1.265 and 0.115 become 1.27 and 0.12, leaving 1.15; rounding again
  // clears the binary residue of the subtraction.
  a.subtotal = roundMoney(a.total - a.taxTotal);
  return a;
}

}  // namespace tolvan::ui
