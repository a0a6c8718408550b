#include "tests/support/fake_store.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

#include "tests/support/test_ca.h"
#include "ui/core/numbers.h"

namespace tolvan::testing {

using ui::Json;

namespace {

constexpr std::string_view kWcNamespace = "wc/v3";
constexpr std::string_view kLoyaltyNamespace = "wc-pirelloyalty/v1";
constexpr const char* kJsonType = "application/json; charset=UTF-8";

// --- Text helpers ------------------------------------------------------------

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s, bool plusIsBlank) {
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

Query parseQuery(std::string_view text) {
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
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return q;
}

// The last value given for a name (the store's server keeps the last one).
std::optional<std::string> lastParam(const Query& q, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : q)
    if (k == name) found = v;
  return found;
}

std::optional<std::string> base64Decode(std::string_view s) {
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
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  for (; i < s.size(); ++i)
    if (s[i] != '=') return std::nullopt;
  return out;
}

// The slug the store makes of a name: accented Latin letters lose their accents,
// letters and digits are lower-cased, every other run of ASCII characters becomes
// one "-", and any other byte is percent-encoded.
std::string slugify(std::string_view name) {
  // The letters after the lead byte 0xC3, from 0x80 on: À..ÿ without their accents.
  static constexpr char kLatin1[] = "AAAAAAACEEEEIIIIDNOOOOO-OUUUUYTsaaaaaaaceeeeiiiidnooooo/ouuuuyty";
  std::string out;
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
      const char plain = kLatin1[static_cast<unsigned char>(name[++i]) - 0x80];
      put(std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(plain)))));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02x", c);
      put(buf);
    }
  }
  return out;
}

bool isDigits(std::string_view s) {
  return !s.empty() && s.size() < 19 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::vector<std::string_view> splitRoute(std::string_view route) {
  std::vector<std::string_view> parts;
  while (!route.empty()) {
    const std::size_t slash = route.find('/');
    parts.push_back(route.substr(0, slash));
    if (slash == std::string_view::npos) break;
    route.remove_prefix(slash + 1);
  }
  return parts;
}

std::string money(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

double priceNumber(const std::string& text) {
  const double x = ui::jsToNumber(text);
  return std::isfinite(x) ? x : 0;
}

// --- Dates ---------------------------------------------------------------------

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string formatDate(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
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
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  std::string out = "0000-00-00T00:00:00";
  auto put = [&](std::size_t at, std::size_t width, std::int64_t value) {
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
std::optional<std::int64_t> parseWallClock(std::string_view s) {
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
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' '))
    return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return std::nullopt;
  }
  if (i < s.size()) {
    if (s[i] == 'Z' || s[i] == 'z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      if (!num(i + 1, 2)) return std::nullopt;
      i += 3;
      if (i < s.size()) {
        if (s[i] != ':' || !num(i + 1, 2)) return std::nullopt;
        i += 3;
      }
    }
  }
  if (i != s.size()) return std::nullopt;
  return daysFromCivil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 +
         *mi * 60 + *se;
}

std::int64_t requireDate(const std::string& text, const char* what) {
  const auto secs = parseWallClock(text);
  if (!secs) throw std::invalid_argument(std::string("FakeStore: ") + what + " is not a date: " + text);
  return *secs;
}

// --- Answers -------------------------------------------------------------------

// JSON as the store's server writes it: "/" escaped, everything beyond ASCII as \uXXXX.
std::string storeJsonText(const Json& value) {
  const std::string text = value.dump(-1, ' ', true, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '/') out += "\\/";
    else out += c;
  }
  return out;
}

TestResponse jsonAnswer(int status, const Json& body) {
  TestResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", kJsonType);
  r.body = storeJsonText(body);
  return r;
}

Json errorBody(int status, std::string code, std::string message, const Json& extraData = Json::object()) {
  Json data = Json::object();
  data["status"] = status;
  for (auto it = extraData.begin(); it != extraData.end(); ++it) data[it.key()] = it.value();
  Json body = Json::object();
  body["code"] = std::move(code);
  body["message"] = std::move(message);
  body["data"] = std::move(data);
  return body;
}

TestResponse errorAnswer(int status, std::string code, std::string message, const Json& extraData = Json::object()) {
  return jsonAnswer(status, errorBody(status, std::move(code), std::move(message), extraData));
}

TestResponse noRoute() {
  return errorAnswer(404, "rest_no_route", "No route was found matching the URL and request method.");
}

TestResponse invalidParam(const std::string& name, const std::string& why) {
  Json params = Json::object();
  params[name] = why;
  Json extra = Json::object();
  extra["params"] = std::move(params);
  return errorAnswer(400, "rest_invalid_param", "Invalid parameter(s): " + name, extra);
}

TestResponse missingParam(const std::string& name) {
  Json params = Json::array();
  params.push_back(name);
  Json extra = Json::object();
  extra["params"] = std::move(params);
  return errorAnswer(400, "rest_missing_callback_param", "Missing parameter(s): " + name, extra);
}

TestResponse pageNotFound() {
  TestResponse r;
  r.status = 404;
  r.headers.emplace_back("Content-Type", "text/html; charset=UTF-8");
  r.body =
      "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"UTF-8\"><title>P\xC3\xA1gina no encontrada"
      "</title></head>\n<body class=\"error404\"><h1>No se ha podido encontrar esa p\xC3\xA1gina.</h1></body></html>\n";
  return r;
}

std::string header(const TestRequest& r, const std::string& name) {
  const auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

// --- Parameter checks, as the store's REST layer makes them --------------------

enum class Type { String, Integer, Number, Boolean, Object, Array };

const char* typeName(Type t) {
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

bool isIntegral(double x) { return std::isfinite(x) && std::floor(x) == x; }

// Decimal text the store takes for a number: sign, digits, fraction, exponent.
bool numericText(const std::string& s) {
  if (s.empty() || s.find_first_of("xXoObBI") != std::string::npos) return false;
  return std::isfinite(ui::jsToNumber(s)) && !ui::jsTrim(s).empty();
}

bool hasType(const Json& v, Type t) {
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

bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const std::string s = lower(v.get<std::string>());
    return !(s.empty() || s == "false" || s == "0");
  }
  return false;
}

std::int64_t integerOf(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) return static_cast<std::int64_t>(ui::jsToNumber(v.get<std::string>()));
  return 0;
}

double numberOf(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return ui::jsToNumber(v.get<std::string>());
  return 0;
}

std::string textOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A member given with a value. Null counts as not given: the store skips it.
const Json* given(const Json& body, const char* name) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

// The first member of `body` named in `schema` whose value has the wrong type gives
// the store's 400 answer. For nested members, `prefix` names the parent
// ("line_items[0]") and `topName` the parameter reported.
std::optional<TestResponse> checkTypes(const Json& body, std::initializer_list<std::pair<const char*, Type>> schema,
                                       const std::string& prefix = {}, const std::string& topName = {}) {
  for (const auto& [name, type] : schema) {
    const Json* v = given(body, name);
    if (v && !hasType(*v, type)) {
      const std::string shown = prefix.empty() ? std::string(name) : prefix + "[" + name + "]";
      return invalidParam(topName.empty() ? shown : topName, shown + " is not of type " + typeName(type) + ".");
    }
  }
  return std::nullopt;
}

struct Paging {
  std::int64_t perPage = 10;
  std::int64_t page = 1;
};

