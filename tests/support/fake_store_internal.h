// The fake store's insides, shared by its parts and included by nothing else: the
// store's REST conventions (text, dates, answers, parameter checks, paging) and the
// store's state, FakeStore::Impl. Each part holds what serves its routes:
//   fake_store.cpp            requests: authentication, routing, what was received;
//                             the configuration; the server over TLS
//   fake_store_catalogue.cpp  products, variations, categories, taxes, settings, images
//   fake_store_customers.cpp  customers
//   fake_store_orders.cpp     orders
//   fake_store_loyalty.cpp    the loyalty extension
//   fake_store_faults.cpp     faults put on requests
//   fake_store_generated.cpp  generated catalogues
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/fake_store.h"
#include "ui/core/numbers.h"

namespace tolvan::testing {

using ui::Json;

namespace fake_store_internal {

inline constexpr std::string_view kWcNamespace = "wc/v3";
inline constexpr std::string_view kLoyaltyNamespace = "wc-pirelloyalty/v1";
inline constexpr const char* kJsonType = "application/json; charset=UTF-8";

// --- Text helpers ------------------------------------------------------------

inline std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for a negative char, and the bytes of accented UTF-8 letters can be
  // negative, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The value 0 to 15, or -1 for a character that is no hex digit, which percentDecode uses to spot
// a broken escape.
inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A "%" without two hex digits
// behind it stays as it is: "100%" comes out unchanged.
inline std::string percentDecode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plusIsBlank) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

using Query = std::vector<std::pair<std::string, std::string>>;

// Keeps order and duplicates, which lastParam relies on. "a=1&&b&c=x=y" gives a = "1", b = "" and
// c = "x=y": empty parts are skipped and only the first "=" splits. Names and values are decoded
// after splitting, so an encoded "&" can be part of a value.
inline Query parseQuery(std::string_view text) {
  Query q;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view part = text.substr(0, amp);
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      std::string name = percentDecode(part.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1), true);
      q.emplace_back(std::move(name), std::move(value));
    }
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and the
    // last part would be read for ever.
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return q;
}

// The last value given for a name (the store's server keeps the last one).
inline std::optional<std::string> lastParam(const Query& q, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : q)
    if (k == name) found = v;
  return found;
}

// Gives nothing for a character outside the standard alphabet, blanks and line breaks included.
// Missing padding is accepted, and leftover bits that don't fill a byte are dropped.
inline std::optional<std::string> base64Decode(std::string_view s) {
  std::string out;
  int bits = 0;
  unsigned value = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] != '='; ++i) {
    const char c = s[i];
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else return std::nullopt;
    // Six bits come in for each character and a byte goes out once eight are there. For "TWE=", T
    // and W give 12 bits, of which the first 8 are "M"; the 4 left and E's 6 give "a". Old bits
    // stay in value above those still needed, and the 0xFF mask below removes them.
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  // Once the first "=" is seen, nothing but "=" may follow.
  for (; i < s.size(); ++i)
    if (s[i] != '=') return std::nullopt;
  return out;
}

// The slug the store makes of a name: accented Latin letters lose their accents,
// letters and digits are lower-cased, every other run of ASCII characters becomes
// one "-", and any other byte is percent-encoded.
inline std::string slugify(std::string_view name) {
  // The letters after the lead byte 0xC3, from 0x80 on: À..ÿ without their accents.
  static constexpr char kLatin1[] = "AAAAAAACEEEEIIIIDNOOOOO-OUUUUYTsaaaaaaaceeeeiiiidnooooo/ouuuuyty";
  std::string out;
  // A dash is only noted here and written by put before the next piece, so none stands at the
  // start or the end: " Café & Té! " gives "cafe-te".
  bool dash = false;
  auto put = [&](std::string_view piece) {
    if (dash && !out.empty()) out += '-';
    dash = false;
    out += piece;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (std::isalnum(c)) put(std::string(1, static_cast<char>(std::tolower(c))));
      else dash = true;
    } else if (c == 0xC3 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0xBF &&
               std::isalpha(static_cast<unsigned char>(kLatin1[static_cast<unsigned char>(name[i + 1]) - 0x80]))) {
      // The ++i steps over the second byte of the letter. The signs × and ÷ fall in the same
      // range, but the table holds no letter for them, so they go to the branch below.
      const char plain = kLatin1[static_cast<unsigned char>(name[++i]) - 0x80];
      put(std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(plain)))));
    } else {
      char buf[4];
      // Works byte by byte, so "€" becomes "%e2%82%ac". The buffer holds exactly "%", two hex
      // digits and the closing zero.
      std::snprintf(buf, sizeof buf, "%%%02x", c);
      put(buf);
    }
  }
  return out;
}

