// Customers as the till's screens use them: the label shown for a customer, the
// search over the local customers, and a customer made at the till while the
// store is out of reach.
//
// Customers are mirrored from the store; one made at the till carries a negative
// id (−its creation time in milliseconds) until an upload gives it the store's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/core/clock.h"
#include "ui/core/db.h"

namespace tolvan::ui {

struct CustomerRow {
  std::int64_t id = 0;  // negative for a customer made at the till
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string phone;

  friend bool operator==(const CustomerRow&, const CustomerRow&) = default;
};

// The new-customer form, each field "" when not filled in.
struct CustomerForm {
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string phone;

  friend bool operator==(const CustomerForm&, const CustomerForm&) = default;
};

inline const CustomerForm EMPTY_CUSTOMER_FORM{};

// "first last" without blanks at either end; else the e-mail; else the phone;
// else "#" and the id.
std::string customerLabel(const CustomerRow& row);

// At most 50 customers whose first name, last name, e-mail or phone contains
// `text` (without blanks at its ends), ordered by first then last name (equal
// names by id). The match is SQL LIKE: ASCII letters match in either case, and
// "%" and "_" in the text act as wildcards. The empty text lists the first 50
// by name. Columns the store left NULL read as "".
Task<std::vector<CustomerRow>> searchCustomers(const Sql& sql, std::string text);

// Inserts a customer made at the till: id −(now in ms), the form's texts as
// typed, `billing_json` {"phone": the phone}, `updated_at` now (ISO 8601 UTC),
// and the default balance of 0 points. A second customer made in the same
// millisecond collides on the id and the insert fails; nothing is retried.
Task<CustomerRow> createLocalCustomer(const Sql& sql, CustomerForm form,
                                      TimePoint now = std::chrono::system_clock::now());

}  // namespace tolvan::ui