// `per_page` and `page`; maxPerPage 0 means no upper limit.
std::optional<TestResponse> readPaging(const Query& q, Paging& out, std::int64_t defaultPerPage,
                                       std::int64_t maxPerPage) {
  out.perPage = defaultPerPage;
  out.page = 1;
  if (const auto pp = lastParam(q, "per_page")) {
    if (!hasType(Json(*pp), Type::Integer)) return invalidParam("per_page", "per_page is not of type integer.");
    const double n = ui::jsToNumber(*pp);
    if (n < 1 || (maxPerPage > 0 && n > static_cast<double>(maxPerPage)))
      return invalidParam("per_page", maxPerPage > 0 ? "per_page must be between 1 (inclusive) and " +
                                                           std::to_string(maxPerPage) + " (inclusive)"
                                                     : "per_page must be greater than or equal to 1");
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
  if (pg.page - 1 <= total / pg.perPage) {
    const std::int64_t start = (pg.page - 1) * pg.perPage;
    for (std::int64_t i = start; i < std::min(total, start + pg.perPage); ++i)
      out.push_back(items[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::int64_t pagesOf(std::size_t total, const Paging& pg) {
  return (static_cast<std::int64_t>(total) + pg.perPage - 1) / pg.perPage;
}

template <class T, class ItemJson>
TestResponse pageAnswer(const std::vector<T>& ids, const Paging& pg, ItemJson&& itemJson) {
  Json items = Json::array();
  for (const T& id : pageOf(ids, pg)) items.push_back(itemJson(id));
  TestResponse r = jsonAnswer(200, items);
  r.headers.emplace_back("X-WP-Total", std::to_string(ids.size()));
  r.headers.emplace_back("X-WP-TotalPages", std::to_string(pagesOf(ids.size(), pg)));
  return r;
}

std::optional<TestResponse> readBoolean(const Query& q, const char* name, bool& out) {
  out = false;
  if (const auto v = lastParam(q, name)) {
    const Json j = *v;
    if (!hasType(j, Type::Boolean)) return invalidParam(name, std::string(name) + " is not of type boolean.");
    out = truthy(j);
  }
  return std::nullopt;
}

std::optional<TestResponse> readEnum(const Query& q, const char* name, std::initializer_list<const char*> allowed,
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
  const bool asc = order == "asc";
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    if (less(a, b)) return asc;
    if (less(b, a)) return !asc;
    return asc ? idOf(a) < idOf(b) : idOf(a) > idOf(b);
  });
}

template <class Less>
void sortIds(std::vector<std::int64_t>& ids, const std::string& order, Less less) {
  sortBy(ids, order, less, [](std::int64_t id) { return id; });
}

// --- Images ----------------------------------------------------------------------

// An 8x8 grey baseline JPEG.
constexpr unsigned char kJpeg[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
    0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x10, 0x0b, 0x0c, 0x0e, 0x0c, 0x0a, 0x10, 0x0e, 0x0d, 0x0e, 0x12,
    0x11, 0x10, 0x13, 0x18, 0x28, 0x1a, 0x18, 0x16, 0x16, 0x18, 0x31, 0x23, 0x25, 0x1d, 0x28, 0x3a, 0x33, 0x3d,
    0x3c, 0x39, 0x33, 0x38, 0x37, 0x40, 0x48, 0x5c, 0x4e, 0x40, 0x44, 0x57, 0x45, 0x37, 0x38, 0x50, 0x6d, 0x51,
    0x57, 0x5f, 0x62, 0x67, 0x68, 0x67, 0x3e, 0x4d, 0x71, 0x79, 0x70, 0x64, 0x78, 0x5c, 0x65, 0x67, 0x63, 0xff,
    0xc0, 0x00, 0x0b, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x1f, 0x00, 0x00,
    0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02,
    0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0xff, 0xc4, 0x00, 0xb5, 0x10, 0x00, 0x02, 0x01, 0x03,
    0x03, 0x02, 0x04, 0x03, 0x05, 0x05, 0x04, 0x04, 0x00, 0x00, 0x01, 0x7d, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11,
    0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08,
    0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18,
    0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67,
    0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9,
    0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9,
    0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01,
    0x00, 0x00, 0x3f, 0x00, 0x8e, 0xca, 0xcf, 0xa7, 0x15, 0xff, 0xd9};

// The JPEG with a comment segment naming its owner right after the start marker,
// so that every image's bytes differ.
std::string jpegFor(std::int64_t ownerId) {
  const std::string comment = "image " + std::to_string(ownerId);
  const std::size_t len = comment.size() + 2;
  std::string bytes(reinterpret_cast<const char*>(kJpeg), 2);
  bytes += static_cast<char>(0xff);
  bytes += static_cast<char>(0xfe);
  bytes += static_cast<char>((len >> 8) & 0xff);
  bytes += static_cast<char>(len & 0xff);
  bytes += comment;
  bytes.append(reinterpret_cast<const char*>(kJpeg) + 2, sizeof kJpeg - 2);
  return bytes;
}

// A path against a pattern in which each "*" stands for any run of characters.
bool pathMatches(std::string_view pattern, std::string_view path) {
  std::size_t p = 0, s = 0, star = std::string_view::npos, resume = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

// --- The store's state ------------------------------------------------------------

class FakeStore::Impl {
 public:
  Impl() {
    settings[{"general", "woocommerce_calc_taxes"}] = "no";
    settings[{"tax", "woocommerce_prices_include_tax"}] = "no";
    taxClasses = {{"reduced-rate", "Reduced rate"}, {"zero-rate", "Zero rate"}};
  }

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

  mutable std::mutex mu;

  std::string key = "ck_tolvan_test";
  std::string secret = "cs_tolvan_test";
  std::string siteUrl;   // without a trailing "/"; "" : from the Host header
  std::string sitePath;  // "" or "/shop"
  int utcOffsetMinutes = 0;
  std::optional<std::int64_t> fixedNow;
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
  std::string local(std::int64_t gmt) const { return formatDate(gmt + utcOffsetMinutes * 60LL); }
  std::int64_t offsetFor(bool gmt) const { return gmt ? 0 : utcOffsetMinutes * 60LL; }

  // --- Ids ---

  bool postIdTaken(std::int64_t id) const { return products.count(id) || variations.count(id) || orders.count(id); }

  std::int64_t takePostId(std::int64_t wanted) {
    if (wanted < 0) throw std::invalid_argument("FakeStore: negative id");
    if (wanted == 0) {
      while (postIdTaken(nextPostId)) ++nextPostId;
      return nextPostId++;
    }
    if (postIdTaken(wanted)) throw std::invalid_argument("FakeStore: id taken: " + std::to_string(wanted));
    nextPostId = std::max(nextPostId, wanted + 1);
    return wanted;
  }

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

  bool slugUsed(const std::string& slug, std::int64_t exceptId) const {
    for (const auto& [id, c] : categories)
      if (id != exceptId && c.slug == slug) return true;
    return false;
  }

  std::string uniqueSlug(const std::string& slug, std::int64_t exceptId) const {
    if (!slugUsed(slug, exceptId)) return slug;
    for (int n = 2;; ++n)
      if (!slugUsed(slug + "-" + std::to_string(n), exceptId)) return slug + "-" + std::to_string(n);
  }

  std::string uniqueUsername(std::string base) const {
    auto taken = [&](const std::string& u) { return usernames.count(u) > 0; };
    if (base.empty()) base = "customer";
    if (!taken(base)) return base;
    for (int n = 1;; ++n)
      if (!taken(base + std::to_string(n))) return base + std::to_string(n);
  }

  // --- Seeding ---

  std::int64_t addProduct(StoreProduct p) {
    ProductRec r;
    r.created = dateOrNow(p.dateCreatedGmt, "dateCreatedGmt");
    r.modified = p.dateModifiedGmt.empty() ? r.created : requireDate(p.dateModifiedGmt, "dateModifiedGmt");
    p.id = takePostId(p.id);
    p.dateCreatedGmt = formatDate(r.created);
    p.dateModifiedGmt = formatDate(r.modified);
    const std::int64_t id = p.id;
    r.p = std::move(p);
    products.emplace(id, std::move(r));
    productOrderDirty = true;
    return id;
  }

  std::int64_t addVariation(StoreVariation v) {
    const auto parent = products.find(v.parentId);
    if (parent == products.end() || parent->second.p.type != "variable")
      throw std::invalid_argument("FakeStore: the parent of a variation must be a variable product");
    VariationRec r;
    r.created = dateOrNow(v.dateCreatedGmt, "dateCreatedGmt");
    r.modified = v.dateModifiedGmt.empty() ? r.created : requireDate(v.dateModifiedGmt, "dateModifiedGmt");
    v.id = takePostId(v.id);
    v.dateCreatedGmt = formatDate(r.created);
    v.dateModifiedGmt = formatDate(r.modified);
    const std::int64_t id = v.id;
    r.v = std::move(v);
    parent->second.children.push_back(id);
    variations.emplace(id, std::move(r));
    return id;
  }

  std::int64_t addCategory(StoreCategory c) {
    c.id = takeId(categories, nextTermId, c.id);
    c.slug = uniqueSlug(c.slug.empty() ? slugify(c.name) : c.slug, c.id);
    const std::int64_t id = c.id;
    categories.emplace(id, std::move(c));
    return id;
  }

  std::int64_t addCustomer(StoreCustomer c) {
    CustomerRec r;
    r.created = dateOrNow(c.dateCreatedGmt, "dateCreatedGmt");
    if (!c.dateModifiedGmt.empty()) r.modified = requireDate(c.dateModifiedGmt, "dateModifiedGmt");
    c.id = takeId(customers, nextUserId, c.id);
    if (c.username.empty()) c.username = uniqueUsername(c.email.substr(0, c.email.find('@')));
    c.dateCreatedGmt = formatDate(r.created);
    c.dateModifiedGmt = r.modified ? formatDate(*r.modified) : "";
    usernames.insert(c.username);
    const std::int64_t id = c.id;
    r.c = std::move(c);
    customers.emplace(id, std::move(r));
    return id;
  }

  std::int64_t addOrder(StoreOrder o) {
    OrderRec r;
    r.created = dateOrNow(o.dateCreatedGmt, "dateCreatedGmt");
    r.modified = r.created;
    o.id = takePostId(o.id);
    if (o.number.empty()) o.number = std::to_string(o.id);
    o.dateCreatedGmt = formatDate(r.created);
    const std::int64_t id = o.id;
    r.o = std::move(o);
    orders.emplace(id, std::move(r));
    return id;
  }

  std::int64_t addLog(std::int64_t customerId, LoyaltyLogEntry e) {
    LogRec r;
    r.created = dateOrNow(e.dateCreatedGmt, "dateCreatedGmt");
    if (e.id == 0) e.id = nextLogId;
    nextLogId = std::max(nextLogId, e.id + 1);
    e.dateCreatedGmt = formatDate(r.created);
    const std::int64_t id = e.id;
    r.e = std::move(e);
    auto& list = logs[customerId];
    // Oldest first; entries of the same second keep the order they came in.
    const auto at = std::upper_bound(list.begin(), list.end(), r.created,
                                     [](std::int64_t t, const LogRec& x) { return t < x.created; });
    list.insert(at, std::move(r));
    return id;
  }

  std::string imageBytesOf(std::int64_t id) const {
    if (const auto o = imageOverrides.find(id); o != imageOverrides.end()) return o->second;
    if (const auto p = products.find(id); p != products.end() && p->second.p.hasImage) return jpegFor(id);
    if (const auto v = variations.find(id); v != variations.end() && v->second.v.hasImage) return jpegFor(id);
    return {};
  }

  // --- Records as the store writes them ---

  std::string origin(const TestRequest& req) const {
    if (!siteUrl.empty()) return siteUrl;
    const std::string host = header(req, "host");
    return "https://" + (host.empty() ? std::string("localhost") : host) + sitePath;
  }

  static std::string imageSrcFor(std::int64_t ownerId, const std::string& override, const std::string& site) {
    return override.empty() ? site + "/images/" + std::to_string(ownerId) + ".jpg" : override;
  }

  static Json metaJson(const std::vector<StoreMeta>& meta, std::int64_t ownerId) {
    Json list = Json::array();
    std::int64_t n = 0;
    for (const auto& m : meta) {
      Json e = Json::object();
      e["id"] = ownerId * 100 + (++n);
      e["key"] = m.key;
      e["value"] = m.value;
      list.push_back(std::move(e));
    }
    return list;
  }

  // The store's rule: on sale while a sale price is set and below the regular one.
  static bool onSale(const std::string& regular, const std::string& sale) {
    return !sale.empty() && !regular.empty() && priceNumber(sale) < priceNumber(regular);
  }
  static std::string activePrice(const std::string& regular, const std::string& sale) {
    return onSale(regular, sale) ? sale : regular;
  }

  void putDates(Json& j, std::int64_t created, std::optional<std::int64_t> modified) const {
    j["date_created"] = local(created);
    j["date_created_gmt"] = formatDate(created);
    j["date_modified"] = modified ? Json(local(*modified)) : Json(nullptr);
    j["date_modified_gmt"] = modified ? Json(formatDate(*modified)) : Json(nullptr);
  }

  Json imageJson(std::int64_t ownerId, const std::string& override, std::int64_t created,
                 const std::string& site) const {
    Json img = Json::object();
    img["id"] = ownerId + 500000000;
    putDates(img, created, created);
    img["src"] = imageSrcFor(ownerId, override, site);
    img["name"] = std::to_string(ownerId) + ".jpg";
    img["alt"] = "";
    return img;
  }

  Json productJson(const ProductRec& r, const std::string& site) const {
    const StoreProduct& p = r.p;
    std::string price = activePrice(p.regularPrice, p.salePrice);
    bool sale = onSale(p.regularPrice, p.salePrice);
    std::string regular = p.regularPrice, salePrice = p.salePrice;
    Json attributes = Json::array();
    if (p.type == "variable") {
      // A variable product's price is its cheapest variation's; its own prices are empty.
      regular.clear();
      salePrice.clear();
      price.clear();
      sale = false;
      std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
      for (const std::int64_t vid : r.children) {
        const StoreVariation& v = variations.at(vid).v;
        const std::string vp = activePrice(v.regularPrice, v.salePrice);
        if (!vp.empty() && (price.empty() || priceNumber(vp) < priceNumber(price))) price = vp;
        sale = sale || onSale(v.regularPrice, v.salePrice);
        for (const auto& a : v.attributes) {
          auto it = std::find_if(attrs.begin(), attrs.end(), [&](const auto& x) { return x.first == a.name; });
          if (it == attrs.end()) it = attrs.insert(attrs.end(), {a.name, {}});
          if (!a.option.empty() && std::find(it->second.begin(), it->second.end(), a.option) == it->second.end())
            it->second.push_back(a.option);
        }
      }
      int position = 0;
      for (const auto& [name, options] : attrs) {
        Json a = Json::object();
        a["id"] = 0;
        a["name"] = name;
        a["position"] = position++;
        a["visible"] = true;
        a["variation"] = true;
        a["options"] = options;
        attributes.push_back(std::move(a));
      }
    }
    Json cats = Json::array();
    for (const std::int64_t cid : p.categoryIds) {
      const auto c = categories.find(cid);
      if (c == categories.end()) continue;
      Json e = Json::object();
      e["id"] = cid;
      e["name"] = c->second.name;
      e["slug"] = c->second.slug;
      cats.push_back(std::move(e));
    }
    Json images = Json::array();
    if (p.hasImage) images.push_back(imageJson(p.id, p.imageSrc, r.created, site));

    Json j = Json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["slug"] = slugify(p.name);
    j["permalink"] = site + "/producto/" + slugify(p.name) + "/";
    putDates(j, r.created, r.modified);
    j["type"] = p.type;
    j["status"] = p.status;
    j["featured"] = p.featured;
    j["catalog_visibility"] = "visible";
    j["description"] = p.description;
    j["short_description"] = p.shortDescription;
    j["sku"] = p.sku;
    j["price"] = price;
    j["regular_price"] = regular;
    j["sale_price"] = salePrice;
    j["on_sale"] = sale;
    j["purchasable"] = !price.empty();
    j["total_sales"] = 0;
    j["virtual"] = false;
    j["downloadable"] = false;
    j["tax_status"] = p.taxStatus;
    j["tax_class"] = p.taxClass;
    j["manage_stock"] = p.manageStock;
    j["stock_quantity"] = p.manageStock && p.stockQuantity ? Json(*p.stockQuantity) : Json(nullptr);
    j["backorders"] = "no";
    j["backorders_allowed"] = false;
    j["backordered"] = false;
    j["categories"] = std::move(cats);
    j["tags"] = Json::array();
    j["images"] = std::move(images);
    j["attributes"] = std::move(attributes);
    j["variations"] = r.children;
    j["menu_order"] = 0;
    j["meta_data"] = metaJson(p.metaData, p.id);
    j["stock_status"] = p.stockStatus;
    return j;
  }

  Json variationJson(const VariationRec& r, const std::string& site) const {
    const StoreVariation& v = r.v;
    const ProductRec& parentRec = products.at(v.parentId);
    const StoreProduct& parent = parentRec.p;
    Json j = Json::object();
    j["id"] = v.id;
    putDates(j, r.created, r.modified);
    j["description"] = v.description;
    j["permalink"] = site + "/producto/" + slugify(parent.name) + "/?variation=" + std::to_string(v.id);
    j["sku"] = v.sku;
    j["price"] = activePrice(v.regularPrice, v.salePrice);
    j["regular_price"] = v.regularPrice;
    j["sale_price"] = v.salePrice;
    j["on_sale"] = onSale(v.regularPrice, v.salePrice);
    j["status"] = v.status;
    j["purchasable"] = !v.regularPrice.empty();
    j["virtual"] = false;
    j["downloadable"] = false;
    j["tax_status"] = v.taxStatus;
    j["tax_class"] = v.taxClass;
    if (v.manageStock) {
      j["manage_stock"] = true;
      j["stock_quantity"] = v.stockQuantity ? Json(*v.stockQuantity) : Json(nullptr);
    } else if (parent.manageStock) {
      j["manage_stock"] = "parent";
      j["stock_quantity"] = parent.stockQuantity ? Json(*parent.stockQuantity) : Json(nullptr);
    } else {
      j["manage_stock"] = false;
      j["stock_quantity"] = nullptr;
    }
    j["stock_status"] = v.stockStatus;
    j["backorders"] = "no";
    j["image"] = v.hasImage ? imageJson(v.id, v.imageSrc, r.created, site) : Json(nullptr);
    Json attrs = Json::array();
    for (const auto& a : v.attributes) {
      Json e = Json::object();
      e["id"] = 0;
      e["name"] = a.name;
      e["option"] = a.option;
      attrs.push_back(std::move(e));
    }
    j["attributes"] = std::move(attrs);
    const auto& siblings = parentRec.children;
    j["menu_order"] = std::find(siblings.begin(), siblings.end(), v.id) - siblings.begin();
    j["meta_data"] = metaJson(v.metaData, v.id);
    return j;
  }

  Json categoryJson(const StoreCategory& c) const {
    std::int64_t count = 0;
    for (const auto& [id, r] : products)
      if (std::find(r.p.categoryIds.begin(), r.p.categoryIds.end(), c.id) != r.p.categoryIds.end()) ++count;
    Json j = Json::object();
    j["id"] = c.id;
    j["name"] = c.name;
    j["slug"] = c.slug;
    j["parent"] = c.parent;
    j["description"] = c.description;
    j["display"] = "default";
    j["image"] = nullptr;
    j["menu_order"] = 0;
    j["count"] = count;
    return j;
  }

  static Json addressJson(const StoreAddress& a, bool withEmail) {
    Json j = Json::object();
    j["first_name"] = a.firstName;
    j["last_name"] = a.lastName;
    j["company"] = a.company;
    j["address_1"] = a.address1;
    j["address_2"] = a.address2;
    j["city"] = a.city;
    j["state"] = a.state;
    j["postcode"] = a.postcode;
    j["country"] = a.country;
    if (withEmail) j["email"] = a.email;
    j["phone"] = a.phone;
    return j;
  }

  Json customerJson(const CustomerRec& r) const {
    const StoreCustomer& c = r.c;
    Json j = Json::object();
    j["id"] = c.id;
    putDates(j, r.created, r.modified);
    j["email"] = c.email;
    j["first_name"] = c.firstName;
    j["last_name"] = c.lastName;
    j["role"] = c.role;
    j["username"] = c.username;
    j["billing"] = addressJson(c.billing, true);
    j["shipping"] = addressJson(c.shipping, false);
    j["is_paying_customer"] = false;
    j["avatar_url"] = "";
    j["meta_data"] = Json::array();
    return j;
  }

  static Json taxJson(const StoreTaxRate& t) {
    Json j = Json::object();
    j["id"] = t.id;
    j["country"] = t.country;
    j["state"] = t.state;
    j["postcode"] = "";
    j["city"] = "";
    j["postcodes"] = Json::array();
    j["cities"] = Json::array();
    j["rate"] = t.rate;
    j["name"] = t.name;
    j["priority"] = t.priority;
    j["compound"] = t.compound;
    j["shipping"] = t.shipping;
    j["order"] = t.order;
    j["class"] = t.taxClass;
    return j;
  }

  Json orderJson(const OrderRec& r) const {
    const StoreOrder& o = r.o;
    Json j = Json::object();
    j["id"] = o.id;
    j["parent_id"] = 0;
    j["number"] = o.number;
    j["order_key"] = "wc_order_" + std::to_string(o.id);
    j["created_via"] = "rest-api";
    j["status"] = o.status;
    j["currency"] = "EUR";
    putDates(j, r.created, r.modified);
    j["discount_total"] = "0.00";
    j["total"] = o.total;
    j["total_tax"] = "0.00";
    j["customer_id"] = o.customerId;
    j["payment_method"] = o.paymentMethod;
    j["payment_method_title"] = o.paymentMethodTitle;
    j["line_items"] = o.lineItems;
    j["fee_lines"] = o.feeLines;
    j["meta_data"] = metaJson(o.metaData, o.id);
    return j;
  }

  Json loyaltyRulesJson() const {
    auto number = [](double x) {
      return isIntegral(x) && std::fabs(x) < 1e15 ? Json(static_cast<std::int64_t>(x)) : Json(x);
    };
    Json j = Json::object();
    j["earn_ratio"] = number(rules.earnRatio);
    j["redeem_ratio"] = number(rules.redeemRatio);
    j["expire_enabled"] = rules.expireEnabled;
    j["expire_days"] = number(rules.expireDays);
    return j;
  }

  Json logJson(const LogRec& r) const {
    Json j = Json::object();
    j["id"] = r.e.id;
    j["points"] = r.e.points;
    j["type"] = r.e.type;
    j["description"] = r.e.description;
    j["date_created"] = local(r.created);
    return j;
  }

  // The request handling, in the part below.
  TestResponse handle(const TestRequest& req);
  static TestResponse faultAnswer(const StoreFault& f, TestResponse answer);
  TestResponse route(const TestRequest& req, const ReceivedRequest& rec);
  bool credentialsGood(const std::string& auth) const;
  TestResponse wc(const TestRequest& req, const ReceivedRequest& rec, const std::string& route);
  TestResponse loyalty(const TestRequest& req, const ReceivedRequest& rec, const std::string& route);
  TestResponse image(const TestRequest& req, const std::string& file) const;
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
};

// --- Requests -------------------------------------------------------------------------

namespace {

TestResponse unauthorized(const std::string& method) {
  if (method == "POST")
    return errorAnswer(401, "woocommerce_rest_cannot_create", "Sorry, you are not allowed to create resources.");
  if (method == "PUT" || method == "PATCH")
    return errorAnswer(401, "woocommerce_rest_cannot_edit", "Sorry, you are not allowed to edit this resource.");
  if (method == "DELETE")
    return errorAnswer(401, "woocommerce_rest_cannot_delete", "Sorry, you are not allowed to delete this resource.");
  return errorAnswer(401, "woocommerce_rest_cannot_view", "Sorry, you cannot list resources.");
}

bool isEdit(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

bool wcRouteExists(const std::string& m, std::string_view route) {
  const auto s = splitRoute(route);
  const bool get = m == "GET";
  switch (s.size()) {
    case 1:
      if (s[0] == "products" || s[0] == "taxes") return get;
      if (s[0] == "customers" || s[0] == "orders") return get || m == "POST";
      return false;
    case 2:
      if (s[0] == "products" && s[1] == "categories") return get || m == "POST";
      if (s[0] == "products" && isDigits(s[1])) return get || isEdit(m);
      if (s[0] == "taxes" && s[1] == "classes") return get;
      if ((s[0] == "taxes" || s[0] == "customers" || s[0] == "orders") && isDigits(s[1])) return get;
      return s[0] == "settings" && get;
    case 3:
      if (s[0] == "products" && s[1] == "categories" && isDigits(s[2])) return get || isEdit(m) || m == "DELETE";
      if (s[0] == "products" && isDigits(s[1]) && s[2] == "variations") return get;
      return s[0] == "settings" && get;
    case 4:
      return s[0] == "products" && isDigits(s[1]) && s[2] == "variations" && isDigits(s[3]) && (get || isEdit(m));
    default:
      return false;
  }
}

bool loyaltyRouteExists(const std::string& m, std::string_view route) {
  const auto s = splitRoute(route);
  if (s.size() == 1 && s[0] == "settings") return m == "GET" || isEdit(m);
  if (s.size() == 2 && s[0] == "customers" && s[1] == "points") return m == "GET";
  if (s.size() == 3 && s[0] == "customers" && isDigits(s[1]) && s[2] == "points") return m == "POST";
  if (s.size() == 4 && s[0] == "customers" && isDigits(s[1]) && s[2] == "points" && s[3] == "log")
    return m == "GET";
  return false;
}

// The JSON body of a write. The store reads it only when it is sent as JSON; a body
// that is not an object gives no parameters.
std::optional<TestResponse> readBody(const TestRequest& req, Json& out) {
  out = Json::object();
  if (lower(header(req, "content-type")).rfind("application/json", 0) != 0 || req.body.empty())
    return std::nullopt;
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

std::int64_t idAt(const std::vector<std::string_view>& s, std::size_t i) { return std::stoll(std::string(s[i])); }

}  // namespace

TestResponse FakeStore::Impl::handle(const TestRequest& req) {
  std::lock_guard lock(mu);
  ReceivedRequest rec;
  rec.method = req.method;
  const std::size_t q = req.target.find('?');
  rec.path = percentDecode(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) rec.query = parseQuery(std::string_view(req.target).substr(q + 1));
  rec.headers = req.headers;
  rec.body = req.body;
  received.push_back(rec);

  // The first rule for this method and path decides.
  const StoreFault* fault = nullptr;
  for (auto& f : faults) {
    if ((!f.fault.method.empty() && f.fault.method != req.method) || !pathMatches(f.fault.path, rec.path)) continue;
    if (f.fault.skip > 0) {
      --f.fault.skip;
      break;
    }
    if (f.fault.times == 0) continue;
    if (f.fault.times > 0) --f.fault.times;
    fault = &f.fault;
    break;
  }
  if (fault && !fault->apply) return faultAnswer(*fault, TestResponse{});
  TestResponse answer = route(req, rec);
  return fault ? faultAnswer(*fault, std::move(answer)) : answer;
}

TestResponse FakeStore::Impl::faultAnswer(const StoreFault& f, TestResponse answer) {
  switch (f.kind) {
    case StoreFault::Kind::Answer: {
      TestResponse r;
      r.status = f.status;
      r.headers.emplace_back("Content-Type", f.contentType);
      r.body = f.body;
      return r;
    }
    case StoreFault::Kind::Slow:
      answer.delay = f.delay;
      return answer;
    case StoreFault::Kind::Drop:
      answer.fault = TestResponse::Fault::DropBeforeResponse;
      return answer;
    case StoreFault::Kind::DropMidBody:
      answer.fault = TestResponse::Fault::DropMidBody;
      return answer;
    case StoreFault::Kind::Redirect: {
      TestResponse r;
      r.status = f.status;
      r.headers.emplace_back("Location", f.location);
      return r;
    }
    case StoreFault::Kind::HugeBody: {
      TestResponse r;
      r.headers.emplace_back("Content-Type", kJsonType);
      const std::size_t size = std::max<std::size_t>(f.size, 4);
      r.body.reserve(size);
      r.body = "[\"";
      r.body.append(size - 4, 'x');
      r.body += "\"]";
      return r;
    }
    case StoreFault::Kind::MalformedBody:
      answer.body = f.body.empty() ? "<br />\n<b>Warning</b>:  Undefined array key \"price\" in "
                                     "<b>/var/www/html/index.php</b> on line <b>42</b><br />\n" +
                                         answer.body
                                   : f.body;
      return answer;
  }
  return answer;
}

TestResponse FakeStore::Impl::route(const TestRequest& req, const ReceivedRequest& rec) {
  std::string path = rec.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  const std::string imagesAt = sitePath + "/images/";
  if (path.rfind(imagesAt, 0) == 0) return image(req, path.substr(imagesAt.size()));
  const std::string restAt = sitePath + "/wp-json/";
  if (path.rfind(restAt, 0) != 0) return pageNotFound();
  std::string_view r = std::string_view(path).substr(restAt.size());

  std::string_view ns;
  for (const std::string_view known : {kWcNamespace, kLoyaltyNamespace})
    if (r.substr(0, known.size()) == known && (r.size() == known.size() || r[known.size()] == '/')) ns = known;
  if (!ns.empty()) r.remove_prefix(std::min(r.size(), ns.size() + 1));

  if (ns == kLoyaltyNamespace) {
    Json body = nullptr;
    if (lower(header(req, "content-type")).rfind("application/json", 0) == 0 && !req.body.empty())
      body = Json::parse(req.body, nullptr, false);
    loyaltyLog.push_back(LoyaltyCall{req.method, std::string(r), rec.query, body.is_discarded() ? Json() : body});
  }

  // Credentials that are sent are checked first, whatever the route.
  const std::string auth = header(req, "authorization");
  if (!auth.empty() && !credentialsGood(auth)) return unauthorized(req.method);

  if (ns == kLoyaltyNamespace) {
    if (!loyaltyPresent || !loyaltyRouteExists(req.method, r)) return noRoute();
    if (auth.empty()) return errorAnswer(401, "rest_forbidden", "Sorry, you are not allowed to do that.");
    return loyalty(req, rec, std::string(r));
  }
  if (ns.empty() || !wcRouteExists(req.method, r)) return noRoute();
  if (auth.empty()) return unauthorized(req.method);
  return wc(req, rec, std::string(r));
}

bool FakeStore::Impl::credentialsGood(const std::string& auth) const {
  if (auth.size() < 6 || !equalsIgnoreCase(auth.substr(0, 6), "basic ")) return false;
  const auto decoded = base64Decode(ui::jsTrim(std::string_view(auth).substr(6)));
  return decoded && *decoded == key + ":" + secret;
}

TestResponse FakeStore::Impl::wc(const TestRequest& req, const ReceivedRequest& rec, const std::string& route) {
  const auto s = splitRoute(route);
  const std::string site = origin(req);
  const std::string& m = req.method;
  const Query& q = rec.query;

  if (s[0] == "products") {
    if (s.size() == 1) return listProducts(q, site);
    if (s[1] == "categories") {
      if (s.size() == 2) return m == "GET" ? listCategories(q) : createCategory(req, route);
      if (m == "DELETE") return deleteCategory(idAt(s, 2), q, route);
      if (m != "GET") return updateCategory(req, idAt(s, 2), route);
      const auto c = categories.find(idAt(s, 2));
      if (c == categories.end()) return errorAnswer(404, "woocommerce_rest_term_invalid", "Resource does not exist.");
      return jsonAnswer(200, categoryJson(c->second));
    }
    if (s.size() == 3) return listVariations(idAt(s, 1), q, site);
    const std::int64_t parentId = s.size() == 4 ? idAt(s, 1) : 0;
    const std::int64_t id = s.size() == 4 ? idAt(s, 3) : idAt(s, 1);
    if (m != "GET") return updateProduct(req, id, parentId, route, site);
    if (parentId == 0) {
      const auto p = products.find(id);
      if (p == products.end()) return errorAnswer(404, "woocommerce_rest_product_invalid_id", "Invalid ID.");
      return jsonAnswer(200, productJson(p->second, site));
    }
    const auto v = variations.find(id);
    if (v == variations.end() || v->second.v.parentId != parentId)
      return errorAnswer(404, "woocommerce_rest_product_variation_invalid_id", "Invalid ID.");
    return jsonAnswer(200, variationJson(v->second, site));
  }
  if (s[0] == "taxes") {
    if (s.size() == 1) return listTaxes(q);
    if (s[1] == "classes") return listTaxClasses();
    const auto t = taxRates.find(idAt(s, 1));
    if (t == taxRates.end()) return errorAnswer(404, "woocommerce_rest_invalid_id", "Invalid resource ID.");
    return jsonAnswer(200, taxJson(t->second));
  }
  if (s[0] == "settings") return getSetting(s);
  if (s[0] == "customers") {
    if (s.size() == 1) return m == "GET" ? listCustomers(q) : createCustomer(req, route);
    const auto c = customers.find(idAt(s, 1));
    if (c == customers.end()) return errorAnswer(404, "woocommerce_rest_invalid_id", "Invalid resource ID.");
    return jsonAnswer(200, customerJson(c->second));
  }
  if (s.size() == 1) return m == "GET" ? listOrders(q) : createOrder(req, route);
  const auto o = orders.find(idAt(s, 1));
  if (o == orders.end()) return errorAnswer(404, "woocommerce_rest_shop_order_invalid_id", "Invalid ID.");
  return jsonAnswer(200, orderJson(o->second));
}

// --- Products ----------------------------------------------------------------------

std::optional<TestResponse> FakeStore::Impl::readModifiedAfter(const Query& q, std::optional<std::int64_t>& after,
                                                               bool& gmt) const {
  after.reset();
  if (auto err = readBoolean(q, "dates_are_gmt", gmt)) return err;
  if (const auto v = lastParam(q, "modified_after")) {
    after = parseWallClock(*v);
    if (!after) return invalidParam("modified_after", "Invalid date.");
  }
  return std::nullopt;
}

const std::vector<const FakeStore::Impl::ProductRec*>& FakeStore::Impl::productsByDate() {
  if (productOrderDirty) {
    productOrder.clear();
    productOrder.reserve(products.size());
    for (const auto& [id, r] : products) productOrder.push_back(&r);
    sortBy(
        productOrder, "desc", [](const ProductRec* a, const ProductRec* b) { return a->created < b->created; },
        [](const ProductRec* r) { return r->p.id; });
    productOrderDirty = false;
  }
  return productOrder;
}

TestResponse FakeStore::Impl::listProducts(const Query& q, const std::string& site) {
  Paging pg;
  if (auto err = readPaging(q, pg, 10, 100)) return *err;
  std::optional<std::int64_t> after;
  bool gmt = false;
  if (auto err = readModifiedAfter(q, after, gmt)) return *err;
  std::string orderby = "date", order = "desc", status = "any";
  if (auto err = readEnum(q, "orderby", {"date", "id", "title", "modified", "slug"}, orderby)) return *err;
  if (auto err = readEnum(q, "order", {"asc", "desc"}, order)) return *err;
  if (auto err = readEnum(q, "status", {"any", "draft", "pending", "private", "publish"}, status)) return *err;

  const std::int64_t offset = offsetFor(gmt);
  const auto& byDate = productsByDate();
  std::vector<const ProductRec*> listed;
  if (!after && status == "any") {
    listed = byDate;
  } else {
    for (const ProductRec* r : byDate) {
      if (after && r->modified + offset <= *after) continue;
      if (status != "any" && r->p.status != status) continue;
      listed.push_back(r);
    }
  }
  if (orderby != "date" || order != "desc") {
    sortBy(
        listed, order,
        [&](const ProductRec* a, const ProductRec* b) {
          if (orderby == "title") return a->p.name < b->p.name;
          if (orderby == "slug") return slugify(a->p.name) < slugify(b->p.name);
          if (orderby == "date") return a->created < b->created;
          if (orderby == "modified") return a->modified < b->modified;
          return false;
        },
        [](const ProductRec* r) { return r->p.id; });
  }
  return pageAnswer(listed, pg, [&](const ProductRec* r) { return productJson(*r, site); });
}

TestResponse FakeStore::Impl::listVariations(std::int64_t parentId, const Query& q, const std::string& site) const {
  Paging pg;
  if (auto err = readPaging(q, pg, 10, 100)) return *err;
  std::vector<std::int64_t> ids;
  if (const auto p = products.find(parentId); p != products.end()) ids = p->second.children;
  return pageAnswer(ids, pg, [&](std::int64_t vid) { return variationJson(variations.at(vid), site); });
}

TestResponse FakeStore::Impl::updateProduct(const TestRequest& req, std::int64_t id, std::int64_t parentId,
                                            const std::string& route, const std::string& site) {
  Json body;
  if (auto err = readBody(req, body)) return *err;
  if (auto err = checkTypes(body, {{"name", Type::String},
                                   {"regular_price", Type::String},
                                   {"sale_price", Type::String},
                                   {"description", Type::String},
                                   {"short_description", Type::String},
                                   {"sku", Type::String},
                                   {"status", Type::String},
                                   {"manage_stock", Type::Boolean},
                                   {"stock_quantity", Type::Integer},
                                   {"stock_status", Type::String},
                                   {"featured", Type::Boolean},
                                   {"tax_status", Type::String},
                                   {"tax_class", Type::String}}))
    return *err;
  if (const Json* st = given(body, "stock_status")) {
    const std::string v = st->get<std::string>();
    if (v != "instock" && v != "outofstock" && v != "onbackorder")
      return invalidParam("stock_status", "stock_status is not one of instock, outofstock, and onbackorder.");
  }

  // The members a product and a variation share.
  auto apply = [&](auto& x) {
    if (const Json* v = given(body, "regular_price")) x.regularPrice = v->get<std::string>();
    if (const Json* v = given(body, "sale_price")) x.salePrice = v->get<std::string>();
    if (const Json* v = given(body, "description")) x.description = v->get<std::string>();
    if (const Json* v = given(body, "sku")) x.sku = v->get<std::string>();
    if (const Json* v = given(body, "status")) x.status = v->get<std::string>();
    if (const Json* v = given(body, "tax_status")) x.taxStatus = v->get<std::string>();
    if (const Json* v = given(body, "tax_class")) x.taxClass = v->get<std::string>();
    if (const Json* v = given(body, "manage_stock")) x.manageStock = truthy(*v);
    if (const Json* v = given(body, "stock_quantity")) x.stockQuantity = integerOf(*v);
    if (const Json* v = given(body, "stock_status")) x.stockStatus = v->get<std::string>();
    // Counted stock decides the availability; stock that is not counted has no quantity.
    if (x.manageStock) {
      if (!x.stockQuantity) x.stockQuantity = 0;
      if (x.stockStatus != "onbackorder") x.stockStatus = *x.stockQuantity > 0 ? "instock" : "outofstock";
    } else {
      x.stockQuantity.reset();
    }
  };

  if (parentId == 0) {
    const auto p = products.find(id);
    if (p == products.end()) return errorAnswer(404, "woocommerce_rest_product_invalid_id", "Invalid ID.");
    StoreProduct& x = p->second.p;
    apply(x);
    if (const Json* v = given(body, "name")) x.name = v->get<std::string>();
    if (const Json* v = given(body, "short_description")) x.shortDescription = v->get<std::string>();
    if (const Json* v = given(body, "featured")) x.featured = truthy(*v);
    p->second.modified = now();
    x.dateModifiedGmt = formatDate(p->second.modified);
    productOrderDirty = true;
    recordWrite(req.method, route, id, body);
    return jsonAnswer(200, productJson(p->second, site));
  }
  const auto v = variations.find(id);
  if (v == variations.end() || v->second.v.parentId != parentId)
    return errorAnswer(404, "woocommerce_rest_product_variation_invalid_id", "Invalid ID.");
  apply(v->second.v);
  v->second.modified = now();
  v->second.v.dateModifiedGmt = formatDate(v->second.modified);
  recordWrite(req.method, route, id, body);
  return jsonAnswer(200, variationJson(v->second, site));
}

// --- Categories --------------------------------------------------------------------

TestResponse FakeStore::Impl::listCategories(const Query& q) const {
  Paging pg;
  if (auto err = readPaging(q, pg, 10, 100)) return *err;
  std::string orderby = "name", order = "asc";
  if (auto err = readEnum(q, "orderby", {"id", "include", "name", "slug", "term_group", "description", "count"},
                          orderby))
    return *err;
  if (auto err = readEnum(q, "order", {"asc", "desc"}, order)) return *err;
  std::vector<std::int64_t> ids;
  for (const auto& [id, c] : categories) ids.push_back(id);
  sortIds(ids, order, [&](std::int64_t a, std::int64_t b) {
    const StoreCategory &ca = categories.at(a), &cb = categories.at(b);
    if (orderby == "name") return lower(ca.name) < lower(cb.name);
    if (orderby == "slug") return ca.slug < cb.slug;
    if (orderby == "description") return ca.description < cb.description;
    return false;
  });
  return pageAnswer(ids, pg, [&](std::int64_t cid) { return categoryJson(categories.at(cid)); });
}

std::optional<TestResponse> FakeStore::Impl::slugTaken(const std::string& slug, std::int64_t exceptId) const {
  if (!slugUsed(slug, exceptId)) return std::nullopt;
  return errorAnswer(400, "duplicate_term_slug",
                     "The slug \xE2\x80\x9C" + slug + "\xE2\x80\x9D is already in use by another term.");
}

TestResponse FakeStore::Impl::createCategory(const TestRequest& req, const std::string& route) {
  Json body;
  if (auto err = readBody(req, body)) return *err;
  if (!given(body, "name")) return missingParam("name");
  if (auto err = checkTypes(body, {{"name", Type::String},
                                   {"slug", Type::String},
                                   {"description", Type::String},
                                   {"parent", Type::Integer}}))
    return *err;
  StoreCategory c;
  c.name = std::string(ui::jsTrim(body["name"].get<std::string>()));
  if (c.name.empty()) return errorAnswer(400, "empty_term_name", "A name is required for this term.");
  if (const Json* v = given(body, "description")) c.description = v->get<std::string>();
  if (const Json* v = given(body, "parent")) c.parent = integerOf(*v);
  if (c.parent != 0 && !categories.count(c.parent))
    return errorAnswer(400, "missing_parent", "Parent term does not exist.");
  for (const auto& [id, other] : categories)
    if (other.parent == c.parent && equalsIgnoreCase(other.name, c.name)) {
      Json extra = Json::object();
      extra["resource_id"] = id;
      return errorAnswer(400, "term_exists", "A term with the name provided already exists with this parent.",
                         extra);
    }
  const Json* slug = given(body, "slug");
  if (slug && !slug->get<std::string>().empty()) {
    c.slug = slugify(slug->get<std::string>());
    if (auto err = slugTaken(c.slug, 0)) return *err;
  } else {
    c.slug = uniqueSlug(slugify(c.name), 0);
  }
  c.id = takeId(categories, nextTermId, 0);
  const std::int64_t id = c.id;
  categories.emplace(id, std::move(c));
  recordWrite(req.method, route, id, body);
  return jsonAnswer(201, categoryJson(categories.at(id)));
}

TestResponse FakeStore::Impl::updateCategory(const TestRequest& req, std::int64_t id, const std::string& route) {
  Json body;
  if (auto err = readBody(req, body)) return *err;
  if (auto err = checkTypes(body, {{"name", Type::String},
                                   {"slug", Type::String},
                                   {"description", Type::String},
                                   {"parent", Type::Integer}}))
    return *err;
  const auto it = categories.find(id);
  if (it == categories.end()) return errorAnswer(404, "woocommerce_rest_term_invalid", "Resource does not exist.");
  StoreCategory c = it->second;
  if (const Json* v = given(body, "name")) {
    c.name = std::string(ui::jsTrim(v->get<std::string>()));
    if (c.name.empty()) return errorAnswer(400, "empty_term_name", "A name is required for this term.");
  }
  if (const Json* v = given(body, "description")) c.description = v->get<std::string>();
  if (const Json* v = given(body, "parent")) {
    c.parent = integerOf(*v);
    if (c.parent != 0 && !categories.count(c.parent))
      return errorAnswer(400, "missing_parent", "Parent term does not exist.");
  }
  if (const Json* v = given(body, "slug")) {
    if (v->get<std::string>().empty()) {
      c.slug = uniqueSlug(slugify(c.name), id);
    } else {
      c.slug = slugify(v->get<std::string>());
      if (auto err = slugTaken(c.slug, id)) return *err;
    }
  }
  it->second = c;
  recordWrite(req.method, route, id, body);
  return jsonAnswer(200, categoryJson(c));
}

TestResponse FakeStore::Impl::deleteCategory(std::int64_t id, const Query& q, const std::string& route) {
  bool force = false;
  if (auto err = readBoolean(q, "force", force)) return *err;
  if (!force) return errorAnswer(501, "woocommerce_rest_trash_not_supported", "Resource does not support trashing.");
  const auto it = categories.find(id);
  if (it == categories.end()) return errorAnswer(404, "woocommerce_rest_term_invalid", "Resource does not exist.");
  const Json previous = categoryJson(it->second);
  const std::int64_t parent = it->second.parent;
  categories.erase(it);
  for (auto& [cid, c] : categories)
    if (c.parent == id) c.parent = parent;
  for (auto& [pid, r] : products) {
    auto& ids = r.p.categoryIds;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  }
  deleted.push_back(id);
  recordWrite("DELETE", route, id, Json());
  return jsonAnswer(200, previous);
}

// --- Taxes and settings -----------------------------------------------------------------

TestResponse FakeStore::Impl::listTaxes(const Query& q) const {
  Paging pg;
  if (auto err = readPaging(q, pg, 10, 100)) return *err;
  std::string orderby = "order", order = "asc";
  if (auto err = readEnum(q, "orderby", {"id", "order", "priority"}, orderby)) return *err;
  if (auto err = readEnum(q, "order", {"asc", "desc"}, order)) return *err;
  const auto cls = lastParam(q, "class");
  std::vector<std::int64_t> ids;
  for (const auto& [id, t] : taxRates)
    if (!cls || t.taxClass == *cls) ids.push_back(id);
  sortIds(ids, order, [&](std::int64_t a, std::int64_t b) {
    const StoreTaxRate &ta = taxRates.at(a), &tb = taxRates.at(b);
    if (orderby == "order") return ta.order < tb.order;
    if (orderby == "priority") return ta.priority < tb.priority;
    return false;
  });
  return pageAnswer(ids, pg, [&](std::int64_t tid) { return taxJson(taxRates.at(tid)); });
}

TestResponse FakeStore::Impl::listTaxClasses() const {
  Json list = Json::array();
  Json standard = Json::object();
  standard["slug"] = "standard";
  standard["name"] = "Standard rate";
  list.push_back(std::move(standard));
  for (const auto& [slug, name] : taxClasses) {
    Json e = Json::object();
    e["slug"] = slug;
    e["name"] = name;
    list.push_back(std::move(e));
  }
  return jsonAnswer(200, list);
}

TestResponse FakeStore::Impl::getSetting(const std::vector<std::string_view>& s) const {
  const std::string group(s[1]);
  static const char* const kGroups[] = {"general", "products", "tax", "shipping", "checkout", "account",
                                        "email", "advanced"};
  bool known = std::any_of(std::begin(kGroups), std::end(kGroups), [&](const char* g) { return group == g; });
  for (const auto& [k, v] : settings) known = known || k.first == group;
  if (!known) return errorAnswer(404, "rest_setting_setting_group_invalid", "Invalid setting group.");
  auto settingJson = [&](const std::string& id, const std::string& value) {
    Json j = Json::object();
    j["id"] = id;
    j["label"] = id;
    j["description"] = "";
    j["type"] = "text";
    j["default"] = "";
    j["tip"] = "";
    j["value"] = value;
    j["group_id"] = group;
    return j;
  };
  if (s.size() == 2) {
    Json list = Json::array();
    for (const auto& [k, v] : settings)
      if (k.first == group) list.push_back(settingJson(k.second, v));
    return jsonAnswer(200, list);
  }
  const auto it = settings.find({group, std::string(s[2])});
  if (it == settings.end()) return errorAnswer(404, "rest_setting_setting_invalid", "Invalid setting.");
  return jsonAnswer(200, settingJson(it->first.second, it->second));
}

// --- Customers ----------------------------------------------------------------------

TestResponse FakeStore::Impl::listCustomers(const Query& q) const {
  Paging pg;
  if (auto err = readPaging(q, pg, 10, 100)) return *err;
  std::optional<std::int64_t> after;
  bool gmt = false;
  if (auto err = readModifiedAfter(q, after, gmt)) return *err;
  std::string orderby = "id", order = "asc";
  if (auto err = readEnum(q, "orderby", {"id", "include", "name", "registered_date"}, orderby)) return *err;
  if (auto err = readEnum(q, "order", {"asc", "desc"}, order)) return *err;
  const std::string role = lastParam(q, "role").value_or("customer");
  const auto email = lastParam(q, "email");
  const std::int64_t offset = offsetFor(gmt);
  std::vector<std::int64_t> ids;
  for (const auto& [id, r] : customers) {
    if (role != "all" && r.c.role != role) continue;
    if (email && !equalsIgnoreCase(r.c.email, *email)) continue;
    if (after && !(r.modified && *r.modified + offset > *after)) continue;
    ids.push_back(id);
  }
  sortIds(ids, order, [&](std::int64_t a, std::int64_t b) {
    const CustomerRec &ca = customers.at(a), &cb = customers.at(b);
    if (orderby == "name") return ca.c.firstName + " " + ca.c.lastName < cb.c.firstName + " " + cb.c.lastName;
    if (orderby == "registered_date") return ca.created < cb.created;
    return false;
  });
  return pageAnswer(ids, pg, [&](std::int64_t cid) { return customerJson(customers.at(cid)); });
}

namespace {

bool plausibleEmail(const std::string& e) {
  const std::size_t at = e.find('@');
  if (at == std::string::npos || at == 0 || e.find('@', at + 1) != std::string::npos) return false;
  const std::size_t dot = e.find('.', at + 2);
  return dot != std::string::npos && dot + 1 < e.size() && e.find(' ') == std::string::npos;
}

void applyAddress(StoreAddress& a, const Json& j) {
  auto set = [&](const char* name, std::string& field) {
    if (const Json* v = given(j, name)) field = textOf(*v);
  };
  set("first_name", a.firstName);
  set("last_name", a.lastName);
  set("company", a.company);
  set("address_1", a.address1);
  set("address_2", a.address2);
  set("city", a.city);
  set("state", a.state);
  set("postcode", a.postcode);
  set("country", a.country);
  set("email", a.email);
  set("phone", a.phone);
}

}  // namespace

TestResponse FakeStore::Impl::createCustomer(const TestRequest& req, const std::string& route) {
  Json body;
  if (auto err = readBody(req, body)) return *err;
  if (!given(body, "email")) return missingParam("email");
  if (auto err = checkTypes(body, {{"email", Type::String},
                                   {"first_name", Type::String},
                                   {"last_name", Type::String},
                                   {"username", Type::String},
                                   {"billing", Type::Object},
                                   {"shipping", Type::Object}}))
    return *err;
  if (const Json* b = given(body, "billing"))
    if (auto err = checkTypes(*b, {{"phone", Type::String}, {"email", Type::String}}, "billing", "billing"))
      return *err;
  const std::string email = body["email"].get<std::string>();
  if (!plausibleEmail(email)) return invalidParam("email", "Invalid email address.");
  for (const auto& [id, r] : customers)
    if (equalsIgnoreCase(r.c.email, email))
      return errorAnswer(400, "registration-error-email-exists",
                         "An account is already registered with your email address. <a href=\"#\" "
                         "class=\"showlogin\">Please log in.</a>");
  StoreCustomer c;
  c.email = email;
  if (const Json* v = given(body, "first_name")) c.firstName = v->get<std::string>();
  if (const Json* v = given(body, "last_name")) c.lastName = v->get<std::string>();
  if (const Json* v = given(body, "username")) c.username = v->get<std::string>();
  if (const Json* v = given(body, "billing")) applyAddress(c.billing, *v);
  if (const Json* v = given(body, "shipping")) applyAddress(c.shipping, *v);
  const std::string stamp = formatDate(now());
  c.dateCreatedGmt = stamp;
  c.dateModifiedGmt = stamp;
  const std::int64_t id = addCustomer(std::move(c));
  recordWrite(req.method, route, id, body);
  return jsonAnswer(201, customerJson(customers.at(id)));
}

// --- Orders -------------------------------------------------------------------------

TestResponse FakeStore::Impl::listOrders(const Query& q) const {
  Paging pg;
  if (auto err = readPaging(q, pg, 10, 100)) return *err;
  std::string orderby = "date", order = "desc";
  if (auto err = readEnum(q, "orderby", {"date", "id", "include", "title", "slug", "modified"}, orderby))
    return *err;
  if (auto err = readEnum(q, "order", {"asc", "desc"}, order)) return *err;
  std::optional<std::int64_t> customer;
  if (const auto c = lastParam(q, "customer")) {
    if (!hasType(Json(*c), Type::Integer)) return invalidParam("customer", "customer is not of type integer.");
    customer = integerOf(Json(*c));
  }
  std::vector<std::int64_t> ids;
  for (const auto& [id, r] : orders)
    if (!customer || r.o.customerId == *customer) ids.push_back(id);
  sortIds(ids, order, [&](std::int64_t a, std::int64_t b) {
    const OrderRec &oa = orders.at(a), &ob = orders.at(b);
    if (orderby == "date" || orderby == "title") return oa.created < ob.created;
    if (orderby == "modified") return oa.modified < ob.modified;
    return false;
  });
  return pageAnswer(ids, pg, [&](std::int64_t oid) { return orderJson(orders.at(oid)); });
}

TestResponse FakeStore::Impl::createOrder(const TestRequest& req, const std::string& route) {
  Json body;
  if (auto err = readBody(req, body)) return *err;
  if (auto err = checkTypes(body, {{"status", Type::String},
                                   {"set_paid", Type::Boolean},
                                   {"customer_id", Type::Integer},
                                   {"payment_method", Type::String},
                                   {"payment_method_title", Type::String},
                                   {"line_items", Type::Array},
                                   {"fee_lines", Type::Array},
                                   {"meta_data", Type::Array}}))
    return *err;

  StoreOrder o;
  o.status = "pending";
  if (const Json* v = given(body, "status")) o.status = v->get<std::string>();
  if (const Json* v = given(body, "customer_id")) o.customerId = integerOf(*v);
  if (o.customerId != 0 && !customers.count(o.customerId))
    return errorAnswer(400, "woocommerce_rest_invalid_customer_id", "Customer ID is invalid.");
  if (const Json* v = given(body, "payment_method")) o.paymentMethod = v->get<std::string>();
  if (const Json* v = given(body, "payment_method_title")) o.paymentMethodTitle = v->get<std::string>();
  if (o.status == "pending" && given(body, "set_paid") && truthy(body["set_paid"])) o.status = "processing";

  double total = 0;
  if (const Json* items = given(body, "line_items")) {
    for (std::size_t i = 0; i < items->size(); ++i) {
      const Json& item = (*items)[i];
      const std::string prefix = "line_items[" + std::to_string(i) + "]";
      if (!item.is_object()) return invalidParam("line_items", prefix + " is not of type object.");
      if (auto err = checkTypes(item, {{"product_id", Type::Integer},
                                       {"variation_id", Type::Integer},
                                       {"quantity", Type::Integer},
                                       {"subtotal", Type::String},
                                       {"total", Type::String}},
                                prefix, "line_items"))
        return *err;
      std::int64_t productId = given(item, "product_id") ? integerOf(item["product_id"]) : 0;
      std::int64_t variationId = given(item, "variation_id") ? integerOf(item["variation_id"]) : 0;
      if (productId == 0 && variationId == 0)
        return errorAnswer(400, "woocommerce_rest_required_product_reference", "Product ID or SKU is required.");
      // A variation may be named by either member.
      if (variationId == 0 && variations.count(productId)) variationId = productId;
      std::string name, price;
      if (variationId != 0) {
        const auto v = variations.find(variationId);
        if (v == variations.end()) return errorAnswer(400, "woocommerce_rest_invalid_product_id", "Invalid product ID.");
        productId = v->second.v.parentId;
        name = products.at(productId).p.name;
        price = activePrice(v->second.v.regularPrice, v->second.v.salePrice);
      } else {
        const auto p = products.find(productId);
        if (p == products.end()) return errorAnswer(400, "woocommerce_rest_invalid_product_id", "Invalid product ID.");
        name = p->second.p.name;
        price = activePrice(p->second.p.regularPrice, p->second.p.salePrice);
      }
      const std::int64_t qty = given(item, "quantity") ? integerOf(item["quantity"]) : 1;
      const std::string lineTotal = given(item, "total") ? item["total"].get<std::string>()
                                                         : money(priceNumber(price) * static_cast<double>(qty));
      total += priceNumber(lineTotal);
      Json line = Json::object();
      line["id"] = nextItemId++;
      line["name"] = name;
      line["product_id"] = productId;
      line["variation_id"] = variationId;
      line["quantity"] = qty;
      line["tax_class"] = "";
      line["subtotal"] = given(item, "subtotal") ? item["subtotal"].get<std::string>() : lineTotal;
      line["total"] = lineTotal;
      line["price"] = qty != 0 ? priceNumber(lineTotal) / static_cast<double>(qty) : 0.0;
      o.lineItems.push_back(std::move(line));
    }
  }
  if (const Json* fees = given(body, "fee_lines")) {
    for (std::size_t i = 0; i < fees->size(); ++i) {
      const Json& fee = (*fees)[i];
      const std::string prefix = "fee_lines[" + std::to_string(i) + "]";
      if (!fee.is_object()) return invalidParam("fee_lines", prefix + " is not of type object.");
      if (auto err = checkTypes(fee, {{"name", Type::String}, {"total", Type::String}, {"tax_status", Type::String}},
                                prefix, "fee_lines"))
        return *err;
      Json line = Json::object();
      line["id"] = nextItemId++;
      line["name"] = given(fee, "name") ? fee["name"] : Json("");
      line["tax_class"] = "";
      line["tax_status"] = given(fee, "tax_status") ? fee["tax_status"] : Json("taxable");
      line["total"] = given(fee, "total") ? fee["total"] : Json("0");
      line["total_tax"] = "0.00";
      total += priceNumber(line["total"].get<std::string>());
      o.feeLines.push_back(std::move(line));
    }
  }
  if (const Json* meta = given(body, "meta_data")) {
    for (std::size_t i = 0; i < meta->size(); ++i) {
      const Json& m = (*meta)[i];
      const std::string prefix = "meta_data[" + std::to_string(i) + "]";
      if (!m.is_object()) return invalidParam("meta_data", prefix + " is not of type object.");
      if (auto err = checkTypes(m, {{"key", Type::String}}, prefix, "meta_data")) return *err;
      o.metaData.push_back(
          StoreMeta{given(m, "key") ? m["key"].get<std::string>() : "", m.contains("value") ? m["value"] : Json("")});
    }
  }
  o.total = money(total);
  const std::int64_t id = addOrder(std::move(o));
  recordWrite(req.method, route, id, body);
  return jsonAnswer(201, orderJson(orders.at(id)));
}

// --- Loyalty extension -----------------------------------------------------------------

TestResponse FakeStore::Impl::loyalty(const TestRequest& req, const ReceivedRequest& rec, const std::string& route) {
  const auto s = splitRoute(route);
  Json body = nullptr;
  if (req.method != "GET")
    if (auto err = readBody(req, body)) return *err;

  if (s[0] == "settings") {
    if (req.method == "GET") return jsonAnswer(200, loyaltyRulesJson());
    if (auto err = checkTypes(body, {{"earn_ratio", Type::Number},
                                     {"redeem_ratio", Type::Number},
                                     {"expire_enabled", Type::String},
                                     {"expire_days", Type::Number}}))
      return *err;
    if (const Json* v = given(body, "earn_ratio")) rules.earnRatio = numberOf(*v);
    if (const Json* v = given(body, "redeem_ratio")) rules.redeemRatio = numberOf(*v);
    if (const Json* v = given(body, "expire_enabled")) rules.expireEnabled = v->get<std::string>();
    if (const Json* v = given(body, "expire_days")) rules.expireDays = numberOf(*v);
    return jsonAnswer(200, loyaltyRulesJson());
  }
  if (s.size() == 2) {  // customers/points
    Paging pg;
    if (auto err = readPaging(rec.query, pg, 100, 0)) return *err;
    std::vector<std::int64_t> ids;
    for (const auto& [id, points] : balances) ids.push_back(id);
    Json list = Json::array();
    for (const std::int64_t id : pageOf(ids, pg)) {
      Json e = Json::object();
      e["id"] = id;
      e["points"] = balances.at(id);
      list.push_back(std::move(e));
    }
    Json answer = Json::object();
    answer["customers"] = std::move(list);
    if (loyaltyTotalPages) answer["total_pages"] = pagesOf(ids.size(), pg);
    return jsonAnswer(200, answer);
  }
  const std::int64_t customerId = idAt(s, 1);
  if (!customers.count(customerId)) return errorAnswer(404, "pirelloyalty_invalid_customer", "Invalid customer.");
  if (s.size() == 4) {  // customers/<id>/points/log
    Json entries = Json::array();
    if (const auto it = logs.find(customerId); it != logs.end())
      for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) entries.push_back(logJson(*e));
    Json answer = Json::object();
    answer["entries"] = std::move(entries);
    return jsonAnswer(200, answer);
  }
  // POST customers/<id>/points
  const Json* amount = given(body, "amount");
  if (!amount) return missingParam("amount");
  if (auto err = checkTypes(body, {{"amount", Type::Integer}, {"description", Type::String}})) return *err;
  LoyaltyLogEntry e;
  e.points = integerOf(*amount);
  e.type = "adjusted";
  if (const Json* d = given(body, "description")) e.description = d->get<std::string>();
  balances[customerId] += e.points;
  addLog(customerId, std::move(e));
  Json answer = Json::object();
  answer["id"] = customerId;
  answer["points"] = balances[customerId];
  return jsonAnswer(200, answer);
}

// --- Images ---------------------------------------------------------------------------

TestResponse FakeStore::Impl::image(const TestRequest& req, const std::string& file) const {
  if (req.method != "GET" && req.method != "HEAD") return pageNotFound();
  const std::size_t dot = file.size() >= 4 ? file.size() - 4 : 0;
  if (file.size() < 5 || file.compare(dot, 4, ".jpg") != 0 || !isDigits(std::string_view(file).substr(0, dot)))
    return pageNotFound();
  std::string bytes = imageBytesOf(std::stoll(file.substr(0, dot)));
  if (bytes.empty()) return pageNotFound();
  TestResponse r;
  r.headers.emplace_back("Content-Type", "image/jpeg");
  if (req.method == "GET") r.body = std::move(bytes);
  return r;
}

// --- ReceivedRequest and StoreFault ---------------------------------------------------

std::optional<std::string> ReceivedRequest::param(std::string_view name) const { return lastParam(query, name); }

namespace {

StoreFault faultOf(StoreFault::Kind kind, std::string method, std::string path, bool apply) {
  StoreFault f;
  f.kind = kind;
  f.method = std::move(method);
  f.path = std::move(path);
  f.apply = apply;
  return f;
}

}  // namespace

StoreFault StoreFault::refuse(std::string method, std::string path, int status, std::string code,
                              std::string message) {
  StoreFault f = faultOf(Kind::Answer, std::move(method), std::move(path), false);
  f.status = status;
  f.body = storeJsonText(errorBody(status, std::move(code), std::move(message)));
  return f;
}

StoreFault StoreFault::serverError(std::string method, std::string path, int status) {
  StoreFault f = faultOf(Kind::Answer, std::move(method), std::move(path), false);
  f.status = status;
  if (status == 500) {
    Json body = errorBody(500, "internal_server_error", "<p>There has been a critical error on this website.</p>");
    body["additional_errors"] = Json::array();
    f.body = storeJsonText(body);
    return f;
  }
  const std::string title = std::to_string(status) + (status == 502   ? " Bad Gateway"
                                                      : status == 503 ? " Service Temporarily Unavailable"
                                                      : status == 504 ? " Gateway Time-out"
                                                                      : " Error");
  f.contentType = "text/html";
  f.body = "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
           "</h1></center>\r\n</body>\r\n</html>\r\n";
  return f;
}

StoreFault StoreFault::slow(std::string method, std::string path, std::chrono::milliseconds delay) {
  StoreFault f = faultOf(Kind::Slow, std::move(method), std::move(path), true);
  f.delay = delay;
  return f;
}

StoreFault StoreFault::dropAfterApply(std::string method, std::string path) {
  return faultOf(Kind::Drop, std::move(method), std::move(path), true);
}

StoreFault StoreFault::dropBeforeApply(std::string method, std::string path) {
  return faultOf(Kind::Drop, std::move(method), std::move(path), false);
}

StoreFault StoreFault::dropMidBody(std::string method, std::string path) {
  return faultOf(Kind::DropMidBody, std::move(method), std::move(path), true);
}

StoreFault StoreFault::redirect(std::string method, std::string path, std::string location, int status) {
  StoreFault f = faultOf(Kind::Redirect, std::move(method), std::move(path), false);
  f.status = status;
  f.location = std::move(location);
  return f;
}

StoreFault StoreFault::hugeBody(std::string method, std::string path, std::size_t size) {
  StoreFault f = faultOf(Kind::HugeBody, std::move(method), std::move(path), false);
  f.size = size;
  return f;
}

StoreFault StoreFault::malformedBody(std::string method, std::string path, std::string text) {
  StoreFault f = faultOf(Kind::MalformedBody, std::move(method), std::move(path), true);
  f.body = std::move(text);
  return f;
}

// --- FakeStore -----------------------------------------------------------------------

FakeStore::FakeStore() : impl_(std::make_unique<Impl>()) {}
FakeStore::~FakeStore() = default;

TestResponse FakeStore::handle(const TestRequest& request) { return impl_->handle(request); }

void FakeStore::setCredentials(std::string consumerKey, std::string consumerSecret) {
  std::lock_guard lock(impl_->mu);
  impl_->key = std::move(consumerKey);
  impl_->secret = std::move(consumerSecret);
}

std::string FakeStore::consumerKey() const {
  std::lock_guard lock(impl_->mu);
  return impl_->key;
}

std::string FakeStore::consumerSecret() const {
  std::lock_guard lock(impl_->mu);
  return impl_->secret;
}

void FakeStore::setSiteUrl(std::string url) {
  std::lock_guard lock(impl_->mu);
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::size_t scheme = url.find("://");
  const std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  impl_->sitePath = slash == std::string::npos ? "" : url.substr(slash);
  impl_->siteUrl = std::move(url);
}

void FakeStore::setSitePath(std::string path) {
  std::lock_guard lock(impl_->mu);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  impl_->siteUrl.clear();
  impl_->sitePath = std::move(path);
}

void FakeStore::setUtcOffsetMinutes(int minutes) {
  std::lock_guard lock(impl_->mu);
  impl_->utcOffsetMinutes = minutes;
}

void FakeStore::setNow(std::string gmt) {
  std::lock_guard lock(impl_->mu);
  if (gmt.empty()) impl_->fixedNow.reset();
  else impl_->fixedNow = requireDate(gmt, "now");
}

void FakeStore::setSetting(std::string group, std::string id, std::string value) {
  std::lock_guard lock(impl_->mu);
  impl_->settings[{std::move(group), std::move(id)}] = std::move(value);
}

void FakeStore::removeSetting(const std::string& group, const std::string& id) {
  std::lock_guard lock(impl_->mu);
  impl_->settings.erase({group, id});
}

std::int64_t FakeStore::addProduct(StoreProduct product) {
  std::lock_guard lock(impl_->mu);
  return impl_->addProduct(std::move(product));
}

std::int64_t FakeStore::addVariation(StoreVariation variation) {
  std::lock_guard lock(impl_->mu);
  return impl_->addVariation(std::move(variation));
}

std::int64_t FakeStore::addCategory(StoreCategory category) {
  std::lock_guard lock(impl_->mu);
  return impl_->addCategory(std::move(category));
}

std::int64_t FakeStore::addCustomer(StoreCustomer customer) {
  std::lock_guard lock(impl_->mu);
  return impl_->addCustomer(std::move(customer));
}

std::int64_t FakeStore::addTaxRate(StoreTaxRate rate) {
  std::lock_guard lock(impl_->mu);
  rate.id = Impl::takeId(impl_->taxRates, impl_->nextTaxId, rate.id);
  const std::int64_t id = rate.id;
  impl_->taxRates.emplace(id, std::move(rate));
  return id;
}

void FakeStore::addTaxClass(std::string slug, std::string name) {
  std::lock_guard lock(impl_->mu);
  for (const auto& [s, n] : impl_->taxClasses)
    if (s == slug) return;
  impl_->taxClasses.emplace_back(std::move(slug), std::move(name));
}

std::int64_t FakeStore::addOrder(StoreOrder order) {
  std::lock_guard lock(impl_->mu);
  return impl_->addOrder(std::move(order));
}

void FakeStore::setImageBytes(std::int64_t ownerId, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->imageOverrides[ownerId] = std::move(bytes);
}

void FakeStore::setLoyaltyPresent(bool present) {
  std::lock_guard lock(impl_->mu);
  impl_->loyaltyPresent = present;
}

void FakeStore::setLoyaltyRules(LoyaltyRules rules) {
  std::lock_guard lock(impl_->mu);
  impl_->rules = std::move(rules);
}

void FakeStore::setLoyaltyBalance(std::int64_t customerId, std::int64_t points) {
  std::lock_guard lock(impl_->mu);
  impl_->balances[customerId] = points;
}

std::int64_t FakeStore::addLoyaltyLogEntry(std::int64_t customerId, LoyaltyLogEntry entry) {
  std::lock_guard lock(impl_->mu);
  return impl_->addLog(customerId, std::move(entry));
}

void FakeStore::setLoyaltySendsTotalPages(bool sends) {
  std::lock_guard lock(impl_->mu);
  impl_->loyaltyTotalPages = sends;
}

std::vector<StoreProduct> FakeStore::products() const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoreProduct> out;
  out.reserve(impl_->products.size());
  for (const auto& [id, r] : impl_->products) out.push_back(r.p);
  return out;
}

std::optional<StoreProduct> FakeStore::product(std::int64_t id) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->products.find(id);
  if (it == impl_->products.end()) return std::nullopt;
  return it->second.p;
}

std::vector<StoreVariation> FakeStore::variations(std::int64_t parentId) const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoreVariation> out;
  if (const auto p = impl_->products.find(parentId); p != impl_->products.end())
    for (const std::int64_t vid : p->second.children) out.push_back(impl_->variations.at(vid).v);
  return out;
}

std::optional<StoreVariation> FakeStore::variation(std::int64_t id) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->variations.find(id);
  if (it == impl_->variations.end()) return std::nullopt;
  return it->second.v;
}

std::vector<StoreCategory> FakeStore::categories() const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoreCategory> out;
  for (const auto& [id, c] : impl_->categories) out.push_back(c);
  return out;
}

