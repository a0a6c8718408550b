#include "ui/sale/orders.h"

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
  if (!std::isfinite(n) || n == 0) return 1;
  return n;
}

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

Json stockValues(const OrderLine& l) {
  Json v = Json::array();
  v.push_back(l.qty);
  v.push_back(static_cast<double>(l.productId));
  return v;
}

constexpr const char* kInsertOrder =
    "INSERT INTO orders (id, ticket_number, customer_id, subtotal, tax_total, total, payment_method, "
    "amount_tendered, change_due, points_spent, points_discount, status, sync_status, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'completed', 'pending', ?)";
constexpr const char* kWriteCounter =
    "INSERT INTO settings (key, value) VALUES ('ticket_next_number', ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr const char* kInsertPayment =
    "INSERT INTO order_payments (order_id, seq, method, amount, tendered, change_due) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertLine =
    "INSERT INTO order_items (order_id, product_id, name, sku, qty, unit_price, list_price, line_total, tax_rate) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kLowerStock =
    "UPDATE products SET stock_quantity = stock_quantity - ? WHERE id = ? AND stock_quantity IS NOT NULL";

// Steps 2 to 8 of a recording, inside its transaction.
Task<void> recordSale(const Sql& tx, SaleRecord& record, TimePoint now) {
  Json counter = co_await tx.select("SELECT value FROM settings WHERE key = 'ticket_next_number'");
  record.ticketNumber = readTicketCounter(counter);

  Json order = orderValues(record);
  co_await tx.execute(kInsertOrder, std::move(order));
  Json next = counterValues(record.ticketNumber + 1);
  co_await tx.execute(kWriteCounter, std::move(next));

  for (std::size_t i = 0; i < record.payments.size(); ++i) {
    Json payment = paymentValues(record.id, i + 1, record.payments[i]);
    co_await tx.execute(kInsertPayment, std::move(payment));
  }
  for (const OrderLine& line : record.lines) {
    Json item = lineValues(record.id, line);
    co_await tx.execute(kInsertLine, std::move(item));
    Json stock = stockValues(line);
    co_await tx.execute(kLowerStock, std::move(stock));
  }

  Json payload = fiscalOrderPayload(record);
  co_await appendFiscalRecord(tx, "alta", record.id, payload, now);
  const SaleInput& sale = record;
  co_await applyLoyaltyAfterSale(tx, sale, record.id, now);
}

}  // namespace

std::optional<double> sumPaymentField(const std::vector<PaymentPart>& parts, std::string_view field) {
  std::optional<double> sum;
  for (const PaymentPart& p : parts) {
    const std::optional<double>& v = field == "tendered" ? p.tendered : p.changeDue;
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
  static_cast<SaleInput&>(record) = std::move(sale);
  record.id = randomUuid();
  record.createdAt = isoUtc(now);
  record.paymentMethod = joinPaymentMethods(record.payments);
  record.amountTendered = sumPaymentField(record.payments, "tendered");
  record.changeDue = sumPaymentField(record.payments, "changeDue");

  SaleRecord* target = &record;
  auto body = [target, now](Transaction& tx) -> Task<void> { co_await recordSale(tx, *target, now); };
  co_await inTransaction(host, body);
  co_return record;
}

}  // namespace tolvan::ui
