#include "ui/core/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace tolvan::ui {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Length in bytes of the white-space character (ASCII white space, line terminators and the Unicode
// space separators) that starts at `pos`, or 0 when there is none.
std::size_t blankLengthAt(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t left = s.size() - pos;
    if (left == 0) return 0;
    unsigned char b0 = byte(pos);
    if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (left >= 2 && b0 == 0xC2 && byte(pos + 1) == 0xA0) return 2;  // U+00A0
    if (left < 3) return 0;
    unsigned char b1 = byte(pos + 1), b2 = byte(pos + 2);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF) return 3;  // U+FEFF
    return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// An unsigned integer in base 2, 8 or 16, rounded to the nearest double (ties to even).
double parsePowerOfTwoRadix(std::string_view digits, int bitsPerDigit) {
    if (digits.empty()) return kNaN;
    const int base = 1 << bitsPerDigit;
    for (char c : digits)
        if (digitValue(c) >= base) return kNaN;

    std::size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return 0.0;
    digits.remove_prefix(first);

    // Walk the bits from the most significant one: keep the first 54 (53 for the significand plus one
    // rounding bit) and note whether any 1 follows them.
    std::uint64_t top = 0;
    int kept = 0;
    std::int64_t dropped = 0;
    bool sticky = false;
    bool leading = true;
    for (char c : digits) {
        int d = digitValue(c);
        for (int bit = bitsPerDigit - 1; bit >= 0; --bit) {
            int b = (d >> bit) & 1;
            if (leading) {
                if (b == 0) continue;
                leading = false;
            }
            if (kept < 54) {
                top = (top << 1) | static_cast<std::uint64_t>(b);
                ++kept;
            } else {
                ++dropped;
                sticky = sticky || b != 0;
            }
        }
    }
    if (kept <= 53) return static_cast<double>(top);
    std::uint64_t significand = top >> 1;
    bool half = (top & 1) != 0;
    if (half && (sticky || (significand & 1) != 0)) ++significand;  // at most 2^53: still exact
    // 2^1024 and above overflow to infinity inside ldexp.
    std::int64_t shift = dropped + 1;
    if (shift > 2000) return kInf;
    return std::ldexp(static_cast<double>(significand), static_cast<int>(shift));
}

// The decimal form, without its sign: digits with an optional point and fraction (at least one digit in
// all), then an optional exponent. Returns NaN when the text does not have that form.
double parseUnsignedDecimal(std::string_view s) {
    std::size_t i = 0;
    std::size_t intDigits = 0, fracDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
    std::size_t intEnd = i;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
    }
    std::size_t mantissaEnd = i;
    if (intDigits + fracDigits == 0) return kNaN;
    std::int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        std::size_t expStart = i;
        while (i < s.size() && isDigit(s[i])) {
            if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (i == expStart) return kNaN;
        if (negative) exponent = -exponent;
    }
    if (i != s.size()) return kNaN;

    double value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: which one follows from the decimal exponent of the
        // leading significant digit (any overflow is near 1e308, any underflow near 1e-324).
        std::string_view intPart = s.substr(0, intEnd);
        std::size_t nonZero = intPart.find_first_not_of('0');
        std::int64_t leadExponent;
        if (nonZero != std::string_view::npos) {
            leadExponent = static_cast<std::int64_t>(intPart.size() - nonZero) - 1;
        } else {
            std::string_view frac = s.substr(intEnd + 1, mantissaEnd - intEnd - 1);
            std::size_t fracNonZero = frac.find_first_not_of('0');
            if (fracNonZero == std::string_view::npos) return 0.0;
            leadExponent = -static_cast<std::int64_t>(fracNonZero) - 1;
        }
        return leadExponent + exponent > 0 ? kInf : 0.0;
    }
    if (ec != std::errc() || ptr != s.data() + s.size()) return kNaN;
    return value;
}

}  // namespace