std::vector<StoreCustomer> FakeStore::customers() const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoreCustomer> out;
  for (const auto& [id, r] : impl_->customers) out.push_back(r.c);
  return out;
}

std::vector<StoreOrder> FakeStore::orders() const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoreOrder> out;
  for (const auto& [id, r] : impl_->orders) out.push_back(r.o);
  return out;
}

std::vector<StoreTaxRate> FakeStore::taxRates() const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoreTaxRate> out;
  for (const auto& [id, t] : impl_->taxRates) out.push_back(t);
  return out;
}

std::string FakeStore::imageBytes(std::int64_t ownerId) const {
  std::lock_guard lock(impl_->mu);
  return impl_->imageBytesOf(ownerId);
}

LoyaltyRules FakeStore::loyaltyRules() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rules;
}

std::optional<std::int64_t> FakeStore::loyaltyBalance(std::int64_t customerId) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->balances.find(customerId);
  if (it == impl_->balances.end()) return std::nullopt;
  return it->second;
}

std::vector<LoyaltyLogEntry> FakeStore::loyaltyLog(std::int64_t customerId) const {
  std::lock_guard lock(impl_->mu);
  std::vector<LoyaltyLogEntry> out;
  if (const auto it = impl_->logs.find(customerId); it != impl_->logs.end())
    for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) out.push_back(e->e);
  return out;
}