// The limit of 18 digits keeps the number within 64 bits, so text that passes can be given to
// std::stoll without overflow.
inline bool isDigits(std::string_view s) {
  return !s.empty() && s.size() < 19 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "products/12/variations" gives three parts. A trailing "/" adds none, but a leading or doubled
// one gives an empty part. The parts are views into route's text, which must outlive them.
inline std::vector<std::string_view> splitRoute(std::string_view route) {
  std::vector<std::string_view> parts;
  while (!route.empty()) {
    const std::size_t slash = route.find('/');
    parts.push_back(route.substr(0, slash));
    if (slash == std::string_view::npos) break;
    route.remove_prefix(slash + 1);
  }
  return parts;
}

inline std::string money(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

// Text that gives no finite number counts as 0, so sums and comparisons of prices never meet a
// NaN.
inline double priceNumber(const std::string& text) {
  const double x = ui::jsToNumber(text);
  return std::isfinite(x) ? x : 0;
}

// --- Dates ---------------------------------------------------------------------

inline std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts days from 1970-01-01, with years that start in March so that the leap day comes last;
  // January and February therefore belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days, after which the calendar repeats. Division is rounded
  // down for negative years too, which keeps yoe between 0 and 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era is 4
  // and doe 135080; 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Turns seconds back into a date, by daysFromCivil's calendar in reverse. The text carries no
// zone, so the caller decides whether it is GMT or local time. The year has four places, which
// limits the range to the years 0 to 9999.
inline std::string formatDate(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // C++ division rounds towards zero, so times before 1970 need a step back: -1 becomes day -1 and
  // second 86399, that is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 0 to 9 are March to December, and 10 and 11 are January
  // and February of the next calendar year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  std::string out = "0000-00-00T00:00:00";
  auto put = [&](std::size_t at, std::size_t width, std::int64_t value) {
    // Writes the digits from right to left over the zeros of the template, so short numbers keep
    // their leading zeros.
    for (std::size_t i = width; i-- > 0; value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, 4, y);
  put(5, 2, m);
  put(8, 2, d);
  put(11, 2, rem / 3600);
  put(14, 2, rem / 60 % 60);
  put(17, 2, rem % 60);
  return out;
}

// "YYYY-MM-DD[T ]HH:MM:SS[.fraction][Z|±HH[:MM]]" to the seconds of its wall clock;
// the fraction and the zone are dropped, as the store does when it compares dates.
inline std::optional<std::int64_t> parseWallClock(std::string_view s) {
  // Reads exactly n digits, or gives nothing when the text is too short or holds anything else
  // there.
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  // The number checks must come first: once the seconds at 17 and 18 are read, the text has at
  // least 19 characters and the separators can be indexed.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' '))
    return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // A "." needs at least one digit behind it.
    if (i == start) return std::nullopt;
  }
  if (i < s.size()) {
    if (s[i] == 'Z' || s[i] == 'z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      // The zone is checked for its form and then ignored: "+02" and "+02:00" pass, while "+0200"
      // is refused because a ":" has to follow the hours.
      if (!num(i + 1, 2)) return std::nullopt;
      i += 3;
      if (i < s.size()) {
        if (s[i] != ':' || !num(i + 1, 2)) return std::nullopt;
        i += 3;
      }
    }
  }
  // Anything left over makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  return daysFromCivil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 +
         *mi * 60 + *se;
}

// For dates a test supplies: a bad one is a mistake in the test, so it throws, naming the field,
// instead of becoming an answer from the store.
inline std::int64_t requireDate(const std::string& text, const char* what) {
  const auto secs = parseWallClock(text);
  if (!secs) throw std::invalid_argument(std::string("FakeStore: ") + what + " is not a date: " + text);
  return *secs;
}

// --- Answers -------------------------------------------------------------------

// JSON as the store's server writes it: "/" escaped, everything beyond ASCII as \uXXXX.
inline std::string storeJsonText(const Json& value) {
  // Bytes that aren't valid UTF-8 are replaced and not thrown on, so odd test data still gives an
  // answer.
  const std::string text = value.dump(-1, ' ', true, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    // In JSON a "/" can only occur inside a string, so escaping it in the finished text can't
    // break the structure.
    if (c == '/') out += "\\/";
    else out += c;
  }
  return out;
}

inline TestResponse jsonAnswer(int status, const Json& body) {
  TestResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", kJsonType);
  r.body = storeJsonText(body);
  return r;
}

inline Json errorBody(int status, std::string code, std::string message, const Json& extraData = Json::object()) {
  Json data = Json::object();
  data["status"] = status;
  // Extra members are put beside the status, and one named "status" would take its place.
  for (auto it = extraData.begin(); it != extraData.end(); ++it) data[it.key()] = it.value();
  Json body = Json::object();
  body["code"] = std::move(code);
  body["message"] = std::move(message);
  body["data"] = std::move(data);
  return body;
}

inline TestResponse errorAnswer(int status, std::string code, std::string message, const Json& extraData = Json::object()) {
  return jsonAnswer(status, errorBody(status, std::move(code), std::move(message), extraData));
}

inline TestResponse noRoute() {
  return errorAnswer(404, "rest_no_route", "No route was found matching the URL and request method.");
}

// Here data.params is an object that gives the reason under the parameter's name; in missingParam
// it is a plain list of names.
inline TestResponse invalidParam(const std::string& name, const std::string& why) {
  Json params = Json::object();
  params[name] = why;
  Json extra = Json::object();
  extra["params"] = std::move(params);
  return errorAnswer(400, "rest_invalid_param", "Invalid parameter(s): " + name, extra);
}

inline TestResponse missingParam(const std::string& name) {
  Json params = Json::array();
  params.push_back(name);
  Json extra = Json::object();
  extra["params"] = std::move(params);
  return errorAnswer(400, "rest_missing_callback_param", "Missing parameter(s): " + name, extra);
}

inline TestResponse pageNotFound() {
  TestResponse r;
  r.status = 404;
  r.headers.emplace_back("Content-Type", "text/html; charset=UTF-8");
  // The á is written as its two UTF-8 bytes. A hex escape goes on as long as hex digits follow, so
  // it ends here only because "g" is none; a letter from a to f in that place would be taken into
  // it.
  r.body =
      "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"UTF-8\"><title>P\xC3\xA1gina no encontrada"
      "</title></head>\n<body class=\"error404\"><h1>No se ha podido encontrar esa p\xC3\xA1gina.</h1></body></html>\n";
  return r;
}

// A missing header and an empty one both give "".
inline std::string header(const TestRequest& r, const std::string& name) {
  const auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

// --- Parameter checks, as the store's REST layer makes them --------------------

enum class Type { String, Integer, Number, Boolean, Object, Array };

// These words go into the messages of the type checks, as in "price is not of type string."
inline const char* typeName(Type t) {
  switch (t) {
    case Type::String: return "string";
    case Type::Integer: return "integer";
    case Type::Number: return "number";
    case Type::Boolean: return "boolean";
    case Type::Object: return "object";
    case Type::Array: return "array";
  }
  return "";
}

inline bool isIntegral(double x) { return std::isfinite(x) && std::floor(x) == x; }

// Decimal text the store takes for a number: sign, digits, fraction, exponent.
inline bool numericText(const std::string& s) {
  // These letters keep out forms such as "0x10", "0o7", "0b1" and "Infinity". The "e" of an
  // exponent is allowed.
  if (s.empty() || s.find_first_of("xXoObBI") != std::string::npos) return false;
  // Blank text has to be refused on its own, as JavaScript's rules would turn it into 0.
  return std::isfinite(ui::jsToNumber(s)) && !ui::jsTrim(s).empty();
}

// Query parameters arrive as text, so text that reads as an integer, number or boolean passes for
// one. For an integer, 5, 5.0 and "5" pass and "5.5" doesn't; for a boolean, 1, "TRUE" and "" pass
// and 2 and "yes" don't.
inline bool hasType(const Json& v, Type t) {
  switch (t) {
    case Type::String: return v.is_string();
    case Type::Integer:
      if (v.is_number_integer()) return true;
      if (v.is_number_float()) return isIntegral(v.get<double>());
      return v.is_string() && numericText(v.get<std::string>()) && isIntegral(ui::jsToNumber(v.get<std::string>()));
    case Type::Number: return v.is_number() || (v.is_string() && numericText(v.get<std::string>()));
    case Type::Boolean:
      if (v.is_boolean()) return true;
      if (v.is_number_integer()) return v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 1;
      if (v.is_string()) {
        const std::string s = lower(v.get<std::string>());
        return s == "true" || s == "false" || s == "1" || s == "0" || s.empty();
      }
      return false;
    case Type::Object: return v.is_object();
    case Type::Array: return v.is_array();
  }
  return false;
}

// Reads a value that hasType has accepted as a boolean. It makes no check of its own: a text such
// as "no" would count as true here, and null, lists and objects as false.
inline bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const std::string s = lower(v.get<std::string>());
    return !(s.empty() || s == "false" || s == "0");
  }
  return false;
}

// Cuts a fraction off towards zero and gives 0 for kinds that hold no number. Text is converted
// without a check, so hasType has to come first.
inline std::int64_t integerOf(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) return static_cast<std::int64_t>(ui::jsToNumber(v.get<std::string>()));
  return 0;
}

