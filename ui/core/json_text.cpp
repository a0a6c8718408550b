/*
 * Turns a JSON value into compact text by walking it depth first. toJsonText passes one string
 * down through append, which calls itself for array elements and object members and sends names
 * and string values through appendString. The helpers only add at the end of that string, so the
 * text follows the order of the walk. An exception ends the walk, and the partial text is lost
 * with toJsonText's local string.
 */
#include "ui/core/json_text.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "ui/core/numbers.h"

namespace tolvan::ui {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes four hex digits, highest first, so 0x1F ends in 001f. Bits above the lowest 16 are
// dropped.
void appendUnicodeEscape(std::string& out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// The UTF-16 surrogate held at `pos` in its 3-byte form (ED A0..BF 80..BF), or 0 when there is none.
unsigned surrogateAt(std::string_view s, std::size_t pos) {
    if (pos + 3 > s.size()) return 0;
    auto b0 = static_cast<unsigned char>(s[pos]);
    auto b1 = static_cast<unsigned char>(s[pos + 1]);
    auto b2 = static_cast<unsigned char>(s[pos + 2]);
    // A second byte below A0 belongs to an ordinary character, U+D000 to U+D7FF, which is copied
    // unchanged.
    if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return 0;
    // ED A0 BD gives 0xD000 | 0x800 | 0x3D = 0xD83D. A result is at least 0xD800, so 0 is free to
    // mean none.
    return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

// Writes the 4-byte form only, so `cp` must lie between 0x10000 and 0x10FFFF, the range a
// surrogate pair yields.
void appendUtf8(std::string& out, std::uint32_t cp) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
}

void appendString(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned, so that a byte from 0x80 up cannot turn negative and pass for a control
        // character below.
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20) {
            appendUnicodeEscape(out, c);
            continue;
        }
        if (c == 0xED) {
            if (unsigned high = surrogateAt(s, i)) {
                unsigned low = high < 0xDC00 ? surrogateAt(s, i + 3) : 0;
                if (low >= 0xDC00) {
                    // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    appendUtf8(out, 0x10000u + ((high - 0xD800u) << 10) + (low - 0xDC00u));
                    // Five here and one from the loop step over the pair's six bytes.
                    i += 5;
                } else {
                    appendUnicodeEscape(out, high);
                    i += 2;
                }
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    out += '"';
}

void append(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        // Separate from the signed case, since values above the int64 maximum would not fit there.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float: {
            double d = value.get<double>();
            out += std::isfinite(d) ? jsNumberToString(d) : "null";
            return;
        }
        case Json::value_t::string:
            appendString(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& element : value) {
                if (!first) out += ',';
                first = false;
                append(out, element);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                // Skipped before the comma is written, so a left-out member leaves no stray comma.
                if (member.is_discarded()) continue;
                if (!first) out += ',';
                first = false;
                appendString(out, name);
                out += ':';
                append(out, member);
            }
            out += '}';
            return;
        }
        case Json::value_t::binary:
            throw std::invalid_argument("a binary value has no JSON text");
    }
    throw std::invalid_argument("unknown JSON value type");
}

}  // namespace

std::string toJsonText(const Json& value) {
    std::string out;
    append(out, value);
    return out;
}

}  // namespace tolvan::ui