std::vector<ReceivedRequest> FakeStore::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<ReceivedRequest> FakeStore::requestsTo(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ReceivedRequest> out;
  for (const auto& r : impl_->received)
    if (r.method == method && pathMatches(path, r.path)) out.push_back(r);
  return out;
}

namespace {

template <class Keep>
std::vector<StoreWrite> writesWhere(const std::vector<StoreWrite>& all, Keep keep) {
  std::vector<StoreWrite> out;
  for (const auto& w : all)
    if (keep(w)) out.push_back(w);
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::vector<StoreWrite> FakeStore::writes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->writeLog;
}

std::vector<StoreWrite> FakeStore::postedOrders() const {
  std::lock_guard lock(impl_->mu);
  return writesWhere(impl_->writeLog, [](const StoreWrite& w) { return w.method == "POST" && w.route == "orders"; });
}

std::vector<StoreWrite> FakeStore::createdCustomers() const {
  std::lock_guard lock(impl_->mu);
  return writesWhere(impl_->writeLog,
                     [](const StoreWrite& w) { return w.method == "POST" && w.route == "customers"; });
}

std::vector<StoreWrite> FakeStore::createdCategories() const {
  std::lock_guard lock(impl_->mu);
  return writesWhere(impl_->writeLog,
                     [](const StoreWrite& w) { return w.method == "POST" && w.route == "products/categories"; });
}

std::vector<StoreWrite> FakeStore::productUpdates() const {
  std::lock_guard lock(impl_->mu);
  return writesWhere(impl_->writeLog, [](const StoreWrite& w) {
    return startsWith(w.route, "products/") && !startsWith(w.route, "products/categories");
  });
}

std::vector<StoreWrite> FakeStore::categoryUpdates() const {
  std::lock_guard lock(impl_->mu);
  return writesWhere(impl_->writeLog, [](const StoreWrite& w) {
    return startsWith(w.route, "products/categories/") && w.method != "DELETE";
  });
}

std::vector<std::int64_t> FakeStore::deletedCategories() const {
  std::lock_guard lock(impl_->mu);
  return impl_->deleted;
}

std::vector<LoyaltyCall> FakeStore::loyaltyCalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->loyaltyLog;
}