inline double numberOf(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return ui::jsToNumber(v.get<std::string>());
  return 0;
}

// Text comes back without quotes and null as ""; other values as their JSON, so 5 gives "5".
inline std::string textOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A member given with a value. Null counts as not given: the store skips it.
inline const Json* given(const Json& body, const char* name) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

// The first member of `body` named in `schema` whose value has the wrong type gives
// the store's 400 answer. For nested members, `prefix` names the parent
// ("line_items[0]") and `topName` the parameter reported.
inline std::optional<TestResponse> checkTypes(const Json& body, std::initializer_list<std::pair<const char*, Type>> schema,
                                       const std::string& prefix = {}, const std::string& topName = {}) {
  // Members are checked in the order of the schema, which decides the one reported when several
  // are wrong. A missing member passes, so required ones need a check of their own.
  for (const auto& [name, type] : schema) {
    const Json* v = given(body, name);
    if (v && !hasType(*v, type)) {
      // With the prefix "line_items[0]" and the member "quantity" the message speaks of
      // "line_items[0][quantity]", while the parameter reported is topName.
      const std::string shown = prefix.empty() ? std::string(name) : prefix + "[" + name + "]";
      return invalidParam(topName.empty() ? shown : topName, shown + " is not of type " + typeName(type) + ".");
    }
  }
  return std::nullopt;
}

