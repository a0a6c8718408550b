// Amounts written back into the sale screen's fields. Typed text is read by
// readDecimal (ui/core/numbers.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvan::ui::screens {

// The text trimmed, with its first comma replaced by a point; later commas stay
// (" 2,50 " gives "2.50", "1,2,3" gives "1.2,3").
std::string decimalText(std::string_view text);

// decimalText read strictly as a decimal number: the whole text must be an
// optional sign, digits with at most one decimal point (and at least one digit),
// and an optional exponent. Gives the number when it is finite, else none: a
// blank text, "0x1A", "Infinity", "1e999" and "1.234,5" give none.
std::optional<double> parseDecimal(std::string_view text);

// A number with exactly two decimals, as the web platform's toFixed(2) writes it:
// decided on the number's exact value, a half rounded away from zero ("9.00",
// "0.13" for 0.125, "-1.50"). NaN and infinities, and magnitudes of 1e21 and
// more, are written in the shortest form instead.
std::string toFixed2(double x);

}  // namespace tolvan::ui::screens
