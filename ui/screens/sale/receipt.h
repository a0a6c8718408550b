// The printed receipt of a recorded sale: what the checkout shows after a
// confirmation, and the only part of the page that reaches paper (the style
// sheet's print rule prints `.receipt` alone).
//
// Drawn from the SaleRecord and the settings alone, never from the ticket: the
// sold ticket is already closed by the time the receipt shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/core/i18n.h"
#include "ui/core/settings.h"
#include "ui/core/view/view.h"
#include "ui/sale/sale_types.h"

namespace tolvan::ui::screens {

// The ticket number as printed: `prefix` followed by the number in decimal,
// padded on the left with zeros to at least four digits ("T-" and 7 give
// "T-0007"; 12345 stays "12345").
std::string ticketNumberText(std::string_view prefix, double ticketNumber);

// Milliseconds since the epoch of an ISO 8601 UTC time stamp as the till writes
// them ("2025-03-01T09:30:00.000Z", the fraction optional); none when it does not read.
std::optional<std::int64_t> parseIsoUtcMillis(std::string_view iso);

// Renders <div class="receipt" id="receipt"> for `record` into the element being built.
void renderReceipt(view::View& v, const SaleRecord& record, const Settings& settings, const T& t);

}  // namespace tolvan::ui::screens