// Both numbers must be at least 1, as pageOf and pagesOf divide by perPage; readPaging refuses
// smaller ones.
struct Paging {
  std::int64_t perPage = 10;
  std::int64_t page = 1;
};

// `per_page` and `page`; maxPerPage 0 means no upper limit.
inline std::optional<TestResponse> readPaging(const Query& q, Paging& out, std::int64_t defaultPerPage,
                                       std::int64_t maxPerPage) {
  // The defaults go in first, so a parameter that isn't given keeps them. When an answer is
  // returned, out may be only half filled and the caller should send that answer.
  out.perPage = defaultPerPage;
  out.page = 1;
  if (const auto pp = lastParam(q, "per_page")) {
    if (!hasType(Json(*pp), Type::Integer)) return invalidParam("per_page", "per_page is not of type integer.");
    // The limits are tested on the double, before the conversion. With a maximum of 100, "100"
    // passes and "101" gets the 400 answer.
    const double n = ui::jsToNumber(*pp);
    if (n < 1 || (maxPerPage > 0 && n > static_cast<double>(maxPerPage)))
      return invalidParam("per_page", maxPerPage > 0 ? "per_page must be between 1 (inclusive) and " +
                                                           std::to_string(maxPerPage) + " (inclusive)"
                                                     : "per_page must be greater than or equal to 1");
    // A huge number is cut to 1e15, since converting a double that doesn't fit in 64 bits is
    // undefined.
    out.perPage = n > 1e15 ? static_cast<std::int64_t>(1e15) : static_cast<std::int64_t>(n);
  }
  if (const auto pg = lastParam(q, "page")) {
    if (!hasType(Json(*pg), Type::Integer)) return invalidParam("page", "page is not of type integer.");
    const double n = ui::jsToNumber(*pg);
    if (n < 1) return invalidParam("page", "page must be greater than or equal to 1");
    out.page = n > 1e15 ? static_cast<std::int64_t>(1e15) : static_cast<std::int64_t>(n);
  }
  return std::nullopt;
}

