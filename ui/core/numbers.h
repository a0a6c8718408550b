#pragma once
// Numbers read from text and written as text by the web platform's rules, and money rounding to cents.
// Every place in the till that turns text into a number, a number into text, or rounds an amount to cents
// goes through these functions, so that the results match to the last bit.

#include <string>
#include <string_view>

namespace tolvan::ui {

// The text without the white space at both ends, as the web platform trims
// (the same blanks that jsToNumber ignores).
std::string_view jsTrim(std::string_view text);

// Text read as a number, as the web platform's Number(text) does:
// - white space at both ends is ignored (ASCII white space and line terminators, U+00A0, U+FEFF, U+1680,
//   U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000; the text is UTF-8);
// - "" or all-blank reads as 0;
// - decimal with optional sign, digits, optional fraction, optional exponent ("7.5", "-3", ".5", "5.", "1e2", "+1E-3");
// - "Infinity" with optional sign reads as +/- infinity (exact case; "inf", "infinity" are not numbers);
// - unsigned "0x"/"0X", "0o"/"0O", "0b"/"0B" integers in base 16/8/2 (no sign allowed, at least one digit;
//   large values round to the nearest double, ties to even);
// - anything else ("7,5", "12abc", "0x", "1e", "nan", "NaN", hex floats, "1_000") is not a number: returns NaN.
// Overflow gives +/-infinity, underflow gives (signed) zero, exactly as correct rounding would.
// Independent of the process locale.
double jsToNumber(std::string_view text);

// True when jsToNumber(text) is not NaN.
bool isJsNumberText(std::string_view text);

// The whole part of a number, dropping the fraction toward zero (NaN stays NaN, infinities stay;
// -0.5 gives -0).
double wholePart(double x);

// Number to text in the web platform's shortest form (Number::toString, radix 10):
// "0" for +0 and -0, "NaN", "Infinity", "-Infinity"; otherwise the shortest digits that read back as the
// same double, laid out as 100000 -> "100000", 1e21 -> "1e+21", 123e20 -> "1.23e+22",
// 0.000001 -> "0.000001", 1e-7 -> "1e-7", 5.0 -> "5", 12.5 -> "12.5", -1.5e-9 -> "-1.5e-9".
std::string jsNumberToString(double x);

// x rounded to the nearest whole number, halves toward +infinity, as Math.round:
// 2.5 gives 3, -2.5 gives -2, 0.49999999999999994 gives 0 (never floor(x + 0.5)).
// A negative x that rounds to zero gives -0.0. NaN stays NaN; infinities stay.
double jsRound(double x);

// x*100 rounded to the nearest integer, halves toward +infinity decided on the exact product
// (as Math.round; never floor(p + 0.5)), then divided by 100.
// A negative x that rounds to zero gives -0.0. NaN stays NaN; infinities stay.
double roundCents(double x);

// roundCents with a -0 result returned as +0.
double normalizeCents(double x);

// An amount of money to the cent as a person reads it: the decimal value of x
// (its 15 significant digits, so that 1.265 counts as a half cent whichever of
// its neighbouring doubles the arithmetic produced), with a half cent going away
// from zero: 1.265 gives 1.27, 1.1979 gives 1.2, -0.005 gives -0.01. A result of
// zero is +0; NaN and infinities stay. The total of a sale is rounded once by
// this rule, and the rounded amount is what is shown, charged and recorded.
double roundMoney(double x);

// Text typed into a money or quantity field, read as a plain decimal number:
// blanks at both ends ignored; an optional sign; digits with at most one decimal
// mark, a point or a comma ("2,50" and "2.50" give 2.5, ",5" gives 0.5). Empty or
// blank text gives 0 (callers that give blank a meaning of its own test for it
// first). Anything else is not a number and gives NaN, never a value: hexadecimal
// ("0x7fffffff"), exponents ("1e3"), "Infinity", "NaN", grouping ("1.234,5",
// "1 000"), a currency sign. Digits too many for a double give an infinity.
double readDecimal(std::string_view text);

// True when the text reads as a finite number by readDecimal.
bool isDecimalText(std::string_view text);

}  // namespace tolvan::ui
