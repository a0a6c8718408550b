// A customer's order history as the Customers tab shows it: the sales recorded
// at this till, read from `orders`, and on request the customer's newest orders
// in the online store, merged so that an order this till uploaded shows once.
//
// Nothing here writes. Reads of the till's sales pass their failures on;
// `addWebHistory` never throws and keeps the till's lines when the store fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/core/db.h"
#include "ui/core/host.h"

namespace tolvan::ui::screens {

// How many store orders one history asks for, and how many till sales it reads.
inline constexpr int WEB_ORDERS_PAGE = 20;
inline constexpr int TILL_ORDERS_LIMIT = 50;

// The reference of a till sale that has no ticket number (recorded before the
// till numbered its tickets): no prefix and no digits, so it can never read as
// a numbered ticket.
inline constexpr const char* UNNUMBERED_TICKET_REF = "\u2014";

struct HistoryOrder {
  std::string source;                     // "till" or "web"
  std::optional<std::int64_t> wooOrderId;  // none: a till sale not uploaded yet
  std::string ref;
  std::string createdAt;  // the time stamp as stored or sent
  double total = 0;
  std::string status;     // as stored or sent, never translated

  friend bool operator==(const HistoryOrder&, const HistoryOrder&) = default;
};

struct CustomerHistory {
  std::vector<HistoryOrder> orders;     // newest first
  std::optional<std::string> webError;  // the store request's failure, never shown as such

  friend bool operator==(const CustomerHistory&, const CustomerHistory&) = default;
};

// The customer's newest TILL_ORDERS_LIMIT till sales, newest `created_at`
// first; each `ref` is the ticket number as printed on the receipt (the prefix,
// then the number padded to four digits), or UNNUMBERED_TICKET_REF.
Task<std::vector<HistoryOrder>> listTillOrders(const Sql& sql, std::int64_t customerId, std::string ticketPrefix);

// The customer's newest WEB_ORDERS_PAGE store orders (one GET of "orders",
// newest first), each with the reference "#" and its number (its id when the
// number is missing), its GMT creation time with "Z" (else its local one as
// sent) and its total read as a number (0 when it reads as none). Throws the
// store client's error, or for an answer that is not a list.
Task<std::vector<HistoryOrder>> fetchWebOrders(Host& host, std::int64_t customerId);

// The till's lines, then the store's orders that are not one of them (by store
// id), sorted newest first by the locale-aware comparison of the time-stamp
// texts; lines with equal texts keep their order.
std::vector<HistoryOrder> mergeOrderHistory(std::vector<HistoryOrder> till, std::vector<HistoryOrder> web);

// The till's sales with the ticket prefix read afresh from the settings, and no
// web error. Failures pass on.
Task<CustomerHistory> loadTillHistory(Host& host, std::int64_t customerId);

// `orders` merged with the customer's store orders. A customer made at the till
// (negative id) is not looked up. Never throws: on any failure the orders come
// back unchanged with the failure's message in `webError`.
Task<CustomerHistory> addWebHistory(Host& host, std::vector<HistoryOrder> orders, std::int64_t customerId);

// The sum of the totals, rounded to cents.
double sumOrderTotals(const std::vector<HistoryOrder>& orders);

// Milliseconds since the epoch of a time stamp as the till and the store write
// them: ISO 8601 with a "Z" is UTC, without a zone it is local time, a date
// alone is UTC midnight. None for a text that does not read.
std::optional<std::int64_t> timeStampMillis(std::string_view text);

// The local date of a time stamp in the regional format; the text itself when
// it does not read as one.
std::string localDateText(std::string_view text);

}  // namespace tolvan::ui::screens
