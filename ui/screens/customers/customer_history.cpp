/*
 * Builds one list of orders from two sources: rows of the till's database and the JSON answer of
 * the online store. Each source has a reader that turns its records into the same line type, so
 * merging, summing and date display work alike for both. Till lines are loaded first; a second
 * call takes them, asks the store, and hands them back alone if that request fails. Time stamps
 * stay texts until a date is displayed.
 */
#include "ui/screens/customers/customer_history.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "ui/core/i18n.h"
#include "ui/core/numbers.h"
#include "ui/core/settings.h"
#include "ui/core/woo_client.h"
#include "ui/screens/sale/receipt.h"

namespace tolvan::ui::screens {
namespace {

std::optional<std::int64_t> wholeNumberOf(const Json& value) {
  // The range test must precede the cast, because converting NaN or an out-of-range double to an
  // integer is undefined. A fraction is cut toward zero. None means "no known store id" to the
  // merge.
  const std::optional<double> d = numberOf(value);
  // Ids are integers well inside ±2^53; anything else is no id.
  if (!d || !std::isfinite(*d) || std::fabs(*d) >= 9007199254740992.0) return std::nullopt;
  return static_cast<std::int64_t>(*d);
}

// A store value read as JavaScript's Number() reads it, 0 for what gives none.
double storeAmount(const Json& value) {
  // A text such as "19.90" becomes 19.9, while "abc" reads as NaN and ends as 0 at the finite
  // check, so one odd total cannot turn the whole sum into NaN.
  double d = 0;
  if (value.is_string()) d = jsToNumber(value.get<std::string>());
  else if (const auto n = numberOf(value)) d = *n;
  return std::isfinite(d) ? d : 0;
}

// A store member shown as text: a text as sent, a number in its shortest form.
std::optional<std::string> storeText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (const auto n = numberOf(value)) return jsNumberToString(*n);
  return std::nullopt;
}

HistoryOrder tillLine(const Json& row, const std::string& prefix) {
  HistoryOrder o;
  o.source = "till";
  o.wooOrderId = wholeNumberOf(columnOf(row, "woo_order_id"));
  // With the prefix "T-", ticket 7 becomes "T-0007" and 12345 stays "T-12345"; a null column takes
  // the dash.
  const std::optional<double> number = numberOf(columnOf(row, "ticket_number"));
  o.ref = number ? ticketNumberText(prefix, *number) : UNNUMBERED_TICKET_REF;
  o.createdAt = textOf(columnOf(row, "created_at"));
  o.total = numberOf(columnOf(row, "total")).value_or(0);
  o.status = textOf(columnOf(row, "status"));
  return o;
}

HistoryOrder webLine(const Json& order) {
  HistoryOrder o;
  o.source = "web";
  const Json& id = columnOf(order, "id");
  o.wooOrderId = wholeNumberOf(id);
  const Json& number = columnOf(order, "number");
  o.ref = "#" + (number.is_null() ? storeText(id) : storeText(number)).value_or("");
  const Json& gmt = columnOf(order, "date_created_gmt");
  // The store's GMT field carries no zone, so the "Z" is what makes timeStampMillis read it as
  // UTC. The fallback is local time and must stay without one.
  if (gmt.is_string() && !gmt.get<std::string>().empty()) o.createdAt = gmt.get<std::string>() + "Z";
  else o.createdAt = storeText(columnOf(order, "date_created")).value_or("");
  o.total = storeAmount(columnOf(order, "total"));
  o.status = storeText(columnOf(order, "status")).value_or("");
  return o;
}

// The text comparison of the default locale, as the page's localeCompare does.
int compareText(const std::string& a, const std::string& b) {
  // Built once, on the first call, with the locale that is the default at that moment. If ICU
  // cannot create it, the pointer stays null and comparisons go by bytes.
  static const std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    return U_SUCCESS(status) ? std::move(c) : nullptr;
  }();
  if (!collator) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r =
      collator->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), status);
  if (U_FAILURE(status)) return a.compare(b);
  return r;
}

}  // namespace

Task<std::vector<HistoryOrder>> listTillOrders(const Sql& sql, std::int64_t customerId, std::string ticketPrefix) {
  Json values = Json::array();
  // The values fill the question marks by position: customer first, then the limit.
  values.push_back(customerId);
  values.push_back(TILL_ORDERS_LIMIT);
  Json rows = co_await sql.select(
      "SELECT ticket_number, woo_order_id, total, status, created_at FROM orders "
      "WHERE customer_id = ? ORDER BY created_at DESC LIMIT ?",
      std::move(values));
  std::vector<HistoryOrder> lines;
  if (rows.is_array()) {
    for (const Json& row : rows) lines.push_back(tillLine(row, ticketPrefix));
  }
  co_return lines;
}

