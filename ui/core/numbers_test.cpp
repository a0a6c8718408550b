/*
 * Checks number reading, number writing and cent rounding against tables of inputs and the exact
 * doubles expected. Results mostly pass through one comparison on bit patterns, so a difference in
 * the last bit or a lost sign of zero fails a case. Two tests go further than their tables: a
 * sweep over whole-cent amounts on which both rounding rules must agree, and a round trip that
 * writes doubles as text and reads them back. The tests share constants, case types and the
 * comparison but no mutable state, so they can run in any order.
 */
#include "ui/core/numbers.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvan::ui {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
// The smallest positive double, 2^-1074. numeric_limits::min() would be the smallest normal one
// instead, far above it.
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();

// Equal to the last bit, telling -0 from +0; NaN equals NaN.
::testing::AssertionResult sameDouble(double actual, double expected) {
    // NaN needs its own test, because two NaNs may differ in sign or payload bits and still count
    // as equal here.
    if (std::isnan(actual) && std::isnan(expected)) return ::testing::AssertionSuccess();
    // Comparing with == would take -0.0 and 0.0 as equal and hide a wrong sign of zero.
    if (std::bit_cast<std::uint64_t>(actual) == std::bit_cast<std::uint64_t>(expected))
        return ::testing::AssertionSuccess();
    // jsNumberToString writes both zeros as "0", so without the sign note a failure on zero would
    // read "got 0, want 0".
    return ::testing::AssertionFailure() << "got " << jsNumberToString(actual)
                                         << (std::signbit(actual) ? " (sign bit set)" : "") << ", want "
                                         << jsNumberToString(expected)
                                         << (std::signbit(expected) ? " (sign bit set)" : "");
}

struct NumberCase {
    double input;
    double expected;
};