void FakeStore::clearRecords() {
  std::lock_guard lock(impl_->mu);
  impl_->received.clear();
  impl_->writeLog.clear();
  impl_->deleted.clear();
  impl_->loyaltyLog.clear();
}

FakeStore::FaultId FakeStore::addFault(StoreFault fault) {
  std::lock_guard lock(impl_->mu);
  const FaultId id = impl_->nextFaultId++;
  impl_->faults.push_back({id, std::move(fault)});
  return id;
}

void FakeStore::removeFault(FaultId id) {
  std::lock_guard lock(impl_->mu);
  auto& f = impl_->faults;
  f.erase(std::remove_if(f.begin(), f.end(), [&](const Impl::FaultRec& r) { return r.id == id; }), f.end());
}

void FakeStore::clearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

std::string FakeStore::wcPath(std::string_view route) const {
  std::lock_guard lock(impl_->mu);
  return impl_->sitePath + "/wp-json/" + std::string(kWcNamespace) + "/" + std::string(route);
}

std::string FakeStore::loyaltyPath(std::string_view route) const {
  std::lock_guard lock(impl_->mu);
  return impl_->sitePath + "/wp-json/" + std::string(kLoyaltyNamespace) + "/" + std::string(route);
}

std::string FakeStore::imagePath(std::int64_t ownerId) const {
  std::lock_guard lock(impl_->mu);
  return impl_->sitePath + "/images/" + std::to_string(ownerId) + ".jpg";
}

}  // namespace tolvan::testing