// The items of one page; past the end, none.
template <class T>
std::vector<T> pageOf(const std::vector<T>& items, const Paging& pg) {
  const auto total = static_cast<std::int64_t>(items.size());
  std::vector<T> out;
  // Keeps the product below from overflowing, since page and perPage can both be 1e15. With 25
  // items in pages of 10, page 3 passes (2 <= 2) and gives items 20 to 24, and page 4 gives none.
  if (pg.page - 1 <= total / pg.perPage) {
    const std::int64_t start = (pg.page - 1) * pg.perPage;
    for (std::int64_t i = start; i < std::min(total, start + pg.perPage); ++i)
      out.push_back(items[static_cast<std::size_t>(i)]);
  }
  return out;
}

inline std::int64_t pagesOf(std::size_t total, const Paging& pg) {
  // Rounds up: 25 items in pages of 10 give 34 / 10 = 3 pages, and no items give 0.
  return (static_cast<std::int64_t>(total) + pg.perPage - 1) / pg.perPage;
}

// The headers count the whole list, so ids must be filtered and sorted before the call. itemJson
// runs only for the ids on the page, and a page past the end is a 200 with an empty list, not an
// error.
template <class T, class ItemJson>
TestResponse pageAnswer(const std::vector<T>& ids, const Paging& pg, ItemJson&& itemJson) {
  Json items = Json::array();
  for (const T& id : pageOf(ids, pg)) items.push_back(itemJson(id));
  TestResponse r = jsonAnswer(200, items);
  r.headers.emplace_back("X-WP-Total", std::to_string(ids.size()));
  r.headers.emplace_back("X-WP-TotalPages", std::to_string(pagesOf(ids.size(), pg)));
  return r;
}

// Sets out to false when the parameter isn't given, so a default set by the caller is lost, unlike
// in readEnum.
inline std::optional<TestResponse> readBoolean(const Query& q, const char* name, bool& out) {
  out = false;
  if (const auto v = lastParam(q, name)) {
    const Json j = *v;
    if (!hasType(j, Type::Boolean)) return invalidParam(name, std::string(name) + " is not of type boolean.");
    out = truthy(j);
  }
  return std::nullopt;
}

// Leaves out alone when the parameter isn't given, so the caller puts the default there first.
// Values must match exactly, upper and lower case included.
inline std::optional<TestResponse> readEnum(const Query& q, const char* name, std::initializer_list<const char*> allowed,
                                     std::string& out) {
  if (const auto v = lastParam(q, name)) {
    for (const char* a : allowed)
      if (*v == a) {
        out = *v;
        return std::nullopt;
      }
    std::string list;
    for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
    return invalidParam(name, std::string(name) + " is not one of " + list + ".");
  }
  return std::nullopt;
}

// Sorts by a "less" on the items' keys, ascending or descending; ties go by id the same way.
template <class T, class Less, class IdOf>
void sortBy(std::vector<T>& items, const std::string& order, Less less, IdOf idOf) {
  // Anything but "asc" sorts descending.
  const bool asc = order == "asc";
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    // When a comes first by its key, it comes first only in ascending order, so the answer is asc
    // itself. Equal keys fall through to the ids, which gives a fixed order and keeps items from
    // moving between pages.
    if (less(a, b)) return asc;
    if (less(b, a)) return !asc;
    return asc ? idOf(a) < idOf(b) : idOf(a) > idOf(b);
  });
}

template <class Less>
void sortIds(std::vector<std::int64_t>& ids, const std::string& order, Less less) {
  sortBy(ids, order, less, [](std::int64_t id) { return id; });
}

// The JSON body of a write. The store reads it only when it is sent as JSON; a body
// that is not an object gives no parameters.
inline std::optional<TestResponse> readBody(const TestRequest& req, Json& out) {
  out = Json::object();
  // Only the start of the header is compared, so "application/json; charset=utf-8" counts too. A
  // write in another format, or without a body, goes on with no parameters and no error.
  if (lower(header(req, "content-type")).rfind("application/json", 0) != 0 || req.body.empty())
    return std::nullopt;
  // Parses without exceptions: broken JSON gives a discarded value, which becomes the 400 below.
  Json parsed = Json::parse(req.body, nullptr, false);
  if (parsed.is_discarded()) {
    Json extra = Json::object();
    extra["json_error_code"] = 4;
    extra["json_error_message"] = "Syntax error";
    return errorAnswer(400, "rest_invalid_json", "Invalid JSON body passed.", extra);
  }
  if (parsed.is_object()) out = std::move(parsed);
  return std::nullopt;
}

