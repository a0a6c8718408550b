// Pricing a ticket line against its list price: the discount presets, clamping
// of a typed price, the discount and surcharge percentages shown on a line, and
// the custom-line ids. All pure; money in doubles, percentages as numbers
// (15 means 15 %).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ui/sale/ticket_types.h"

namespace tolvan::ui {

// The most tickets open at once.
inline constexpr std::size_t MAX_OPEN_TICKETS = 6;

// The discounts the line price sheet offers by one tap, in this order.
inline constexpr std::array<double, 4> DISCOUNT_PRESETS = {5, 10, 15, 20};

// The list price less `percent` %, rounded to cents.
double priceAfterDiscount(double listPrice, double percent);

// A typed unit price as the line takes it: a finite price at least 0, rounded to
// cents; anything not finite (NaN, infinities) gives the list price back.
double clampUnitPrice(double listPrice, double typedPrice);

// How far the unit price lies below (discount) or above (surcharge) the list
// price, in percent with one decimal (halves rounded up). 0 when the list price
// is 0 or less, or the unit price is not on that side of it. For display only.
double discountPercent(double listPrice, double unitPrice);
double surchargePercent(double listPrice, double unitPrice);

bool isDiscounted(double listPrice, double unitPrice);  // unit price below list price
bool isSurcharged(double listPrice, double unitPrice);  // unit price above list price
bool isRepriced(double listPrice, double unitPrice);    // unit price differs from list price

// A custom line (typed at the till, not from the catalogue) has an id below 0.
bool isCustomLine(std::int64_t productId);

// The id for the next custom line: one below the lowest id on the ticket, and
// never above -1. Ids are not reused while a lower one is still on the ticket.
std::int64_t nextCustomLineId(const std::vector<TicketLine>& lines);

}  // namespace tolvan::ui
