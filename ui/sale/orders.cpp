/*
 * Turns a confirmed sale into database rows. createOrder completes the record with id, time and
 * payment sums, then hands it to recordSale inside one transaction. There the ticket number is
 * read first, because the order row and the fiscal payload both carry it; payments, lines with
 * their stock, the fiscal record and loyalty follow. The value builders and the SQL texts work in
 * pairs: values are bound by position, so a column added to one must be added at the same place in
 * the other.
 */
#include "ui/sale/orders.h"

#include <algorithm>
#include <cmath>

#include "ui/core/db.h"
#include "ui/core/numbers.h"
#include "ui/customers/ledger.h"
#include "ui/sale/fiscal.h"
#include "ui/sale/payment.h"

namespace tolvan::ui {
namespace {

Json optionalNumber(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The counter as stored; 1 when there is no row or its value is empty, zero or no number.
double readTicketCounter(const Json& rows) {
  if (rows.empty()) return 1;
  const double n = jsToNumber(textOf(rows[0]["value"]));
  // Only zero and non-finite values fall back to 1; a negative or fractional counter is used as it
  // stands.
  if (!std::isfinite(n) || n == 0) return 1;
  return n;
}

// The twelve values follow the placeholders of kInsertOrder. The status and sync status are
// literals in that statement, so createdAt comes straight after the points discount.
Json orderValues(const SaleRecord& r) {
  Json v = Json::array();
  v.push_back(r.id);
  v.push_back(r.ticketNumber);
  v.push_back(r.customerId ? Json(static_cast<double>(*r.customerId)) : Json(nullptr));
  v.push_back(r.subtotal);
  v.push_back(r.taxTotal);
  v.push_back(r.total);
  v.push_back(r.paymentMethod);
  v.push_back(optionalNumber(r.amountTendered));
  v.push_back(optionalNumber(r.changeDue));
  v.push_back(r.pointsSpent);
  v.push_back(r.pointsDiscount);
  v.push_back(r.createdAt);
  return v;
}

Json counterValues(double next) {
  Json v = Json::array();
  // The counter is stored as text: after ticket 41 the row holds "42".
  v.push_back(jsNumberToString(next));
  return v;
}

Json paymentValues(const std::string& orderId, std::size_t seq, const PaymentPart& p) {
  Json v = Json::array();
  v.push_back(orderId);
  v.push_back(static_cast<double>(seq));
  v.push_back(p.method);
  v.push_back(p.amount);
  v.push_back(optionalNumber(p.tendered));
  v.push_back(optionalNumber(p.changeDue));
  return v;
}

Json lineValues(const std::string& orderId, const OrderLine& l) {
  Json v = Json::array();
  v.push_back(orderId);
  v.push_back(static_cast<double>(l.productId));
  v.push_back(l.name);
  v.push_back(optionalText(l.sku));
  v.push_back(l.qty);
  v.push_back(l.unitPrice);
  v.push_back(l.listPrice);
  v.push_back(l.lineTotal);
  v.push_back(optionalNumber(l.taxRate));
  return v;
}

constexpr const char* kInsertOrder =
    "INSERT INTO orders (id, ticket_number, customer_id, subtotal, tax_total, total, payment_method, "
    "amount_tendered, change_due, points_spent, points_discount, status, sync_status, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'completed', 'pending', ?)";
// An upsert, so the first sale, which finds no counter row, needs no separate path.
constexpr const char* kWriteCounter =
    "INSERT INTO settings (key, value) VALUES ('ticket_next_number', ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr const char* kInsertPayments =
    "INSERT INTO order_payments (order_id, seq, method, amount, tendered, change_due) VALUES ";
// Must equal both the columns named in kInsertPayments and the values pushed by paymentValues, or
// placeholders and values no longer match up.
constexpr std::size_t kPaymentColumns = 6;
constexpr const char* kInsertLines =
    "INSERT INTO order_items (order_id, product_id, name, sku, qty, unit_price, list_price, line_total, tax_rate) "
    "VALUES ";
// The same rule ties this to kInsertLines and lineValues. A full batch of 100 lines binds 900
// values.
constexpr std::size_t kLineColumns = 9;

// Payments and lines are written many rows to a statement, in their order, so a
// sale costs a few round trips to the database whatever its size. The limit
// keeps a statement's values well within SQLite's bound.
constexpr std::size_t kRowsPerStatement = 100;

struct Statement {
  std::string query;
  Json values = Json::array();
};

// "(?, ?), (?, ?)" for `rows` rows of `columns` values.
std::string placeholderRows(std::size_t columns, std::size_t rows) {
  std::string row = "(";
  for (std::size_t c = 0; c < columns; ++c) row += c == 0 ? "?" : ", ?";
  row += ")";
  std::string text;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) text += ", ";
    text += row;
  }
  return text;
}

// One UPDATE that lowers the stock of the lines' products as one statement per
// line would: each line takes its quantity off its own product's row, in line
// order, so a product sold on two lines is lowered twice, exactly as
// (stock - first) - second; the other lines take off 0, which changes no
// number. Only rows whose stock is counted (not NULL) change. Values: each
// line's product id and quantity, in turn.
Statement lowerStockStatement(const std::vector<OrderLine>& lines, std::size_t first, std::size_t count) {
  // Parameters are numbered because each id appears twice, in its CASE and in the IN list, but is
  // bound once. Two lines give "- (CASE WHEN id = ?1 THEN ?2 ELSE 0 END) - (CASE WHEN id = ?3 THEN
  // ?4 ELSE 0 END)" with "id IN (?1, ?3)". The caller keeps first + count within the lines.
  Statement s;
  std::string minus, ids;
  for (std::size_t i = 0; i < count; ++i) {
    const OrderLine& l = lines[first + i];
    const std::string id = "?" + std::to_string(2 * i + 1), qty = "?" + std::to_string(2 * i + 2);
    minus += " - (CASE WHEN id = " + id + " THEN " + qty + " ELSE 0 END)";
    ids += (i == 0 ? "" : ", ") + id;
    s.values.push_back(static_cast<double>(l.productId));
    s.values.push_back(l.qty);
  }
  s.query = "UPDATE products SET stock_quantity = stock_quantity" + minus + " WHERE id IN (" + ids +
            ") AND stock_quantity IS NOT NULL";
  return s;
}

Task<void> insertPayments(const Sql& tx, const SaleRecord& record) {
  const auto& parts = record.payments;
  for (std::size_t first = 0; first < parts.size(); first += kRowsPerStatement) {
    const std::size_t count = std::min(kRowsPerStatement, parts.size() - first);
    Json values = Json::array();
    for (std::size_t i = first; i < first + count; ++i) {
      // i + 1 makes seq count from 1 through the whole sale, not per batch: a second batch starts
      // at 101.
      for (Json& v : paymentValues(record.id, i + 1, parts[i])) values.push_back(std::move(v));
    }
    std::string query = kInsertPayments + placeholderRows(kPaymentColumns, count);
    co_await tx.execute(std::move(query), std::move(values));
  }
}

// The lines in order, each batch followed by the stock it lowers.
Task<void> insertLines(const Sql& tx, const SaleRecord& record) {
  // 230 lines make batches of 100, 100 and 30, so six statements; a sale with no lines sends none.
  // Each statement is awaited before the next is sent, which keeps the rows in line order.
  const auto& lines = record.lines;
  for (std::size_t first = 0; first < lines.size(); first += kRowsPerStatement) {
    const std::size_t count = std::min(kRowsPerStatement, lines.size() - first);
    Json values = Json::array();
    for (std::size_t i = first; i < first + count; ++i) {
      for (Json& v : lineValues(record.id, lines[i])) values.push_back(std::move(v));
    }
    std::string query = kInsertLines + placeholderRows(kLineColumns, count);
    co_await tx.execute(std::move(query), std::move(values));
    // Covers just the batch inserted above. A product that also appears in a later batch is
    // lowered again from what this statement left.
    Statement stock = lowerStockStatement(lines, first, count);
    co_await tx.execute(std::move(stock.query), std::move(stock.values));
  }
}

// Steps 2 to 8 of a recording, inside its transaction.
Task<void> recordSale(const Sql& tx, SaleRecord& record, TimePoint now) {
  // Read inside the transaction that also writes the next number, so a rollback undoes the number
  // and the order together.
  Json counter = co_await tx.select("SELECT value FROM settings WHERE key = 'ticket_next_number'");
  record.ticketNumber = readTicketCounter(counter);

  Json order = orderValues(record);
  co_await tx.execute(kInsertOrder, std::move(order));
  Json next = counterValues(record.ticketNumber + 1);
  co_await tx.execute(kWriteCounter, std::move(next));

  co_await insertPayments(tx, record);
  co_await insertLines(tx, record);

  // Built only now that ticketNumber is set; an earlier payload would not hold the sale's number.
  Json payload = fiscalOrderPayload(record);
  co_await appendFiscalRecord(tx, "alta", record.id, payload, now);
  const SaleInput& sale = record;
  co_await applyLoyaltyAfterSale(tx, sale, record.id, now);
}

}  // namespace