// The part must exist and consist of digits, as isDigits checks; std::stoll throws on text that
// doesn't start with a number.
inline std::int64_t idAt(const std::vector<std::string_view>& s, std::size_t i) { return std::stoll(std::string(s[i])); }

template <class Keep>
std::vector<StoreWrite> writesWhere(const std::vector<StoreWrite>& all, Keep keep) {
  std::vector<StoreWrite> out;
  for (const auto& w : all)
    if (keep(w)) out.push_back(w);
  return out;
}

// substr stops at the end of s, so a text shorter than the prefix compares unequal and isn't read
// past its end.
inline bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A path against a pattern in which each "*" stands for any run of characters.
bool pathMatches(std::string_view pattern, std::string_view path);

}  // namespace fake_store_internal

using namespace fake_store_internal;

// --- The store's state ------------------------------------------------------------

class FakeStore::Impl {
 public:
  // Taxes start switched off. The standard rate isn't among the classes listed here, though tax
  // rates name it "standard".
  Impl() {
    settings[{"general", "woocommerce_calc_taxes"}] = "no";
    settings[{"tax", "woocommerce_prices_include_tax"}] = "no";
    taxClasses = {{"reduced-rate", "Reduced rate"}, {"zero-rate", "Zero rate"}};
  }

  // The dates are kept in seconds beside the text in the post, for comparing and for shifting to
  // local time. stampPost sets both; a later change has to keep them in step.
  struct ProductRec {
    StoreProduct p;
    std::int64_t created = 0, modified = 0;
    std::vector<std::int64_t> children;  // variation ids in menu order
  };
  struct VariationRec {
    StoreVariation v;
    std::int64_t created = 0, modified = 0;
  };
  struct CustomerRec {
    StoreCustomer c;
    std::int64_t created = 0;
    // Empty for a customer who was never modified; putDates then writes null.
    std::optional<std::int64_t> modified;
  };
  struct OrderRec {
    StoreOrder o;
    std::int64_t created = 0, modified = 0;
  };
  struct LogRec {
    LoyaltyLogEntry e;
    std::int64_t created = 0;
  };
  struct FaultRec {
    FaultId id;
    StoreFault fault;
  };

  // Taken by FakeStore's methods, such as addFault, before they touch this state.
  // generateCatalogue holds it while it calls addProduct and its like, so these must not lock it
  // themselves.
  mutable std::mutex mu;

  std::string key = "ck_tolvan_test";
  std::string secret = "cs_tolvan_test";
  std::string siteUrl;   // without a trailing "/"; "" : from the Host header
  std::string sitePath;  // "" or "/shop"
  int utcOffsetMinutes = 0;
  // While set, now() gives this time and not the system's, so dates filled in by the store can be
  // foretold.
  std::optional<std::int64_t> fixedNow;
  // The key is the pair of group and setting id, for example "tax" and
  // "woocommerce_prices_include_tax".
  std::map<std::pair<std::string, std::string>, std::string> settings;

  std::map<std::int64_t, ProductRec> products;
  std::map<std::int64_t, VariationRec> variations;
  std::map<std::int64_t, StoreCategory> categories;
  std::map<std::int64_t, CustomerRec> customers;
  std::set<std::string> usernames;
  std::map<std::int64_t, StoreTaxRate> taxRates;
  std::vector<std::pair<std::string, std::string>> taxClasses;
  std::map<std::int64_t, OrderRec> orders;
  std::map<std::int64_t, std::string> imageOverrides;

  bool loyaltyPresent = false;
  bool loyaltyTotalPages = true;
  LoyaltyRules rules;
  std::map<std::int64_t, std::int64_t> balances;
  std::map<std::int64_t, std::vector<LogRec>> logs;  // per customer, oldest first

  std::int64_t nextPostId = 100;  // products, variations and orders share one sequence
  std::int64_t nextTermId = 20;
  std::int64_t nextUserId = 2;
  std::int64_t nextTaxId = 1;
  std::int64_t nextLogId = 1;
  std::int64_t nextItemId = 1;

  std::vector<ReceivedRequest> received;
  std::vector<StoreWrite> writeLog;
  std::vector<std::int64_t> deleted;
  std::vector<LoyaltyCall> loyaltyLog;

