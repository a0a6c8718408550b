// Totals of a ticket's lines: the tax arithmetic of ui/core/tax.h applied to
// each line's unit price times quantity. Nothing here rounds.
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

}  // namespace tolvan::ui