std::optional<double> sumPaymentField(const std::vector<PaymentPart>& parts, std::string_view field) {
  std::optional<double> sum;
  for (const PaymentPart& p : parts) {
    // Every name other than "tendered" selects the change, so a misspelt field is not reported.
    const std::optional<double>& v = field == "tendered" ? p.tendered : p.changeDue;
    // The sum starts to exist with the first part that has a value. A cash part with 0 change
    // therefore gives 0, while a sale paid by card alone gives none.
    if (v) sum = sum.value_or(0) + *v;
  }
  if (sum) sum = roundCents(*sum);
  return sum;
}

Json fiscalOrderPayload(const SaleRecord& r) {
  Json payments = Json::array();
  for (const PaymentPart& p : r.payments) {
    Json part = Json::object();
    part["method"] = p.method;
    part["amount"] = p.amount;
    // An absent amount stays in the payload as null; the key is not left out.
    part["tendered"] = optionalNumber(p.tendered);
    part["changeDue"] = optionalNumber(p.changeDue);
    payments.push_back(std::move(part));
  }
  Json lines = Json::array();
  for (const OrderLine& l : r.lines) {
    Json line = Json::object();
    line["name"] = l.name;
    line["sku"] = optionalText(l.sku);
    line["qty"] = l.qty;
    line["unitPrice"] = l.unitPrice;
    line["listPrice"] = l.listPrice;
    line["lineTotal"] = l.lineTotal;
    line["taxRate"] = optionalNumber(l.taxRate);
    lines.push_back(std::move(line));
  }
  Json payload = Json::object();
  payload["id"] = r.id;
  payload["ticketNumber"] = r.ticketNumber;
  payload["createdAt"] = r.createdAt;
  payload["subtotal"] = r.subtotal;
  payload["taxTotal"] = r.taxTotal;
  payload["total"] = r.total;
  payload["pointsSpent"] = r.pointsSpent;
  payload["pointsDiscount"] = r.pointsDiscount;
  payload["paymentMethod"] = r.paymentMethod;
  payload["payments"] = std::move(payments);
  payload["lines"] = std::move(lines);
  return payload;
}

Task<SaleRecord> createOrder(Host& host, SaleInput sale, TimePoint now) {
  SaleRecord record;
  // Assigns the input part of the record only. From here on sale is moved from, so the fields
  // below are derived from record.
  static_cast<SaleInput&>(record) = std::move(sale);
  record.id = randomUuid();
  record.createdAt = isoUtc(now);
  record.paymentMethod = joinPaymentMethods(record.payments);
  record.amountTendered = sumPaymentField(record.payments, "tendered");
  record.changeDue = sumPaymentField(record.payments, "changeDue");

  SaleRecord* target = &record;
  // A coroutine lambda reads its captures from the closure object, so body is a named local that
  // outlives the awaited transaction. The record it points to lives in this function's frame for
  // just as long.
  auto body = [target, now](Transaction& tx) -> Task<void> { co_await recordSale(tx, *target, now); };
  co_await inTransaction(host, body);
  // Reached only if the transaction did not throw; by now recordSale has put the ticket number
  // into the record.
  co_return record;
}

}  // namespace tolvan::ui