// --- Generated catalogues -------------------------------------------------------------

namespace tolvan::testing {
namespace {

// splitmix64: small, and the same on every platform and library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return n <= 0 ? 0 : static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  bool oneIn(int n) { return below(n) == 0; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[static_cast<std::size_t>(below(static_cast<int>(N)))];
  }

 private:
  std::uint64_t state_;
};

const char* const kNouns[] = {"Camiseta", "Sudadera", "Chaqueta", "Zapatilla", "Gorra",   "Bufanda", "Mochila",
                              "Taza",     "Sartén",   "Café",     "Té",        "Aceite",  "Queso",   "Miel",
                              "Cuaderno", "Vela",     "Jabón",    "Toalla",    "Lámpara", "Cesta",   "Termo"};
const char* const kAdjectives[] = {"básica", "clásico", "orgánico", "artesano", "natural", "premium", "ligero",
                                   "suave",  "rústico", "moderno",  "vintage",  "ecológico", "tostado", "curado"};
const char* const kBrands[] = {"Alba", "Brisa", "Cierzo", "Duna", "Estela", "Faro", "Garbo", "Iris", "Jara", "Marea"};
const char* const kCategoryWords[] = {"Ropa",     "Calzado",  "Accesorios", "Cocina", "Despensa", "Bebidas",
                                      "Lácteos",  "Papelería", "Hogar",     "Baño",   "Jardín",   "Regalos",
                                      "Infantil", "Deporte",  "Ofertas",    "Novedades"};