Task<std::vector<HistoryOrder>> fetchWebOrders(Host& host, std::int64_t customerId) {
  const Settings settings = co_await loadSettings(host);
  const WooClient client(host, settings);
  Query query;
  query.emplace_back("customer", static_cast<double>(customerId));
  query.emplace_back("per_page", static_cast<double>(WEB_ORDERS_PAGE));
  query.emplace_back("orderby", std::string("date"));
  query.emplace_back("order", std::string("desc"));
  const Json answer = co_await client.get("orders", std::move(query));
  // Throwing keeps an unusable answer apart from a customer without store orders; addWebHistory
  // turns the exception into `webError`.
  if (!answer.is_array()) throw std::runtime_error("GET orders: the store's answer is not a list");
  std::vector<HistoryOrder> lines;
  for (const Json& order : answer) lines.push_back(webLine(order));
  co_return lines;
}

std::vector<HistoryOrder> mergeOrderHistory(std::vector<HistoryOrder> till, std::vector<HistoryOrder> web) {
  // The ids are collected before `till` is moved from. With till id 301 and store orders 301 and
  // 250, the store's 301 is dropped and 250 kept, so the till's own line wins.
  std::set<std::int64_t> uploaded;
  for (const HistoryOrder& o : till)
    if (o.wooOrderId) uploaded.insert(*o.wooOrderId);
  std::vector<HistoryOrder> all = std::move(till);
  for (HistoryOrder& o : web)
    if (!o.wooOrderId || !uploaded.contains(*o.wooOrderId)) all.push_back(std::move(o));
  // Till lines stand first in `all`, so on equal time stamps the stable sort leaves them ahead of
  // the store's.
  std::stable_sort(all.begin(), all.end(),
                   [](const HistoryOrder& a, const HistoryOrder& b) { return compareText(a.createdAt, b.createdAt) > 0; });
  return all;
}

Task<CustomerHistory> loadTillHistory(Host& host, std::int64_t customerId) {
  const Settings settings = co_await loadSettings(host);
  DatabaseHandle db = co_await getDb(host);
  CustomerHistory history;
  history.orders = co_await listTillOrders(db, customerId, settings.get("ticket_prefix"));
  co_return history;
}

Task<CustomerHistory> addWebHistory(Host& host, std::vector<HistoryOrder> orders, std::int64_t customerId) {
  CustomerHistory history;
  if (customerId < 0) {
    history.orders = std::move(orders);
    co_return history;
  }
  // Empty means the request failed; an empty list means it succeeded and found nothing. `orders`
  // is moved from after the request has ended, so it is still whole on the failure path.
  std::optional<std::vector<HistoryOrder>> web;
  try {
    web = co_await fetchWebOrders(host, customerId);
  } catch (const std::exception& e) {
    history.webError = e.what();
  } catch (...) {
    history.webError = "Error";
  }
  history.orders = web ? mergeOrderHistory(std::move(orders), std::move(*web)) : std::move(orders);
  co_return history;
}

double sumOrderTotals(const std::vector<HistoryOrder>& orders) {
  double sum = 0;
  for (const HistoryOrder& o : orders) sum += o.total;
  // Rounding once at the end removes the binary error of the additions: 0.1 + 0.2 gives
  // 0.30000000000000004 and comes out as 0.3.
  return roundCents(sum);
}

std::optional<std::int64_t> timeStampMillis(std::string_view text) {
  if (text.size() == 10) return parseIsoUtcMillis(std::string(text) + "T00:00:00Z");
  if (!text.empty() && text.back() == 'Z') return parseIsoUtcMillis(text);
  // No zone: the wall-clock time read as UTC, then placed on the local calendar.
  const std::optional<std::int64_t> wall = parseIsoUtcMillis(std::string(text) + "Z");
  if (!wall) return std::nullopt;
  // Floor keeps the remainder positive before 1970: -500 ms gives second -1 and remainder 500,
  // which the return adds back.
  const std::time_t seconds = static_cast<std::time_t>(std::floor(static_cast<double>(*wall) / 1000));
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return std::nullopt;
  // gmtime_r leaves this flag at 0, meaning standard time; -1 makes mktime work out summer time
  // itself. With 0, 2025-07-01T12:00:00 in Madrid would give 11:00 UTC instead of 10:00.
  tm.tm_isdst = -1;
  const std::time_t local = std::mktime(&tm);
  if (local == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(local) * 1000 + (*wall - static_cast<std::int64_t>(seconds) * 1000);
}

std::string localDateText(std::string_view text) {
  const std::optional<std::int64_t> millis = timeStampMillis(text);
  return millis ? formatDate(*millis) : std::string(text);
}

}  // namespace tolvan::ui::screens