std::string_view jsTrim(std::string_view s) {
    std::size_t begin = 0;
    while (std::size_t n = blankLengthAt(s, begin)) begin += n;
    std::size_t end = s.size();
    while (end > begin) {
        // Every blank is a complete UTF-8 sequence of 1 to 3 bytes; try each length at the end.
        std::size_t n = 0;
        for (std::size_t len = 1; len <= 3 && len <= end - begin; ++len) {
            if (blankLengthAt(s.substr(0, end), end - len) == len) {
                n = len;
                break;
            }
        }
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}


double jsToNumber(std::string_view text) {
    std::string_view s = jsTrim(text);
    if (s.empty()) return 0.0;
    if (s.size() >= 2 && s[0] == '0') {
        switch (s[1]) {
            case 'x': case 'X': return parsePowerOfTwoRadix(s.substr(2), 4);
            case 'o': case 'O': return parsePowerOfTwoRadix(s.substr(2), 3);
            case 'b': case 'B': return parsePowerOfTwoRadix(s.substr(2), 1);
            default: break;
        }
    }
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    double magnitude = s == "Infinity" ? kInf : parseUnsignedDecimal(s);
    return negative ? -magnitude : magnitude;
}

bool isJsNumberText(std::string_view text) { return !std::isnan(jsToNumber(text)); }

double readDecimal(std::string_view text) {
    std::string_view s = jsTrim(text);
    if (s.empty()) return 0.0;
    std::string plain;  // the text with a point for its decimal mark, for jsToNumber
    plain.reserve(s.size());
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') plain += s[i++];
    bool digits = false;
    bool mark = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            digits = true;
            plain += c;
        } else if ((c == '.' || c == ',') && !mark) {
            mark = true;
            plain += '.';
        } else {
            return kNaN;
        }
    }
    return digits ? jsToNumber(plain) : kNaN;
}

bool isDecimalText(std::string_view text) { return std::isfinite(readDecimal(text)); }

double wholePart(double x) { return std::trunc(x); }

std::string jsNumberToString(double x) {
    if (std::isnan(x)) return "NaN";
    if (x == 0) return "0";
    if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";

    // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::size_t ePos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, ePos))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view expText = sci.substr(ePos + 1);
    if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

    // The value is 0.d1...dk x 10^n.
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;
    std::string out = x < 0 ? "-" : "";
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out += digits.substr(0, static_cast<std::size_t>(n));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += n - 1 >= 0 ? '+' : '-';
        out += std::to_string(std::abs(n - 1));
    }
    return out;
}

double jsRound(double x) {
    if (!std::isfinite(x)) return x;
    double r = x;
    // From 2^52 up every double is a whole number already.
    if (std::fabs(x) < 4503599627370496.0) {
        r = std::floor(x);
        if (x - r >= 0.5) r += 1;  // x - r is exact here
    }
    if (r == 0 && std::signbit(x)) r = -0.0;
    return r;
}

double roundCents(double x) {
    const double p = x * 100;
    if (!std::isfinite(p)) return p;
    return jsRound(p) / 100;
}

double normalizeCents(double x) {
    double r = roundCents(x);
    return r == 0 ? 0.0 : r;
}

double roundMoney(double x) {
    if (!std::isfinite(x)) return x;
    // 15 significant digits: every decimal of up to 15 digits survives a trip through a double, so
    // this is the decimal the arithmetic meant, whatever noise its last bits carry.
    char text[40];
    std::snprintf(text, sizeof text, "%.14e", std::fabs(x));  // d.dddddddddddddde[+-]XX
    std::string digits;
    digits += text[0];
    digits.append(text + 2, 14);
    const int exponent = std::atoi(text + 17);
    // digits[k] has the weight 10^(exponent - k); the last digit kept is that of the cents.
    const int last = exponent + 2;
    if (last >= 14) return x;  // no digit below the cent survives at this size
    std::int64_t cents = 0;
    for (int k = 0; k <= last; ++k) cents = cents * 10 + (digits[static_cast<std::size_t>(k)] - '0');
    const int next = last + 1;
    if (next >= 0 && digits[static_cast<std::size_t>(next)] >= '5') ++cents;  // a half goes away from zero
    if (cents == 0) return 0.0;
    const double amount = static_cast<double>(cents) / 100;
    return x < 0 ? -amount : amount;
}

}  // namespace tolvan::ui
