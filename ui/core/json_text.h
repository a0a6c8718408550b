#pragma once
// Compact JSON text, written the way the web platform's JSON.stringify writes it.

#include <string>

#include <nlohmann/json.hpp>

namespace tolvan::ui {

using Json = nlohmann::ordered_json;

// Compact JSON text as JSON.stringify writes it:
// - no blanks or line breaks; object members in the object's own order;
// - numbers written by jsNumberToString; integers stored as integers written as integers;
//   a non-finite float written as null;
// - strings escaped as JSON.stringify does: \" \\ \b \f \n \r \t, other control characters below 0x20
//   as \u00xx (lower-case hex), a lone surrogate (held as its 3-byte WTF-8 form) as \udxxx; everything
//   else, non-ASCII UTF-8 included, written as is (a surrogate pair held as two 3-byte forms is written
//   as the one 4-byte UTF-8 character it stands for);
// - a discarded value stands for "undefined": an object member holding it is left out, in an array it is
//   written as null, and on its own it gives "null".
// Throws std::invalid_argument for a binary value, which has no JSON text.
std::string toJsonText(const Json& value);

}  // namespace tolvan::ui
