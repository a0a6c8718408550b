// Amounts written back into the sale screen's fields. Typed text is read by
// readDecimal (ui/core/numbers.h).
#pragma once

#include <string>
#include <string_view>

namespace tolvan::ui::screens {

// A number with exactly two decimals, as the web platform's toFixed(2) writes it:
// decided on the number's exact value, a half rounded away from zero ("9.00",
// "0.13" for 0.125, "-1.50"). NaN and infinities, and magnitudes of 1e21 and
// more, are written in the shortest form instead.
std::string toFixed2(double x);

}  // namespace tolvan::ui::screens
