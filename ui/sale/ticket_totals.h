// Totals of a ticket's lines: the tax arithmetic of ui/core/tax.h applied to
// each line's unit price times quantity. Nothing here rounds except
// saleAmounts, the amounts a sale is charged and recorded with.
#pragma once

#include <vector>

#include "ui/core/tax.h"
#include "ui/sale/ticket_types.h"

namespace tolvan::ui {

// One AmountLine per ticket line, in the same order: unitPrice x qty at the
// line's own rate (none stays none, so the fallback rate applies).
std::vector<AmountLine> amountLines(const std::vector<TicketLine>& lines);

// totalTax, netTotal and grossTotal of amountLines(lines). `pricesIncludeTax`:
// true when catalogue prices include tax, false when tax comes on top.
double ticketTax(const std::vector<TicketLine>& lines, double fallbackRate, bool pricesIncludeTax = true);
double ticketNet(const std::vector<TicketLine>& lines, double fallbackRate, bool pricesIncludeTax = true);
double ticketGross(const std::vector<TicketLine>& lines, double fallbackRate, bool pricesIncludeTax = true);

// The amounts of one sale, each in cents: what the checkout shows and charges,
// and what the order row, its fiscal record and the receipt hold.
struct SaleAmounts {
  double subtotal = 0;
  double taxTotal = 0;
  double total = 0;

  friend bool operator==(const SaleAmounts&, const SaleAmounts&) = default;
};

// The sale's amounts from its amount lines (the ticket's lines and any points
// discount lines): grossTotal and totalTax, each rounded once by roundMoney, and
// the subtotal the rounded total less the rounded tax, so that the three always
// add up. The lines themselves and their tax keep the unrounded arithmetic.
SaleAmounts saleAmounts(const std::vector<AmountLine>& lines, double fallbackRate, bool pricesIncludeTax);

}  // namespace tolvan::ui
