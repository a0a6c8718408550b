#include "ui/customers/customers.h"

#include <cmath>

#include "ui/core/json_text.h"
#include "ui/core/numbers.h"

namespace tolvan::ui {
namespace {


std::int64_t idOf(const Json& value) {
  const double d = numberOf(value).value_or(0);
  // Ids are integers well inside ±2^53; anything else is not an id.
  return std::isfinite(d) && std::fabs(d) < 9007199254740992.0 ? static_cast<std::int64_t>(d) : 0;
}

CustomerRow customerOf(const Json& row) {
  CustomerRow c;
  c.id = idOf(columnOf(row, "id"));
  c.first_name = textOf(columnOf(row, "first_name"));
  c.last_name = textOf(columnOf(row, "last_name"));
  c.email = textOf(columnOf(row, "email"));
  c.phone = textOf(columnOf(row, "phone"));
  return c;
}

// From how many customers the trigram index offers on, a search walks the
// customers in name order instead.
constexpr int kManyCandidates = 3'000;

std::size_t codePoints(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

// The text as one full-text phrase: in double quotes, each of its own doubled.
std::string ftsPhrase(std::string_view text) {
  std::string phrase = "\"";
  for (char c : text) {
    phrase += c;
    if (c == '"') phrase += '"';
  }
  return phrase + "\"";
}

}  // namespace

std::string customerLabel(const CustomerRow& row) {
  const std::string name = row.first_name + " " + row.last_name;
  std::string label(jsTrim(name));
  if (!label.empty()) return label;
  if (!row.email.empty()) return row.email;
  if (!row.phone.empty()) return row.phone;
  return "#" + std::to_string(row.id);
}

Task<std::vector<CustomerRow>> searchCustomers(const Sql& sql, std::string text) {
  const std::string_view trimmed = jsTrim(text);
  Json patterns = Json::array();
  for (int i = 0; i < 4; ++i) patterns.push_back("%" + std::string(trimmed) + "%");
  static const std::string kMatches = "(first_name LIKE ? OR last_name LIKE ? OR email LIKE ? OR phone LIKE ?)";
  static const std::string kColumns = "SELECT id, first_name, last_name, email, phone FROM ";
  static const std::string kOrder = " ORDER BY first_name, last_name, id LIMIT 50";
  Json rows;
  if (codePoints(trimmed) < 3 || trimmed.find_first_of("%_") != std::string_view::npos) {
    // Customers in name order until 50 match.
    rows = co_await sql.select(kColumns + "customers WHERE " + kMatches + kOrder, std::move(patterns));
  } else {
    // The trigram index offers every customer that may hold the text (it folds
    // case more widely than LIKE), and LIKE decides among them. A text that
    // many customers hold is found faster in name order, where its first 50
    // come soon.
    Json phrase = Json::array();
    phrase.push_back(ftsPhrase(trimmed));
    const Json counted = co_await sql.select(
        "SELECT COUNT(*) AS n FROM (SELECT 1 FROM customers_search WHERE customers_search MATCH ? LIMIT " +
            std::to_string(kManyCandidates) + ")",
        phrase);
    const bool many = counted.is_array() && !counted.empty() &&
                      numberOf(columnOf(counted[0], "n")).value_or(0) >= kManyCandidates;
    if (many) {
      rows = co_await sql.select(kColumns + "customers WHERE " + kMatches + kOrder, std::move(patterns));
    } else {
      Json values = std::move(phrase);
      for (Json& p : patterns) values.push_back(std::move(p));
      rows = co_await sql.select(kColumns +
                                     "customers WHERE id IN (SELECT rowid FROM customers_search WHERE "
                                     "customers_search MATCH ?) AND " +
                                     kMatches + kOrder,
                                 std::move(values));
    }
  }
  std::vector<CustomerRow> found;
  if (rows.is_array()) {
    for (const Json& row : rows) found.push_back(customerOf(row));
  }
  co_return found;
}

Task<CustomerRow> createLocalCustomer(const Sql& sql, CustomerForm form, TimePoint now) {
  CustomerRow row{-epochMillis(now), form.first_name, form.last_name, form.email, form.phone};
  Json billing = Json::object();
  billing["phone"] = form.phone;
  Json values = Json::array();
  values.push_back(row.id);
  values.push_back(row.first_name);
  values.push_back(row.last_name);
  values.push_back(row.email);
  values.push_back(row.phone);
  values.push_back(toJsonText(billing));
  values.push_back(isoUtc(now));
  co_await sql.execute(
      "INSERT INTO customers (id, first_name, last_name, email, phone, billing_json, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      std::move(values));
  co_return row;
}

}  // namespace tolvan::ui