TEST(RoundCents, RoundsHalvesUpOnTheExactProduct) {
    // The expected decimals can be compared bit for bit because roundCents ends in one division of
    // a whole number by 100, which gives the double nearest to that decimal. For -0.125 the
    // product is -12.5, its floor -13, the distance 0.5, so it goes up to -12 and the result is
    // -0.12.
    const NumberCase cases[] = {
        {0.125, 0.13},
        {-0.125, -0.12},  // halves go toward +infinity, also for negatives
        {2.675, 2.68},    // 2.675 * 100 is exactly 267.5
        {1.005, 1},       // 1.005 * 100 is 100.49999999999999
        {10.235, 10.24},
        {0.005, 0.01},
        {-0.005, -0.0},   // -0.5 goes up to -0
        {-0.004, -0.0},
        {-0.0, -0.0},
        {0.0, 0.0},
        {-1.255, -1.25},
        {-1.256, -1.26},
        {19.99, 19.99},
        // The product is 0.49999999999999994: floor(p + 0.5) would give 0.01.
        {0.0049999999999999992, 0.0},
        // The product is 49.99999999999999, below 50 but nearer 50 than 49.
        {0.49999999999999994, 0.5},
        // The product is 2^52 + 1, already whole: floor(p + 0.5) would round it to 2^52 + 2.
        {45035996273704.969, 4503599627370497.0 / 100},
        {1e20, 1e20},
        {kInf, kInf},
        {-kInf, -kInf},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(sameDouble(roundCents(c.input), c.expected)) << "roundCents(" << c.input << ")";
    EXPECT_TRUE(std::isnan(roundCents(std::nan(""))));
}

TEST(NormalizeCents, IsRoundCentsWithoutNegativeZero) {
    // The comparison r == 0 also holds for -0.0, so both zeros come out as +0. Nonzero negatives
    // such as -0.12 keep their sign.
    const NumberCase cases[] = {
        {-0.004, 0.0}, {-0.005, 0.0}, {-0.0, 0.0}, {0.125, 0.13}, {-0.125, -0.12}, {1.005, 1}, {kInf, kInf},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(sameDouble(normalizeCents(c.input), c.expected)) << "normalizeCents(" << c.input << ")";
    EXPECT_TRUE(std::isnan(normalizeCents(std::nan(""))));
}

// The text is a std::string so that a table can also hold inputs built at run time, such as the
// binary numbers of over a thousand digits below.
struct TextCase {
    std::string text;
    double expected;
};

TEST(RoundMoney, RoundsTheDecimalValueWithHalvesAwayFromZero) {
    // 1.265 prints as 1.26500000000000e+00: the digits up to the cent make 126, the next digit is
    // 5, so the result is 127 cents. For 0.005 the exponent is -3, no digit reaches the cent and
    // the first digit, 5, decides, giving 1 cent. For 0.0005 even the deciding position lies
    // before the first digit, so the result is 0. 1e20 has no digit below the cent among its 15
    // and is returned as it is.
    const NumberCase cases[] = {
        {1.265, 1.27},                // the double is just below 1.265; roundCents gives 1.26
        {1.15 + 1.15 * 0.1, 1.27},    // 1.15 at 10 %, as the tax arithmetic adds it
        {0.85 + 0.85 * 0.1, 0.94},
        {0.99 + 0.99 * 0.21, 1.2},    // 1.1979
        {1.005, 1.01},                // roundCents gives 1
        {2.675, 2.68},
        {0.005, 0.01},
        {0.0049, 0.0},
        {0.0005, 0.0},
        {0.1 + 0.2, 0.3},
        {-0.005, -0.01},              // away from zero, not toward +infinity
        {-1.265, -1.27},
        {-0.004, 0.0},                // never a negative zero
        {-0.0, 0.0},
        {0.0, 0.0},
        {19.99, 19.99},
        {9.995, 10},
        {1234567.895, 1234567.9},
        {99999999999.995, 100000000000},
        {1e20, 1e20},
        {kInf, kInf},
        {-kInf, -kInf},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(sameDouble(roundMoney(c.input), c.expected)) << "roundMoney(" << c.input << ")";
    EXPECT_TRUE(std::isnan(roundMoney(std::nan(""))));
    // An amount already in cents stays the same double, and roundCents agrees with it.
    for (int cents = -1000; cents <= 100000; ++cents) {
        // Dividing the whole number of cents gives the double nearest to the amount, the same last
        // step as in roundMoney.
        const double amount = cents / 100.0;
        // ASSERT ends the test at the first mismatch. With EXPECT, a broken rule could print a
        // message for each of the 101,001 amounts.
        ASSERT_TRUE(sameDouble(roundMoney(amount), amount == 0 ? 0.0 : amount)) << cents;
        // The product with 100 need not be whole: 0.29 * 100 is 28.999999999999996, which still
        // has to round to 29.
        ASSERT_TRUE(sameDouble(normalizeCents(amount), roundMoney(amount))) << cents;
    }
}

TEST(ReadDecimal, ReadsPlainDecimalsInEitherMarkAndNothingElse) {
    const TextCase cases[] = {
        {"2,50", 2.5},           {"2.50", 2.5},           {" 2,5 ", 2.5},       {"\t7\n", 7},
        {"\u00a012\u00a0", 12},  {"", 0},                 {"   ", 0},           {",5", 0.5},
        {"5.", 5},               {"-3", -3},              {"+3", 3},            {"-0,25", -0.25},
        {"007", 7},              {"0.1", 0.1},            {"1.265", 1.265},
        // Not plain decimals: never a value.
        {"0x7fffffff", NAN},     {"0X10", NAN},           {"0b101", NAN},       {"0o17", NAN},
        {"1e3", NAN},            {"1E-2", NAN},           {"1,5e1", NAN},       {"Infinity", NAN},
        {"-Infinity", NAN},      {"NaN", NAN},            {"nan", NAN},         {"inf", NAN},
        {"1 000", NAN},          {"1.234,5", NAN},        {"1,234.5", NAN},     {"2,5,0", NAN},
        {"1..2", NAN},           {".", NAN},              {",", NAN},           {"-", NAN},
        {"+-1", NAN},            {"--1", NAN},            {"- 1", NAN},         {"2,50 \u20ac", NAN},
        {"\u20ac2", NAN},        {"12abc", NAN},          {"abc", NAN},         {"\uff11", NAN},
    };
    for (const auto& c : cases) {
        const double got = readDecimal(c.text);
        EXPECT_TRUE(sameDouble(got, c.expected)) << "readDecimal(\"" << c.text << "\")";
        // Blank text reads as 0, so it counts as decimal text too; a caller that requires an entry
        // has to test for blank itself.
        EXPECT_EQ(isDecimalText(c.text), std::isfinite(c.expected)) << c.text;
    }
    // Too many digits for a double: an infinity, which no money field takes.
    EXPECT_EQ(readDecimal(std::string(400, '9')), kInf);
    // The result is an infinity rather than NaN, so a test for NaN alone would let this text
    // through.
    EXPECT_FALSE(isDecimalText(std::string(400, '9')));
}


TEST(JsToNumber, ReadsNumberTexts) {
    // "-0" gives -0.0 because the sign is applied after the magnitude is read. 9007199254740993 is
    // 2^53 + 1, halfway between two doubles. In the long hexadecimal text the leading zeros are
    // dropped before bits are counted, so they use up no precision.
    const TextCase cases[] = {
        {"", 0},
        {"   ", 0},
        {"7.5", 7.5},
        {"-3", -3},
        {".5", 0.5},
        {"-.5", -0.5},
        {"5.", 5},
        {"1e2", 100},
        {"+1E-3", 0.001},
        {"1.5e+3", 1500},
        {"00012", 12},
        {"0", 0},
        {"-0", -0.0},
        {"0.1", 0.1},
        {"3.14159265358979323846264338327950288", 3.141592653589793},
        {"9007199254740993", 9007199254740992.0},  // a tie rounds to even
        {"Infinity", kInf},
        {"+Infinity", kInf},
        {"-Infinity", -kInf},
        {"0x1F", 31},
        {"0XfF", 255},
        {"0x0", 0},
        {"0o17", 15},
        {"0O7", 7},
        {"0b101", 5},
        {"0B1", 1},
        {"0x00000000000000000000000000010", 16},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(sameDouble(jsToNumber(c.text), c.expected)) << '"' << c.text << '"';
}

TEST(JsToNumber, IgnoresWhiteSpaceAtBothEnds) {
    const TextCase cases[] = {
        {"\t\n\v\f\r ", 0},
        {"  42  ", 42},
        {"\n-7.5\r\n", -7.5},
        {"\u00A042\u3000", 42},
        {"\uFEFF1\u2028", 1},
        {"\u16801\u205F", 1},
        {"\u20001\u200A", 1},
        {"\u202F1\u2029", 1},
        {"\u00A0\uFEFF\u3000", 0},
        {" 0x10 ", 16},
        {" Infinity\t", kInf},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(sameDouble(jsToNumber(c.text), c.expected)) << '"' << c.text << '"';
}

TEST(JsToNumber, RejectsOtherTexts) {
    // A signed "0x10" fails because the radix prefix is looked for before the sign is removed; the
    // decimal reader then stops at the x. The text with a NUL needs its explicit length, since a
    // plain literal would end at the NUL and leave "1", a valid number. The cut sequences at the
    // end check that trimming does not read past the last byte.
    const std::string texts[] = {
        "7,5", "12abc", "abc", "0x", "0o", "0b", "1e", "1e+", "e5", ".", ".e1", "+", "-", "+-1", "--1",
        "nan", "NaN", "inf", "-inf", "infinity", "INFINITY", "Infinityx", "Infinity.0",
        "0x1p3", "0x1.8", "-0x10", "+0x10", "0b2", "0o8", "0xg", "0x 1",
        "1_000", "1 2", "1..2", "1.2.3", "1d", "1f", "1,000",
        std::string("1\0", 2),  // NUL is not white space
        "\u00851",              // U+0085 is not white space here
        "\u200B1",              // nor is the zero-width space
        "1\u180E",              // nor the Mongolian vowel separator
        "\xC2",                 // a cut UTF-8 sequence
        "\xE2\x80",
    };
    for (const auto& text : texts) {
        EXPECT_TRUE(std::isnan(jsToNumber(text))) << '"' << text << '"';
        EXPECT_FALSE(isJsNumberText(text)) << '"' << text << '"';
    }
    EXPECT_TRUE(isJsNumberText(""));
    EXPECT_TRUE(isJsNumberText(" -1e-2 "));
    // Infinities count as number text here, whereas isDecimalText refuses them.
    EXPECT_TRUE(isJsNumberText("-Infinity"));
}

TEST(JsToNumber, RoundsAtTheEdgesOfTheDoubleRange) {
    // The largest double is (2^53 - 1) * 2^971: 53 ones followed by 971 zeros.
    const std::string maxInBinary = "0b" + std::string(53, '1') + std::string(971, '0');
    // One more 1 in place of the first zero lies exactly halfway between the largest double and
    // 2^1024. The 53-bit significand is odd, so the tie rounds it up to 2^53, and 2^53 * 2^971
    // overflows to infinity.
    const std::string aboveMaxInBinary = "0b" + std::string(54, '1') + std::string(970, '0');
    // The huge exponents check that the reader stops accumulating digits before its 64-bit counter
    // overflows. From 2^61 doubles are 512 apart, so adding 256 is a tie and stays at the even
    // 2^61, while adding 257 leaves a 1 beyond the rounding bit and goes up.
    const TextCase cases[] = {
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1e99999999999999999999", kInf},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0.000000001e-99999999999999999999", 0.0},
        {"0e99999999999999999999", 0.0},
        {"1.7976931348623157e308", kMax},
        {"1.7976931348623158e308", kMax},
        {"1.7976931348623159e308", kInf},
        {"4.9e-324", kMinSubnormal},
        {"2.4703282292062328e-324", kMinSubnormal},  // just above half the smallest subnormal
        {"2.4703282292062327e-324", 0.0},            // just below it
        // Large base-2/8/16 integers round to nearest, ties to even.
        {"0xffffffffffffffffffff", 1208925819614629174706176.0},  // 2^80 - 1 -> 2^80
        {"0x20000000000001", 9007199254740992.0},                  // 2^53 + 1 -> 2^53
        {"0x20000000000003", 9007199254740996.0},                  // 2^53 + 3 -> 2^53 + 4
        {"0x200000000000010", 144115188075855872.0},               // (2^53 + 1) * 16 -> 2^57
        {"0x2000000000000100", 2305843009213693952.0},             // 2^61 + 256, a tie -> 2^61
        {"0x2000000000000101", 2305843009213694464.0},             // 2^61 + 257 -> 2^61 + 512
        {"0o1000000000000000001", 18014398509481984.0},            // 8^18 + 1 = 2^54 + 1 -> 2^54
        {"0o1000000000000000005", 18014398509481988.0},            // 2^54 + 5 -> 2^54 + 4
        {maxInBinary, kMax},
        {aboveMaxInBinary, kInf},
        {"0x1" + std::string(256, '0'), kInf},  // 2^1024
    };
    for (const auto& c : cases)
        EXPECT_TRUE(sameDouble(jsToNumber(c.text), c.expected)) << '"' << c.text.substr(0, 40) << '"';
}

TEST(WholePart, DropsTheFractionTowardZero) {
    // Truncation keeps the sign, so -0.5 has to give -0.0 and not 0.
    const NumberCase cases[] = {
        {30.9, 30}, {-30.9, -30}, {-0.5, -0.0}, {0.5, 0}, {1e300, 1e300}, {kInf, kInf}, {-kInf, -kInf},
    };
    for (const auto& c : cases) EXPECT_TRUE(sameDouble(wholePart(c.input), c.expected)) << c.input;
    EXPECT_TRUE(std::isnan(wholePart(std::nan(""))));
}

TEST(JsNumberToString, WritesTheShortestFormInThePlatformLayout) {
    // The layout depends on where the point falls. 12.5 has the digits 125 with the point after
    // two of them. 1e20 has 21 digits before the point and is still written out, 1e21 has 22 and
    // takes an exponent. On the small side 0.000001 is the last power of ten in plain form, and
    // 1e-7 switches.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {std::nan(""), "NaN"},
        {kInf, "Infinity"},
        {-kInf, "-Infinity"},
        {5.0, "5"},
        {-1, "-1"},
        {21, "21"},
        {12.5, "12.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {100000, "100000"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e21, "1e+21"},
        {123e20, "1.23e+22"},
        {9007199254740992.0, "9007199254740992"},
        {1e300, "1e+300"},
        {kMax, "1.7976931348623157e+308"},
        {0.000001, "0.000001"},
        {0.0000015, "0.0000015"},
        {-0.000001, "-0.000001"},
        {1e-7, "1e-7"},
        {1.2345e-7, "1.2345e-7"},
        {-1.5e-9, "-1.5e-9"},
        {5e-324, "5e-324"},
        {1234.5678, "1234.5678"},
        {0.5, "0.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(jsNumberToString(c.value), c.text);
}

TEST(JsNumberToString, ReadsBackAsTheSameDouble) {
    // The fixed seed makes the engine produce the same bit patterns on every run, so a failure can
    // be repeated.
    std::mt19937_64 random(20240611);
    std::uniform_int_distribution<std::int64_t> cents(-10'000'000, 10'000'000);
    std::vector<double> values;
    for (int i = 0; i < 4000; ++i) {
        // Random bits taken as a double spread over the whole exponent range, with both signs;
        // uniformly drawn values would hardly ever be tiny.
        double x = std::bit_cast<double>(random());
        if (!std::isnan(x)) values.push_back(x);
    }
    // The cast comes before the division, which would otherwise be done in integers and lose the
    // cents.
    for (int i = 0; i < 2000; ++i) values.push_back(static_cast<double>(cents(random)) / 100);
    for (double x : values) {
        std::string text = jsNumberToString(x);
        // A -0 is written as "0" and reads back as +0, so the expected value is folded to +0 as
        // well.
        EXPECT_TRUE(sameDouble(jsToNumber(text), x == 0 ? 0.0 : x)) << text;
    }
}

}  // namespace
}  // namespace tolvan::ui
