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
  const std::string pattern = "%" + std::string(jsTrim(text)) + "%";
  Json values = Json::array();
  for (int i = 0; i < 4; ++i) values.push_back(pattern);
  Json rows = co_await sql.select(
      "SELECT id, first_name, last_name, email, phone FROM customers "
      "WHERE first_name LIKE ? OR last_name LIKE ? OR email LIKE ? OR phone LIKE ? "
      "ORDER BY first_name, last_name LIMIT 50",
      std::move(values));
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