  std::vector<FaultRec> faults;
  FaultId nextFaultId = 1;

  // Products in the default list order (date created, newest first), rebuilt after a change.
  std::vector<const ProductRec*> productOrder;
  // productOrder points into the products map. Adding to a std::map leaves such pointers valid but
  // erasing a product doesn't, so this must be set after each change to the products or their
  // creation dates, before the list is used again.
  bool productOrderDirty = true;

  // --- Clock and dates ---

  std::int64_t now() const {
    if (fixedNow) return *fixedNow;
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t dateOrNow(const std::string& text, const char* what) const {
    return text.empty() ? now() : requireDate(text, what);
  }
  // Shifts by the store's offset and writes no zone: with an offset of 60, 00:30 GMT becomes
  // 01:30.
  std::string local(std::int64_t gmt) const { return formatDate(gmt + utcOffsetMinutes * 60LL); }
  std::int64_t offsetFor(bool gmt) const { return gmt ? 0 : utcOffsetMinutes * 60LL; }

  // --- Ids ---

  bool postIdTaken(std::int64_t id) const { return products.count(id) || variations.count(id) || orders.count(id); }

  // 0 asks for the next free id; any other number is used as given. Negative and taken ids throw,
  // since they are a mistake in the test.
  std::int64_t takePostId(std::int64_t wanted) {
    if (wanted < 0) throw std::invalid_argument("FakeStore: negative id");
    if (wanted == 0) {
      while (postIdTaken(nextPostId)) ++nextPostId;
      return nextPostId++;
    }
    if (postIdTaken(wanted)) throw std::invalid_argument("FakeStore: id taken: " + std::to_string(wanted));
    // Moves the counter past an id that was asked for: 500 makes the next one 501, while 50 leaves
    // a counter of 100 where it is.
    nextPostId = std::max(nextPostId, wanted + 1);
    return wanted;
  }

  // A new product or variation: its dates (modified defaults to created) and its
  // id as the store gives them, written back into the post and its record.
  template <class Post, class Rec>
  void stampPost(Post& post, Rec& rec) {
    rec.created = dateOrNow(post.dateCreatedGmt, "dateCreatedGmt");
    rec.modified =
        post.dateModifiedGmt.empty() ? rec.created : requireDate(post.dateModifiedGmt, "dateModifiedGmt");
    // Comes after both dates have been read, so a bad date throws before an id is used up.
    post.id = takePostId(post.id);
    // Writes the dates back in the store's own form, without the fraction or zone they may have
    // come with.
    post.dateCreatedGmt = formatDate(rec.created);
    post.dateModifiedGmt = formatDate(rec.modified);
  }

  // The rule of takePostId for records whose ids are unique within one map, each kind with a
  // counter of its own.
  template <class Map>
  static std::int64_t takeId(const Map& map, std::int64_t& next, std::int64_t wanted) {
    if (wanted < 0) throw std::invalid_argument("FakeStore: negative id");
    if (wanted == 0) {
      while (map.count(next)) ++next;
      return next++;
    }
    if (map.count(wanted)) throw std::invalid_argument("FakeStore: id taken: " + std::to_string(wanted));
    next = std::max(next, wanted + 1);
    return wanted;
  }

  bool slugUsed(const std::string& slug, std::int64_t exceptId) const;

  std::string uniqueSlug(const std::string& slug, std::int64_t exceptId) const;

  std::string uniqueUsername(std::string base) const;

  // --- Seeding ---

  std::int64_t addProduct(StoreProduct p);

  std::int64_t addVariation(StoreVariation v);

  std::int64_t addCategory(StoreCategory c);

  std::int64_t addCustomer(StoreCustomer c);

  std::int64_t addOrder(StoreOrder o);

  std::int64_t addLog(std::int64_t customerId, LoyaltyLogEntry e);

  std::string imageBytesOf(std::int64_t id) const;

  // --- Records as the store writes them ---

  std::string origin(const TestRequest& req) const {
    // A siteUrl that is set is used whole, without sitePath; that is added only to an address made
    // from the Host header.
    if (!siteUrl.empty()) return siteUrl;
    const std::string host = header(req, "host");
    return "https://" + (host.empty() ? std::string("localhost") : host) + sitePath;
  }

  static std::string imageSrcFor(std::int64_t ownerId, const std::string& override, const std::string& site);

  static Json metaJson(const std::vector<StoreMeta>& meta, std::int64_t ownerId) {
    Json list = Json::array();
    std::int64_t n = 0;
    for (const auto& m : meta) {
      Json e = Json::object();
      // Built from the owner's id and the entry's place, so it is the same in each answer: owner
      // 12 has 1201, 1202 and so on. The ids stay apart between owners as long as none has 100
      // entries or more.
      e["id"] = ownerId * 100 + (++n);
      e["key"] = m.key;
      e["value"] = m.value;
      list.push_back(std::move(e));
    }
    return list;
  }

  // The store's rule: on sale while a sale price is set and below the regular one.
  static bool onSale(const std::string& regular, const std::string& sale);
  static std::string activePrice(const std::string& regular, const std::string& sale);

  // Writes each date twice, in the store's local time and in GMT, both from the same seconds.
  void putDates(Json& j, std::int64_t created, std::optional<std::int64_t> modified) const {
    j["date_created"] = local(created);
    j["date_created_gmt"] = formatDate(created);
    j["date_modified"] = modified ? Json(local(*modified)) : Json(nullptr);
    j["date_modified_gmt"] = modified ? Json(formatDate(*modified)) : Json(nullptr);
  }

  Json imageJson(std::int64_t ownerId, const std::string& override, std::int64_t created,
                 const std::string& site) const;

  Json productJson(const ProductRec& r, const std::string& site) const;

  Json variationJson(const VariationRec& r, const std::string& site) const;

  Json categoryJson(const StoreCategory& c) const;

  static Json addressJson(const StoreAddress& a, bool withEmail);

  Json customerJson(const CustomerRec& r) const;

  static Json taxJson(const StoreTaxRate& t);

  Json orderJson(const OrderRec& r) const;

  Json loyaltyRulesJson() const;

  Json logJson(const LogRec& r) const;

  // The request handling, in the parts that serve each route.
  TestResponse handle(const TestRequest& req);
  // Static, so a fault's answer depends only on the fault and the answer passed in, not on the
  // store's state.
  static TestResponse faultAnswer(const StoreFault& f, TestResponse answer);
  TestResponse ignoringPage(const StoreFault& f, const TestRequest& req, const ReceivedRequest& rec);
  TestResponse route(const TestRequest& req, const ReceivedRequest& rec);
  bool credentialsGood(const std::string& auth) const;
  TestResponse wc(const TestRequest& req, const ReceivedRequest& rec, const std::string& route);
  TestResponse loyalty(const TestRequest& req, const ReceivedRequest& rec, const std::string& route);
  TestResponse image(const TestRequest& req, const std::string& file) const;
  // Appends to writeLog, so the log is in the order of the writes and writesWhere keeps that order
  // in what it picks.
  void recordWrite(const std::string& method, std::string route, std::int64_t id, const Json& body) {
    writeLog.push_back(StoreWrite{method, std::move(route), id, body});
  }

  std::optional<TestResponse> readModifiedAfter(const Query& q, std::optional<std::int64_t>& after, bool& gmt) const;
  const std::vector<const ProductRec*>& productsByDate();
  TestResponse listProducts(const Query& q, const std::string& site);
  TestResponse listVariations(std::int64_t parentId, const Query& q, const std::string& site) const;
  TestResponse updateProduct(const TestRequest& req, std::int64_t id, std::int64_t parentId, const std::string& route,
                             const std::string& site);
  TestResponse listCategories(const Query& q) const;
  std::optional<TestResponse> slugTaken(const std::string& slug, std::int64_t exceptId) const;
  TestResponse createCategory(const TestRequest& req, const std::string& route);
  TestResponse updateCategory(const TestRequest& req, std::int64_t id, const std::string& route);
  TestResponse deleteCategory(std::int64_t id, const Query& q, const std::string& route);
  TestResponse listTaxes(const Query& q) const;
  TestResponse listTaxClasses() const;
  TestResponse getSetting(const std::vector<std::string_view>& s) const;
  TestResponse listCustomers(const Query& q) const;
  TestResponse createCustomer(const TestRequest& req, const std::string& route);
  TestResponse listOrders(const Query& q) const;
  TestResponse createOrder(const TestRequest& req, const std::string& route);
  double classRate(const std::string& taxClass) const;
  bool settingIs(const std::string& group, const std::string& id, const std::string& value) const;
  double itemTax(double amount, double rate) const;
};

}  // namespace tolvan::testing