const char* const kSizes[] = {"S", "M", "L", "XL", "38", "40", "42"};
const char* const kColours[] = {"Rojo", "Azul", "Negro", "Blanco", "Gris", "Verde"};
const char* const kFirstNames[] = {"Lucía", "Hugo", "Martina", "Mateo", "Sofía", "Leo", "Julia", "Pablo",
                                   "Valeria", "Álvaro", "Noa", "Daniel", "Carmen", "Íñigo"};
const char* const kLastNames[] = {"García", "Martínez", "López", "Sánchez", "Pérez", "Gómez", "Ruiz",
                                  "Díaz",   "Moreno",   "Muñoz", "Álvarez", "Romero", "Núñez", "Ortega"};
const char* const kCities[] = {"Zaragoza", "Huesca", "Teruel", "Logroño", "Pamplona", "Lleida"};

std::string priceText(int cents) {
  char buf[32];
  if (cents % 100 == 0) std::snprintf(buf, sizeof buf, "%d", cents / 100);
  else std::snprintf(buf, sizeof buf, "%d.%02d", cents / 100, cents % 100);
  return buf;
}

std::string digits(Rng& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng.below(10));
  return s;
}

// A barcode in one of the meta keys the till searches, now and then behind an empty one.
void addBarcodeMeta(Rng& rng, std::vector<StoreMeta>& meta) {
  switch (rng.below(8)) {
    case 0: meta.push_back({"_alg_ean", "84" + digits(rng, 11)}); break;
    case 1:
      meta.push_back({"_barcode", ""});
      meta.push_back({"_alg_ean", "84" + digits(rng, 11)});
      break;
    case 2: meta.push_back({"barcode", "84" + digits(rng, 11)}); break;
    case 3: meta.push_back({"_global_unique_id", "0" + digits(rng, 12)}); break;
    default: break;
  }
  if (rng.oneIn(4)) meta.push_back({"_origen", "taller"});
}

}  // namespace

