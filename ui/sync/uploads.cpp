#include "ui/sync/uploads.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>

#include "ui/core/clock.h"
#include "ui/core/json_text.h"
#include "ui/core/numbers.h"
#include "ui/core/settings.h"
#include "ui/core/tax.h"
#include "ui/customers/customers.h"
#include "ui/customers/points.h"
#include "ui/sale/line_prices.h"
#include "ui/screens/sale/receipt.h"
#include "ui/sync/tax_resolution.h"

namespace tolvan::ui {
namespace {

constexpr double kLargestWhole = 9007199254740992.0;  // 2^53

const Json kNull;

const Json& column(const Json& row, const char* name) {
  if (!row.is_object()) return kNull;
  auto it = row.find(name);
  return it == row.end() ? kNull : *it;
}

// A stored number; anything else (NULL, text, a value that is not finite) is none.
std::optional<double> finiteNumber(const Json& value) {
  const std::optional<double> d = numberOf(value);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// A whole-number id, or none.
std::optional<std::int64_t> idOf(const Json& value) {
  const std::optional<double> d = finiteNumber(value);
  if (!d || *d != std::trunc(*d) || std::fabs(*d) > kLargestWhole) return std::nullopt;
  return static_cast<std::int64_t>(*d);
}

// The positive whole-number `id` of a store answer, or none.
std::optional<std::int64_t> storeIdOf(const Json& answer) {
  const std::optional<std::int64_t> id = idOf(column(answer, "id"));
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

std::string messageOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Error";
  }
}

Task<void> pauseFor(std::chrono::milliseconds pause) {
  if (pause.count() <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(pause);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The shared loop's bookkeeping: whether to stop before record `index`. Only
// failures of the link count; a refusal is an answer, so the link works.
struct StepRun {
  std::size_t total = 0;
  int linkFailuresInRow = 0;

  bool mustStop() const { return linkFailuresInRow >= MAX_CONSECUTIVE_FAILURES; }
  void succeeded() { linkFailuresInRow = 0; }
  void failed(const std::exception_ptr& failure) {
    if (isStoreRefusal(failure)) {
      linkFailuresInRow = 0;
    } else {
      ++linkFailuresInRow;
    }
  }
  std::string left(std::size_t index) const { return std::to_string(total - index); }
};

const std::string kMax = std::to_string(MAX_CONSECUTIVE_FAILURES);

// The amount with exactly two decimals, from its exact binary value, an exact
// half rounded away from zero (as the web platform's toFixed(2)).
std::string toFixed2(double x) {
  if (!std::isfinite(x) || std::fabs(x) >= 1e21) return jsNumberToString(x);
  const bool negative = x < 0;
  // Every double has an exact decimal expansion of at most 1074 fraction digits.
  static thread_local char buf[1400];
  std::snprintf(buf, sizeof buf, "%.1100f", std::fabs(x));
  std::string text(buf);
  const std::size_t dot = text.find('.');
  std::string digits = text.substr(0, dot) + text.substr(dot + 1, 2);
  if (text[dot + 3] >= '5') {
    int i = static_cast<int>(digits.size()) - 1;
    while (i >= 0 && digits[i] == '9') digits[i--] = '0';
    if (i >= 0) {
      ++digits[i];
    } else {
      digits.insert(digits.begin(), '1');
    }
  }
  std::string out = digits.substr(0, digits.size() - 2) + "." + digits.substr(digits.size() - 2);
  return negative ? "-" + out : out;
}

OrderItem orderItemOf(const Json& row) {
  OrderItem item;
  item.product_id = idOf(column(row, "product_id")).value_or(0);
  item.qty = finiteNumber(column(row, "qty")).value_or(0);
  item.name = textOf(column(row, "name"));
  item.unit_price = finiteNumber(column(row, "unit_price")).value_or(0);
  item.list_price = finiteNumber(column(row, "list_price"));
  item.line_total = finiteNumber(column(row, "line_total")).value_or(0);
  item.tax_rate = finiteNumber(column(row, "tax_rate"));
  return item;
}

Json nullableText(const Json& value) { return value.is_string() ? value : Json(); }

Json customerBody(const Json& row) {
  Json body = Json::object();
  body["first_name"] = nullableText(column(row, "first_name"));
  body["last_name"] = nullableText(column(row, "last_name"));
  const std::string email = textOf(column(row, "email"));
  if (!email.empty()) body["email"] = email;
  Json billing = Json::object();
  billing["phone"] = nullableText(column(row, "phone"));
  body["billing"] = std::move(billing);
  return body;
}

// The till customer takes the store's id everywhere. When the till already
// holds that store customer (pulled earlier: the till customer turned out to
// be the same person, found by e-mail), the till's row goes and its orders and
// ledger rows move to the store's.
Task<void> renumberCustomer(const Sql& tx, std::int64_t oldId, std::int64_t newId) {
  {
    Json values = Json::array();
    values.push_back(newId);
    values.push_back(oldId);
    values.push_back(newId);
    co_await tx.execute(
        "UPDATE customers SET id = ? WHERE id = ? AND NOT EXISTS (SELECT 1 FROM customers WHERE id = ?)",
        std::move(values));
  }
  {
    Json values = Json::array();
    values.push_back(oldId);
    co_await tx.execute("DELETE FROM customers WHERE id = ?", std::move(values));
  }
  static const char* statements[] = {"UPDATE orders SET customer_id = ? WHERE customer_id = ?",
                                     "UPDATE loyalty_ledger SET customer_id = ? WHERE customer_id = ?"};
  for (const char* statement : statements) {
    Json values = Json::array();
    values.push_back(newId);
    values.push_back(oldId);
    co_await tx.execute(statement, std::move(values));
  }
}

constexpr const char* kEmailExists = "registration-error-email-exists";

bool sameEmail(std::string a, std::string b) {
  auto lower = [](std::string& s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  lower(a);
  lower(b);
  return a == b;
}

// The store's customer with this e-mail (every role), or none.
Task<std::optional<std::int64_t>> storeCustomerByEmail(const WooClient& client, const std::string& email) {
  Query query;
  query.emplace_back("email", email);
  query.emplace_back("role", std::string("all"));
  Json found = co_await client.get("customers", std::move(query));
  if (found.is_array()) {
    for (const Json& c : found) {
      if (sameEmail(textOf(column(c, "email")), email)) co_return storeIdOf(c);
    }
  }
  co_return std::nullopt;
}

// Creates a till customer in the store and renumbers it; the outcome, never a throw.
Task<UploadRun::Customer> sendTillCustomer(const WooClient& client, const DatabaseHandle& db, std::int64_t oldId,
                                           const Json& row, const SyncHooks& hooks) {
  UploadRun::Customer outcome;
  std::int64_t newId = 0;
  try {
    Json body = customerBody(row);
    std::optional<std::int64_t> storeId;
    std::exception_ptr refused;
    try {
      Json answer = co_await client.post("customers", std::move(body));
      storeId = storeIdOf(answer);
      if (!storeId) throw std::runtime_error("POST customers: the store's answer has no customer id");
    } catch (const StoreError& e) {
      if (e.code() != kEmailExists) throw;
      refused = std::current_exception();
    }
    if (refused) {
      // Already there: an earlier attempt whose answer was lost, or the same
      // person registered at the store. Either way it is that customer.
      storeId = co_await storeCustomerByEmail(client, textOf(column(row, "email")));
      if (!storeId) std::rethrow_exception(refused);
    }
    newId = *storeId;
    std::function<Task<void>(Transaction&)> renumber = [oldId, newId](Transaction& tx) -> Task<void> {
      co_await renumberCustomer(tx, oldId, newId);
    };
    co_await db.transaction(std::move(renumber));
  } catch (...) {
    outcome.failure = std::current_exception();
    outcome.refused = isStoreRefusal(outcome.failure);
    co_return outcome;
  }
  outcome.storeId = newId;
  if (hooks.customerRenumbered) {
    try {
      hooks.customerRenumbered(oldId, newId);
    } catch (...) {
      // The renumbering is committed; a listener's failure does not undo it.
    }
  }
  co_return outcome;
}

// The outcome for the order's or the step's till customer: what the run
// already knows, else a first attempt. None when there is no such row.
Task<std::optional<UploadRun::Customer>> tillCustomerOutcome(const WooClient& client, const DatabaseHandle& db,
                                                            std::int64_t oldId, const SyncHooks& hooks,
                                                            UploadRun& run) {
  if (auto known = run.customers.find(oldId); known != run.customers.end()) co_return known->second;
  Json values = Json::array();
  values.push_back(oldId);
  Json rows = co_await db.select("SELECT * FROM customers WHERE id = ?", std::move(values));
  if (!rows.is_array() || rows.empty()) co_return std::nullopt;
  UploadRun::Customer outcome = co_await sendTillCustomer(client, db, oldId, rows[0], hooks);
  run.customers[oldId] = outcome;
  co_return outcome;
}

// The `billing` of a guest order whose till customer the store did not take:
// its name and phone, so that the sale is not anonymous at the store.
Task<Json> guestBilling(const DatabaseHandle& db, std::int64_t customerId) {
  Json values = Json::array();
  values.push_back(customerId);
  Json rows = co_await db.select("SELECT first_name, last_name, phone FROM customers WHERE id = ?", std::move(values));
  if (!rows.is_array() || rows.empty()) co_return Json();
  Json billing = Json::object();
  billing["first_name"] = textOf(column(rows[0], "first_name"));
  billing["last_name"] = textOf(column(rows[0], "last_name"));
  billing["phone"] = textOf(column(rows[0], "phone"));
  co_return billing;
}

// The store's orders created from a point in time on, by the `_pos_local_id`
// they carry; read once, when an order first needs it.
class StoreOrderIndex {
 public:
  StoreOrderIndex(const WooClient& client, std::string since) : client_(&client), since_(std::move(since)) {}

  // The store's id of the order with this till id, or none when a complete
  // read proves it absent. Throws when the store's orders cannot be read.
  Task<std::optional<std::int64_t>> find(const std::string& localId) {
    if (failure_) std::rethrow_exception(failure_);
    if (!read_) {
      try {
        co_await read();
        read_ = true;
      } catch (...) {
        failure_ = std::current_exception();
        throw;
      }
    }
    auto it = ids_.find(localId);
    if (it == ids_.end()) co_return std::nullopt;
    co_return it->second;
  }

 private:
  Task<void> read() {
    Query query;
    query.emplace_back("after", since_);
    query.emplace_back("orderby", std::string("date"));
    query.emplace_back("order", std::string("asc"));
    std::map<std::string, std::int64_t>* ids = &ids_;
    co_await client_->forEachPage("orders", std::move(query), [ids](const Json& page) -> Task<void> {
      for (const Json& order : page) {
        const std::optional<std::int64_t> storeId = storeIdOf(order);
        const Json& meta = column(order, "meta_data");
        if (!storeId || !meta.is_array()) continue;
        for (const Json& entry : meta) {
          const Json& value = column(entry, "value");
          if (textOf(column(entry, "key")) != "_pos_local_id" || !value.is_string()) continue;
          // Orders sent twice before this lookup existed: the first one counts.
          auto [it, added] = ids->emplace(value.get<std::string>(), *storeId);
          if (!added && *storeId < it->second) it->second = *storeId;
        }
      }
      co_return;
    });
  }

  const WooClient* client_;
  std::string since_;
  bool read_ = false;
  std::exception_ptr failure_;
  std::map<std::string, std::int64_t> ids_;
};

// Where the lookup of the list's uncertain orders starts: the earliest attempt
// that may have reached the store, less the margin; none when no order needs it.
std::optional<std::string> lookupStart(const Json& orders) {
  std::optional<std::int64_t> earliest;
  for (const Json& order : orders) {
    const Json& at = column(order, "synced_at");
    if (!at.is_string()) continue;
    // An attempt time that does not read counts as long ago: the lookup reads more.
    const std::int64_t millis = screens::parseIsoUtcMillis(at.get<std::string>()).value_or(0);
    if (!earliest || millis < *earliest) earliest = millis;
  }
  if (!earliest) return std::nullopt;
  const std::int64_t margin = std::int64_t{ORDER_LOOKUP_MARGIN_HOURS} * 3600 * 1000;
  const std::int64_t start = std::max<std::int64_t>(0, *earliest - margin);
  return isoUtc(TimePoint(std::chrono::milliseconds(start)));
}

// The store's tax class for each rate the till uses, read from the store's rate
// table once per order step, and only when a fee line needs one: the store taxes
// a fee by the class it names, while the till keeps only rates.
class TaxClasses {
 public:
  TaxClasses(const WooClient& client, bool storeTaxes) : client_(client), storeTaxes_(storeTaxes) {}

  // The class ("" for the standard one) of a positive rate, or none when the
  // store has taxes off or no class at that rate.
  Task<std::optional<std::string>> classOf(double rate) {
    if (!storeTaxes_ || !(rate > 0)) co_return std::nullopt;
    if (!rates_) rates_ = co_await fetchTaxRates(client_);
    std::optional<std::string> found;
    for (const auto& [name, classRate] : *rates_) {
      if (classRate != rate) continue;
      if (name == "standard") co_return std::string();
      if (!found) found = name;
    }
    co_return found;
  }

 private:
  const WooClient& client_;
  bool storeTaxes_;
  std::optional<std::map<std::string, double>> rates_;
};

// A fee line that the store taxes as the till did: the amount before tax,
// taxable in the class of the till's rate. At no rate, or at a rate the store
// has no class for, the fee goes untaxed with the amount the customer paid.
Task<Json> feeLine(std::string name, double amount, std::optional<double> rate, bool pricesIncludeTax,
                   TaxClasses& classes) {
  Json fee = Json::object();
  fee["name"] = std::move(name);
  const std::optional<std::string> taxClass = co_await classes.classOf(rate.value_or(0));
  if (taxClass) {
    fee["total"] = jsNumberToString(netOf(amount, *rate, pricesIncludeTax));
    fee["tax_status"] = "taxable";
    fee["tax_class"] = *taxClass;
  } else {
    fee["total"] = jsNumberToString(customLineGross(amount, rate, pricesIncludeTax));
    fee["tax_status"] = "none";
  }
  co_return fee;
}

// The store's order body for one order row; reads its items, customer and payments.
Task<Json> orderBody(const WooClient& client, const DatabaseHandle& db, const Json& order, bool pricesIncludeTax,
                     bool storeLoyalty, double fallbackRate, TaxClasses& classes, const SyncHooks& hooks,
                     UploadRun& run) {
  const std::string orderId = textOf(column(order, "id"));

  Json idValues = Json::array();
  idValues.push_back(orderId);
  Json itemValues = idValues;
  Json itemRows = co_await db.select(
      "SELECT product_id, qty, name, unit_price, list_price, line_total, tax_rate FROM order_items "
      "WHERE order_id = ? ORDER BY id",
      std::move(itemValues));

  // The customer as the order's row holds it now: an earlier order of this step
  // may have renumbered it.
  Json current = co_await db.select("SELECT customer_id FROM orders WHERE id = ?", std::move(idValues));
  std::optional<std::int64_t> customerId;
  if (current.is_array() && !current.empty()) customerId = idOf(column(current[0], "customer_id"));
  std::int64_t storeCustomer = customerId && *customerId > 0 ? *customerId : 0;
  Json billing;
  if (customerId && *customerId < 0) {
    const std::optional<UploadRun::Customer> outcome =
        co_await tillCustomerOutcome(client, db, *customerId, hooks, run);
    // The link failed on the customer: the order waits with it, rather than
    // going up as a guest order of a customer that may yet be created.
    if (outcome && outcome->failure && !outcome->refused) std::rethrow_exception(outcome->failure);
    if (outcome && outcome->storeId > 0) {
      storeCustomer = outcome->storeId;
    } else if (outcome) {
      billing = co_await guestBilling(db, *customerId);
    }
  }

  Json lineItems = Json::array();
  Json feeLines = Json::array();
  std::vector<AmountLine> amounts;
  if (itemRows.is_array()) {
    for (const Json& row : itemRows) {
      OrderItem item = orderItemOf(row);
      amounts.push_back({item.line_total, item.tax_rate});
      if (isCustomLine(item.product_id)) {
        std::string name = item.name;
        if (item.qty > 1) name += " x" + jsNumberToString(item.qty);
        feeLines.push_back(co_await feeLine(std::move(name), item.line_total, item.tax_rate, pricesIncludeTax, classes));
      } else {
        Json entry = co_await orderLineItem(db, std::move(item), pricesIncludeTax);
        lineItems.push_back(std::move(entry));
      }
    }
  }

  PaymentFields payment = co_await orderPaymentFields(db, order);

  const double pointsSpent = finiteNumber(column(order, "points_spent")).value_or(0);
  const double pointsDiscount = finiteNumber(column(order, "points_discount")).value_or(0);
  Json meta = Json::array();
  Json localId = Json::object();
  localId["key"] = "_pos_local_id";
  localId["value"] = orderId;
  meta.push_back(std::move(localId));
  for (const MetaEntry& entry : payment.meta) {
    Json m = Json::object();
    m["key"] = entry.key;
    m["value"] = entry.value;
    meta.push_back(std::move(m));
  }
  if (pointsSpent > 0) {
    // The discount is spread over the sale's rates as the checkout spread it, one
    // fee line per rate, so that the store takes the discount's tax off as well.
    const std::size_t itemCount = amounts.size();
    const std::vector<AmountLine> spread = spreadPointsDiscount(std::move(amounts), pointsDiscount, fallbackRate);
    for (std::size_t k = itemCount; k < spread.size(); ++k)
      feeLines.push_back(co_await feeLine(POINTS_DISCOUNT_FEE_NAME, spread[k].lineTotal, spread[k].taxRate,
                                          pricesIncludeTax, classes));
    if (storeLoyalty) {
      Json m = Json::object();
      m["key"] = "_pirelloyalty_points_spent";
      m["value"] = jsNumberToString(pointsSpent);
      meta.push_back(std::move(m));
    }
  }

  Json body = Json::object();
  body["status"] = "completed";
  body["set_paid"] = true;
  body["customer_id"] = storeCustomer;
  if (billing.is_object()) body["billing"] = std::move(billing);
  body["payment_method"] = payment.fields.payment_method;
  body["payment_method_title"] = payment.fields.payment_method_title;
  body["line_items"] = std::move(lineItems);
  body["fee_lines"] = std::move(feeLines);
  body["meta_data"] = std::move(meta);
  co_return body;
}

Task<void> markSynced(const DatabaseHandle& db, const std::string& orderId, std::int64_t storeId) {
  Json values = Json::array();
  values.push_back(storeId);
  values.push_back(nowIsoUtc());
  values.push_back(orderId);
  co_await db.execute(
      "UPDATE orders SET woo_order_id = ?, sync_status = 'synced', sync_error = NULL, synced_at = ? WHERE id = ?",
      std::move(values));
}

// What the order step needs besides the client and the database.
struct OrderStep {
  bool pricesIncludeTax = true;
  bool storeLoyalty = false;
  double fallbackRate = 0;
  TaxClasses& classes;
  UploadRun& run;
  StoreOrderIndex* index = nullptr;  // the store's recent orders, when an attempt may have reached it
};

// The line of an order the store holds with another total than the till
// charged (more than a cent apart), or none.
std::optional<std::string> totalMismatch(const Json& order, const Json& answer) {
  const std::optional<double> charged = finiteNumber(column(order, "total"));
  // The store sends its amounts as texts.
  const Json& answered = column(answer, "total");
  const std::optional<double> stored =
      answered.is_string() ? finiteNumber(Json(jsToNumber(answered.get<std::string>()))) : finiteNumber(answered);
  if (!charged || !stored || std::fabs(roundMoney(*stored - *charged)) <= 0.01) return std::nullopt;
  return "Pedido " + textOf(column(order, "id")).substr(0, 8) + ": la tienda lo ha registrado con un total de " +
         toFixed2(*stored) + " y la caja cobró " + toFixed2(*charged) + ".";
}

// Sends one order and marks it 'synced'; throws for any failure of the attempt.
// An order whose earlier attempt may have reached the store is first looked
// for there. Gives the line of a total the store made differently, or none.
Task<std::optional<std::string>> sendOrder(const WooClient& client, const DatabaseHandle& db, const Json& order,
                                           OrderStep& step, const SyncHooks& hooks) {
  const std::string orderId = textOf(column(order, "id"));
  if (step.index != nullptr && column(order, "synced_at").is_string()) {
    const std::optional<std::int64_t> found = co_await step.index->find(orderId);
    if (found) {
      co_await markSynced(db, orderId, *found);
      co_return std::nullopt;
    }
  }
  Json body = co_await orderBody(client, db, order, step.pricesIncludeTax, step.storeLoyalty, step.fallbackRate,
                                 step.classes, hooks, step.run);
  {
    // From here on the store may hold the order whatever becomes of the answer.
    Json values = Json::array();
    values.push_back(nowIsoUtc());
    values.push_back(orderId);
    co_await db.execute("UPDATE orders SET synced_at = ? WHERE id = ?", std::move(values));
  }
  Json answer = co_await client.post("orders", std::move(body));
  const std::optional<std::int64_t> storeId = storeIdOf(answer);
  if (!storeId) throw std::runtime_error("POST orders: the store's answer has no order id");
  co_await markSynced(db, orderId, *storeId);
  co_return totalMismatch(order, answer);
}

// Sends one category and writes the store's answer into its row.
Task<void> sendCategory(const WooClient& client, const DatabaseHandle& db, const Json& row) {
  const std::optional<std::int64_t> localId = idOf(column(row, "id"));
  const std::string name = textOf(column(row, "name"));
  const std::string slug = textOf(column(row, "slug"));
  const std::string description = textOf(column(row, "description"));
  Json body = Json::object();
  body["name"] = name;
  if (!slug.empty()) body["slug"] = slug;
  body["description"] = description;
  Json answer = co_await client.post("products/categories", std::move(body));
  const std::optional<std::int64_t> storeId = storeIdOf(answer);
  if (!storeId) throw std::runtime_error("POST products/categories: the store's answer has no category id");
  auto answered = [&](const char* key, const std::string& local) {
    const Json& v = column(answer, key);
    return v.is_string() ? v.get<std::string>() : local;
  };
  Json values = Json::array();
  values.push_back(*storeId);
  values.push_back(answered("name", name));
  values.push_back(answered("slug", slug));
  values.push_back(answered("description", description));
  values.push_back(localId.value_or(0));
  // One statement: the row is renumbered and rewritten all at once.
  co_await db.execute("UPDATE categories SET id = ?, name = ?, slug = ?, description = ? WHERE id = ?",
                      std::move(values));
}

}  // namespace

double customLineGross(double amount, std::optional<double> rate, bool pricesIncludeTax) {
  if (pricesIncludeTax || !rate || *rate == 0) return amount;
  return amount + taxOf(amount, *rate, false);
}

Task<Json> orderLineItem(const Sql& sql, OrderItem item, bool pricesIncludeTax) {
  Json values = Json::array();
  values.push_back(item.product_id);
  Json rows = co_await sql.select("SELECT type, parent_id FROM products WHERE id = ?", std::move(values));
  std::optional<std::int64_t> parent;
  if (rows.is_array() && !rows.empty() && textOf(column(rows[0], "type")) == "variation") {
    parent = idOf(column(rows[0], "parent_id"));
    if (parent && *parent == 0) parent.reset();
  }
  Json entry = Json::object();
  if (parent) {
    entry["product_id"] = *parent;
    entry["variation_id"] = item.product_id;
  } else {
    entry["product_id"] = item.product_id;
  }
  // The store takes whole quantities only: a line sold by weight or measure goes
  // as one unit carrying the line's money, its real quantity and unit price in
  // the line's meta data.
  const bool whole = item.qty == std::trunc(item.qty) && std::fabs(item.qty) <= kLargestWhole;
  if (whole) {
    entry["quantity"] = static_cast<std::int64_t>(item.qty);
  } else {
    entry["quantity"] = 1;
  }
  // Every line carries the money it was sold for, before tax, so that the store
  // neither prices it anew nor taxes it differently.
  const double listPrice = item.list_price.value_or(item.unit_price);
  const double rate = item.tax_rate.value_or(0);
  entry["subtotal"] = jsNumberToString(netOf(listPrice * item.qty, rate, pricesIncludeTax));
  entry["total"] = jsNumberToString(netOf(item.line_total, rate, pricesIncludeTax));
  if (!whole) {
    Json meta = Json::array();
    for (const auto& [key, value] : {std::pair<const char*, double>{"_pos_qty", item.qty},
                                     std::pair<const char*, double>{"_pos_unit_price", item.unit_price}}) {
      Json m = Json::object();
      m["key"] = key;
      m["value"] = jsNumberToString(value);
      meta.push_back(std::move(m));
    }
    entry["meta_data"] = std::move(meta);
  }
  co_return entry;
}

Task<PaymentFields> orderPaymentFields(const Sql& sql, Json order) {
  Json values = Json::array();
  values.push_back(textOf(column(order, "id")));
  Json rows = co_await sql.select("SELECT method, amount FROM order_payments WHERE order_id = ? ORDER BY seq",
                                  std::move(values));
  PaymentFields result;
  if (!rows.is_array() || rows.size() < 2) {
    const std::string method = textOf(column(order, "payment_method"));
    result.fields.payment_method = method.empty() ? "pos" : method;
    result.fields.payment_method_title = method.empty() ? "POS" : method;
    co_return result;
  }
  std::string title;
  Json parts = Json::array();
  for (const Json& row : rows) {
    const std::string method = textOf(column(row, "method"));
    const double amount = finiteNumber(column(row, "amount")).value_or(0);
    if (!title.empty()) title += " + ";
    title += method + " " + toFixed2(amount);
    Json part = Json::object();
    part["method"] = method;
    part["amount"] = amount;
    parts.push_back(std::move(part));
  }
  result.fields.payment_method = "pos";
  result.fields.payment_method_title = std::move(title);
  result.meta.push_back({"_pos_payments", toJsonText(parts)});
  co_return result;
}

Task<std::int64_t> ensureStoreCustomer(Host& host, const WooClient& client, std::optional<std::int64_t> customerId,
                                       SyncHooks hooks, UploadRun* run) {
  if (!customerId || *customerId == 0) co_return 0;
  if (*customerId > 0) co_return *customerId;
  UploadRun own;
  DatabaseHandle db = co_await getDb(host);
  const std::optional<UploadRun::Customer> outcome =
      co_await tillCustomerOutcome(client, db, *customerId, hooks, run != nullptr ? *run : own);
  co_return outcome ? outcome->storeId : 0;
}

Task<PushOrdersResult> pushOrders(Host& host, const WooClient& client, SyncHooks hooks,
                                  std::chrono::milliseconds pause, UploadRun* run) {
  const Settings settings = co_await loadSettings(host);
  UploadRun own;
  TaxClasses classes(client, settings.get("tax_source") == "store");
  OrderStep orderStep{settings.get("tax_prices_include") != "0", settings.get("loyalty_source") == "store",
                      fallbackTaxRate(settings), classes, run != nullptr ? *run : own};

  DatabaseHandle db = co_await getDb(host);
  Json orders =
      co_await db.select("SELECT * FROM orders WHERE sync_status IN ('pending', 'error') ORDER BY created_at");
  PushOrdersResult result;
  if (!orders.is_array()) co_return result;
  std::optional<StoreOrderIndex> index;
  if (std::optional<std::string> since = lookupStart(orders)) index.emplace(client, std::move(*since));
  orderStep.index = index ? &*index : nullptr;

  StepRun step{orders.size()};
  for (std::size_t i = 0; i < orders.size(); ++i) {
    if (step.mustStop()) {
      result.errors.push_back("Sincronización detenida tras " + kMax + " fallos seguidos. Quedan " + step.left(i) +
                              " pedidos pendientes.");
      break;
    }
    if (i > 0) co_await pauseFor(pause);
    const Json& order = orders[i];
    std::exception_ptr failure;
    std::optional<std::string> mismatch;
    try {
      mismatch = co_await sendOrder(client, db, order, orderStep, hooks);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      if (mismatch) result.errors.push_back(std::move(*mismatch));
      ++result.ordersPushed;
      step.succeeded();
      continue;
    }
    step.failed(failure);
    const std::string orderId = textOf(column(order, "id"));
    const std::string message = messageOf(failure);
    result.errors.push_back("Pedido " + orderId.substr(0, 8) + ": " + message);
    Json values = Json::array();
    values.push_back(message);
    values.push_back(orderId);
    // A refusal proves the store wrote nothing: no lookup before the next attempt.
    co_await db.execute(isStoreRefusal(failure)
                            ? "UPDATE orders SET sync_status = 'error', sync_error = ?, synced_at = NULL WHERE id = ?"
                            : "UPDATE orders SET sync_status = 'error', sync_error = ? WHERE id = ?",
                        std::move(values));
  }
  co_return result;
}

Task<PushCustomersResult> pushCustomers(Host& host, const WooClient& client, SyncHooks hooks,
                                        std::chrono::milliseconds pause, UploadRun* run) {
  UploadRun own;
  UploadRun& shared = run != nullptr ? *run : own;
  DatabaseHandle db = co_await getDb(host);
  Json customers =
      co_await db.select("SELECT id, first_name, last_name, email, phone FROM customers WHERE id < 0 ORDER BY id DESC");
  PushCustomersResult result;
  if (!customers.is_array()) co_return result;

  StepRun step{customers.size()};
  for (std::size_t i = 0; i < customers.size(); ++i) {
    if (step.mustStop()) {
      result.errors.push_back("Envío de clientes detenido tras " + kMax + " fallos seguidos. Quedan " + step.left(i) +
                              " sin enviar.");
      break;
    }
    const Json& row = customers[i];
    const std::optional<std::int64_t> id = idOf(column(row, "id"));
    if (!id) continue;
    const bool known = shared.customers.contains(*id);
    if (i > 0 && !known) co_await pauseFor(pause);
    const std::optional<UploadRun::Customer> outcome = co_await tillCustomerOutcome(client, db, *id, hooks, shared);
    if (!outcome) continue;  // gone since the list was read
    if (outcome->storeId > 0) {
      // Created by the order step of this run: counted there.
      if (!known) ++result.customersPushed;
      step.succeeded();
      continue;
    }
    const std::exception_ptr failure =
        outcome->failure ? outcome->failure
                         : std::make_exception_ptr(std::runtime_error("POST customers: no customer id"));
    step.failed(failure);
    CustomerRow customer;
    customer.id = *id;
    customer.first_name = textOf(column(row, "first_name"));
    customer.last_name = textOf(column(row, "last_name"));
    customer.email = textOf(column(row, "email"));
    customer.phone = textOf(column(row, "phone"));
    result.errors.push_back("Cliente " + customerLabel(customer) + ": la tienda no lo ha aceptado. " +
                            failureReason(failure));
  }
  co_return result;
}

Task<PushCategoriesResult> pushCategories(Host& host, const WooClient& client, std::chrono::milliseconds pause) {
  DatabaseHandle db = co_await getDb(host);
  Json categories = co_await db.select(
      "SELECT id, name, COALESCE(slug, '') AS slug, COALESCE(description, '') AS description FROM categories "
      "WHERE id < 0 ORDER BY id DESC");
  PushCategoriesResult result;
  if (!categories.is_array()) co_return result;

  StepRun step{categories.size()};
  for (std::size_t i = 0; i < categories.size(); ++i) {
    if (step.mustStop()) {
      result.errors.push_back("Envío de categorías detenido tras " + kMax + " fallos seguidos. Quedan " + step.left(i) +
                              " sin enviar.");
      break;
    }
    if (i > 0) co_await pauseFor(pause);
    const Json& row = categories[i];
    std::exception_ptr failure;
    try {
      co_await sendCategory(client, db, row);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      ++result.categoriesPushed;
      step.succeeded();
      continue;
    }
    step.failed(failure);
    result.errors.push_back("Categoría " + textOf(column(row, "name")) + ": " + messageOf(failure));
  }
  co_return result;
}

}  // namespace tolvan::ui
