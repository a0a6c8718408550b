/*
 * Checks toJsonText by comparing its whole output with the exact text expected, so a changed
 * order, blank or escape shows up. The cases go from structure through numbers and strings to the
 * two special kinds of value, discarded and binary. Each test builds its own values and shares no
 * state with the others.
 */
#include "ui/core/json_text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tolvan::ui {
namespace {

// The names are added out of alphabetical order, at both levels, so sorting them anywhere would
// fail the comparison.
TEST(ToJsonText, KeepsMemberOrderAndWritesNoBlanks) {
    Json ticket;
    ticket["zeta"] = 1;
    ticket["alpha"] = Json::array({1, "two", nullptr, true, false, Json::array(), Json::object()});
    // A brace list made up only of pairs that begin with a string becomes an object; a list of
    // plain values needs Json::array.
    ticket["mid"] = Json{{"b", Json{{"y", 2}, {"x", 1}}}, {"a", Json::array({Json{{"k", "v"}}})}};
    EXPECT_EQ(toJsonText(ticket),
              R"({"zeta":1,"alpha":[1,"two",null,true,false,[],{}],"mid":{"b":{"y":2,"x":1},"a":[{"k":"v"}]}})");
    // The parser stores 1 as unsigned while the ticket holds it signed; the library compares the
    // two by value.
    EXPECT_EQ(Json::parse(toJsonText(ticket)), ticket);
    EXPECT_EQ(toJsonText(Json()), "null");
    EXPECT_EQ(toJsonText(Json::object()), "{}");
}

TEST(ToJsonText, WritesNumbersAsThePlatformDoes) {
    // 5 and 5.0 are stored as different types and must read the same. The two 64-bit limits would
    // lose digits if they passed through a double.
    const struct {
        Json value;
        const char* text;
    } cases[] = {
        {Json(5), "5"},
        {Json(5.0), "5"},
        {Json(-0.0), "0"},
        {Json(12.5), "12.5"},
        {Json(0.1 + 0.2), "0.30000000000000004"},
        {Json(1e21), "1e+21"},
        {Json(1e-7), "1e-7"},
        {Json(100000.0), "100000"},
        {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
        {Json(std::numeric_limits<double>::infinity()), "null"},
        {Json(-std::numeric_limits<double>::infinity()), "null"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json::array({1, 1.5, std::nan("")}), "[1,1.5,null]"},
    };
    for (const auto& c : cases) EXPECT_EQ(toJsonText(c.value), c.text);
}

TEST(ToJsonText, EscapesStringsAsThePlatformDoes) {
    // `value` is a std::string so that the row with an explicit length can keep its leading zero
    // byte.
    const struct {
        std::string value;
        const char* text;
    } cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"\"quoted\" \\ back", R"("\"quoted\" \\ back")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
        {"/ < > & ' \x7f", "\"/ < > & ' \x7f\""},
        {"caf\u00e9 \u20ac \U0001F600 \u2028", "\"caf\u00e9 \u20ac \U0001F600 \u2028\""},
        {"\xED\xA0\x80", R"("\ud800")"},                                   // lone high surrogate
        {"a\xED\xBF\xBFz", R"("a\udfffz")"},                                // lone low surrogate
        {"\xED\xA0\xBD\xED\xB8\x80", "\"\U0001F600\""},                    // a pair is one character
        {"\xED\xB8\x80\xED\xA0\xBD", R"("\ude00\ud83d")"},                  // the wrong way round is not
    };
    for (const auto& c : cases) EXPECT_EQ(toJsonText(Json(c.value)), c.text) << c.value;

    Json keyed;
    // Member names go through the same escaping as string values.
    keyed["line\nbreak \"key\""] = "v";
    EXPECT_EQ(toJsonText(keyed), R"({"line\nbreak \"key\"":"v"})");
}

TEST(ToJsonText, LeavesOutUndefinedMembers) {
    Json record;
    record["a"] = 1;
    // Sits between two kept members, so a comma written too early would show as a doubled one.
    record["gone"] = Json(Json::value_t::discarded);
    record["list"] = Json::array({Json(Json::value_t::discarded), 2});
    record["b"] = nullptr;
    EXPECT_EQ(toJsonText(record), R"({"a":1,"list":[null,2],"b":null})");

    Json onlyUndefined;
    // With its only member left out, the object still gets both braces.
    onlyUndefined["x"] = Json(Json::value_t::discarded);
    EXPECT_EQ(toJsonText(onlyUndefined), "{}");
}

TEST(ToJsonText, RefusesBinaryValues) {
    EXPECT_THROW(toJsonText(Json::binary({1, 2, 3})), std::invalid_argument);
}

}  // namespace
}  // namespace tolvan::ui