GeneratedCatalogue FakeStore::generateCatalogue(const StoreCatalogueShape& shape) {
  std::lock_guard lock(impl_->mu);
  Impl& s = *impl_;
  Rng rng(shape.seed);
  GeneratedCatalogue out;
  const std::int64_t from = requireDate(shape.modifiedFrom, "modifiedFrom");
  const std::int64_t createdFrom = from - 400LL * 86400;

  // Every product, variation and customer gets its own minute from `from` on, in shuffled order.
  const int variationCount = shape.variableProducts * shape.variationsPerProduct;
  const int slots = shape.simpleProducts + shape.variableProducts + variationCount + shape.customers;
  std::vector<int> minutes(static_cast<std::size_t>(std::max(slots, 0)));
  for (int i = 0; i < slots; ++i) minutes[static_cast<std::size_t>(i)] = i;
  for (int i = slots - 1; i > 0; --i) std::swap(minutes[static_cast<std::size_t>(i)], minutes[static_cast<std::size_t>(rng.below(i + 1))]);
  std::size_t slot = 0;
  auto nextModified = [&] { return formatDate(from + 60LL * minutes[slot++]); };
  int created = 0;
  auto nextCreated = [&] { return formatDate(createdFrom + 3600LL * created++); };

  if (shape.taxes) {
    s.settings[{"general", "woocommerce_calc_taxes"}] = "yes";
    s.settings[{"tax", "woocommerce_prices_include_tax"}] = "yes";
    // The store's `order` is not the id order, and "standard" has a second rate further on.
    const StoreTaxRate rates[] = {
        {0, "PT", "", "23.0000", "IVA PT", 1, false, true, 3, "standard"},
        {0, "ES", "", "21.0000", "IVA", 1, false, true, 0, "standard"},
        {0, "ES", "", "10.0000", "IVA reducido", 1, false, true, 1, "reduced-rate"},
        {0, "ES", "", "0.0000", "Exento", 1, false, true, 2, "zero-rate"},
    };
    for (StoreTaxRate r : rates) {
      r.id = Impl::takeId(s.taxRates, s.nextTaxId, 0);
      out.taxRateIds.push_back(r.id);
      s.taxRates.emplace(r.id, r);
    }
  }

  const int topLevel = std::max(1, shape.categories / 3);
  for (int i = 0; i < shape.categories; ++i) {
    StoreCategory c;
    const int round = i / static_cast<int>(std::size(kCategoryWords));
    c.name = kCategoryWords[i % std::size(kCategoryWords)] + (round ? " " + std::to_string(round + 1) : "");
    if (i >= topLevel) c.parent = out.categoryIds[static_cast<std::size_t>(rng.below(topLevel))];
    if (rng.oneIn(2)) c.description = "Todo en " + c.name + ".";
    out.categoryIds.push_back(s.addCategory(std::move(c)));
  }

  std::vector<bool> variable(static_cast<std::size_t>(shape.simpleProducts + shape.variableProducts), false);
  for (int i = 0; i < shape.variableProducts; ++i) variable[static_cast<std::size_t>(i)] = true;
  for (int i = static_cast<int>(variable.size()) - 1; i > 0; --i) {
    const auto j = static_cast<std::size_t>(rng.below(i + 1));
    const bool tmp = variable[static_cast<std::size_t>(i)];
    variable[static_cast<std::size_t>(i)] = variable[j];
    variable[j] = tmp;
  }

  int n = 0;
  for (const bool isVariable : variable) {
    ++n;
    StoreProduct p;
    p.type = isVariable ? "variable" : "simple";
    p.name = std::string(rng.pick(kBrands)) + " " + rng.pick(kNouns) + " " + rng.pick(kAdjectives);
    char sku[32];
    std::snprintf(sku, sizeof sku, "TOL-%05d", n);
    if (isVariable || !rng.oneIn(12)) p.sku = sku;
    if (rng.oneIn(20)) p.status = "draft";
    else if (rng.oneIn(40)) p.status = "private";
    p.featured = rng.oneIn(10);
    const int t = rng.below(10);
    p.taxClass = t < 7 ? "" : t < 9 ? "reduced-rate" : "zero-rate";
    if (rng.oneIn(25)) p.taxStatus = "none";
    else if (rng.oneIn(40)) p.taxStatus = "shipping";
    const std::string text = "<p>" + p.name + ", hecho con cuidado.</p>";
    if (rng.oneIn(3)) p.description = text;
    else p.shortDescription = text;
    if (!out.categoryIds.empty()) {
      const int k = 1 + rng.below(2);
      for (int c = 0; c < k; ++c) {
        const std::int64_t id = out.categoryIds[static_cast<std::size_t>(rng.below(static_cast<int>(out.categoryIds.size())))];
        if (std::find(p.categoryIds.begin(), p.categoryIds.end(), id) == p.categoryIds.end()) p.categoryIds.push_back(id);
      }
    }
    p.hasImage = !rng.oneIn(5);
    if (!isVariable) {
      const int cents = 100 + rng.below(9900);
      p.regularPrice = priceText(cents);
      if (rng.oneIn(5)) p.salePrice = priceText(cents * (70 + rng.below(25)) / 100);
      addBarcodeMeta(rng, p.metaData);
    }
    if (rng.below(3) < 2 && !(isVariable && !rng.oneIn(3))) {
      p.manageStock = true;
      p.stockQuantity = rng.below(60) - 5;
      p.stockStatus = *p.stockQuantity > 0 ? "instock" : "outofstock";
    } else {
      p.stockStatus = rng.oneIn(10) ? "outofstock" : rng.oneIn(20) ? "onbackorder" : "instock";
    }
    p.dateCreatedGmt = nextCreated();
    p.dateModifiedGmt = nextModified();
    const std::string parentSku = p.sku;
    const std::int64_t id = s.addProduct(std::move(p));
    (isVariable ? out.variableIds : out.simpleIds).push_back(id);
    if (!isVariable) continue;

    for (int v = 0; v < shape.variationsPerProduct; ++v) {
      StoreVariation x;
      x.parentId = id;
      x.sku = parentSku + "-" + std::to_string(v + 1);
      const int cents = 500 + rng.below(9500);
      x.regularPrice = priceText(cents);
      if (rng.oneIn(6)) x.salePrice = priceText(cents * (70 + rng.below(25)) / 100);
      x.attributes.push_back({"Talla", kSizes[static_cast<std::size_t>(v) % std::size(kSizes)]});
      x.attributes.push_back({"Color", rng.oneIn(8) ? "" : rng.pick(kColours)});
      if (rng.oneIn(2)) {
        x.manageStock = true;
        x.stockQuantity = rng.below(30);
        x.stockStatus = *x.stockQuantity > 0 ? "instock" : "outofstock";
      }
      if (rng.oneIn(6)) x.taxClass = "reduced-rate";
      x.hasImage = rng.oneIn(3);
      if (rng.oneIn(2)) x.metaData.push_back({"_alg_ean", "84" + digits(rng, 11)});
      x.dateCreatedGmt = nextCreated();
      x.dateModifiedGmt = nextModified();
      out.variationIds.push_back(s.addVariation(std::move(x)));
    }
  }

  for (int i = 0; i < shape.customers; ++i) {
    StoreCustomer c;
    const std::string first = rng.pick(kFirstNames), last = rng.pick(kLastNames);
    c.email = "cliente" + std::to_string(i + 1) + "@example.test";
    c.firstName = first;
    c.lastName = last;
    if (rng.oneIn(6)) c.firstName.clear();  // only the billing address has it
    if ((i + 1) % 10 == 0) c.role = "subscriber";
    c.billing.firstName = first;
    c.billing.lastName = last;
    c.billing.address1 = "Calle Mayor " + std::to_string(1 + rng.below(90));
    c.billing.city = rng.pick(kCities);
    c.billing.postcode = "50" + digits(rng, 3);
    c.billing.country = "ES";
    c.billing.email = c.email;
    c.billing.phone = rng.oneIn(5) ? "" : "6" + digits(rng, 8);
    c.dateCreatedGmt = nextCreated();
    c.dateModifiedGmt = nextModified();
    out.customerIds.push_back(s.addCustomer(std::move(c)));
  }

  if (shape.loyalty) {
    s.loyaltyPresent = true;
    s.rules = LoyaltyRules{1, 100, "yes", 365};
    for (std::size_t i = 0; i < out.customerIds.size(); i += 3) {
      const std::int64_t id = out.customerIds[i];
      std::int64_t balance = 0;
      const int entries = 1 + rng.below(3);
      for (int e = 0; e < entries; ++e) {
        LoyaltyLogEntry entry;
        entry.points = 10 + rng.below(200);
        entry.type = "earned";
        entry.description = "Pedido web";
        entry.dateCreatedGmt = formatDate(from - 86400LL * (30 - 10 * e));
        balance += entry.points;
        s.addLog(id, std::move(entry));
      }
      s.balances[id] = balance;
    }
  }

  for (int i = 0; i < shape.webOrders && !out.customerIds.empty(); ++i) {
    StoreOrder o;
    o.customerId = out.customerIds[static_cast<std::size_t>(rng.below(static_cast<int>(out.customerIds.size())))];
    o.status = rng.oneIn(4) ? "processing" : "completed";
    o.total = priceText(500 + rng.below(20000));
    if (o.total.find('.') == std::string::npos) o.total += ".00";
    o.paymentMethod = "bacs";
    o.paymentMethodTitle = "Transferencia bancaria";
    o.dateCreatedGmt = formatDate(from - 60LL * rng.below(60 * 24 * 90));
    out.orderIds.push_back(s.addOrder(std::move(o)));
  }
  return out;
}

}  // namespace tolvan::testing

// --- Over HTTPS ------------------------------------------------------------------------

namespace tolvan::testing {

FakeStoreServer::FakeStoreServer(std::string sitePath) : sitePath_(std::move(sitePath)) {
  while (!sitePath_.empty() && sitePath_.back() == '/') sitePath_.pop_back();
  if (!sitePath_.empty() && sitePath_.front() != '/') sitePath_.insert(sitePath_.begin(), '/');
  store_.setSitePath(sitePath_);
  server_ = std::make_unique<TlsTestServer>([this](const TestRequest& r) { return store_.handle(r); });
}

FakeStoreServer::~FakeStoreServer() { server_.reset(); }

std::string FakeStoreServer::url() const { return server_->baseUrl() + sitePath_; }

std::string FakeStoreServer::urlAs(std::string_view hostName) const {
  return server_->baseUrlAs(hostName) + sitePath_;
}

std::uint16_t FakeStoreServer::port() const { return server_->port(); }

std::filesystem::path FakeStoreServer::caFile() { return testCa().caCertFile; }

}  // namespace tolvan::testing
