// Uploads: what the till made while it worked on its own goes to the store, in
// three steps run in this order by the sync run: orders waiting to be sent,
// customers made at the till, categories made at the till.
//
// Each step reads its list once, sends one record at a time with a pause
// between records, turns a failed record into a fixed Spanish line and goes on.
// A failure is either the store refusing the record (isStoreRefusal: a 4xx
// answer with the store's error, which sending the same record again would
// only repeat) or a failure of the link (no answer, 5xx, time-out, an answer
// that is not the store's). A refusal never holds back the records after it;
// after MAX_CONSECUTIVE_FAILURES failures of the link in a row (a refusal, or
// an upload that goes through, proves the link works and starts the count
// again) the step gives up on the rest of its list (the stop line counts the
// records not tried).
//
// A customer or category made at the till has a negative id until the store
// gives it one; its upload renumbers it locally:
// - a customer in `customers`, `orders` and `loyalty_ledger` in one
//   transaction, after which `hooks.customerRenumbered` is told;
// - a category by one statement writing the store's answer into its row.
// When that local write fails after the store accepted the record, the record
// counts as failed (the store then holds it, and a later run sends it again).
// A till customer is sent at most once per run (UploadRun remembers what the
// store answered): a customer the store refuses (say, one without an e-mail)
// stays at the till with the store's reason on the customers' line, and its
// orders go up as guest orders whose `billing` carries its name and phone. A
// customer the store refuses because its e-mail is already there is looked up
// by that e-mail and takes the store's id.
//
// An order is 'synced' for good once the store accepted it. Before it is sent,
// the time of the attempt is written into its `synced_at`: while the order is
// not 'synced', a `synced_at` means that an attempt may have reached the store.
// A refusal clears it (the store wrote nothing); a failure of the link keeps
// it, and the next attempt first looks for the order among the store's orders
// created from two days before that time on (ORDER_LOOKUP_MARGIN_HOURS, for
// clocks and time zones that differ), by the `_pos_local_id` meta each order
// carries, and adopts the store's id when it finds it. Only an order that a
// complete read proves absent is sent again.
//
// A failure to read the settings or a step's list, and in the customer step a
// failure to read a customer's row, is not caught and ends the step.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/core/db.h"
#include "ui/core/host.h"
#include "ui/core/woo_client.h"
#include "ui/sync/sync_types.h"

namespace tolvan::ui {

// Milliseconds waited before each record of a step but the first.
inline constexpr int UPLOAD_PAUSE_MS = 250;
// Failures in a row after which a step stops.
inline constexpr int MAX_CONSECUTIVE_FAILURES = 5;

// How far before an uncertain attempt the store's orders are searched for it.
inline constexpr int ORDER_LOOKUP_MARGIN_HOURS = 48;

// The name of the fee line that carries a points discount.
inline constexpr const char* POINTS_DISCOUNT_FEE_NAME = "Descuento por puntos";

struct PushOrdersResult {
  std::int64_t ordersPushed = 0;
  std::vector<std::string> errors;
};

struct PushCustomersResult {
  std::int64_t customersPushed = 0;
  std::vector<std::string> errors;
};

struct PushCategoriesResult {
  std::int64_t categoriesPushed = 0;
  std::vector<std::string> errors;
};

// What one run learnt about the till customers it sent, so that none is sent
// twice in a run: by till id, the store's id, or the refusal or failure.
struct UploadRun {
  struct Customer {
    std::int64_t storeId = 0;       // above 0 once the store took it
    bool refused = false;           // the store refused it
    std::exception_ptr failure;     // the refusal or failure, when not taken
  };
  std::map<std::int64_t, Customer> customers;
};

// One `order_items` row as the upload reads it.
struct OrderItem {
  std::int64_t product_id = 0;  // negative for a custom line
  double qty = 0;
  std::string name;
  double unit_price = 0;
  std::optional<double> list_price;  // none for lines recorded before list prices were kept
  double line_total = 0;
  std::optional<double> tax_rate;

  friend bool operator==(const OrderItem&, const OrderItem&) = default;
};

struct MetaEntry {
  std::string key;
  std::string value;

  friend bool operator==(const MetaEntry&, const MetaEntry&) = default;
};

// An order's payment members of the store's order body, and its payment meta.
struct PaymentFields {
  struct Fields {
    std::string payment_method;
    std::string payment_method_title;

    friend bool operator==(const Fields&, const Fields&) = default;
  };
  Fields fields;
  std::vector<MetaEntry> meta;

  friend bool operator==(const PaymentFields&, const PaymentFields&) = default;
};

// Orders 'pending' or 'error', oldest first, each POSTed as "orders". Line of a
// failed order: "Pedido " + the first 8 characters of its id + ": " + message;
// stop line: "Sincronización detenida tras 5 fallos seguidos. Quedan N pedidos
// pendientes."
// `run` is shared with the customer step of the same run (none: this call's own).
//
// The body makes the store total and tax the order as the till charged it: lines
// at their amounts before tax (the store adds the tax of the product's class);
// custom lines and the points discount as fee lines before tax, taxable in the
// store's class of the till's rate (the discount one fee line per rate, spread
// as the checkout spread it); the store's rate table is read once per step when
// a fee needs a class. A fee at no rate, or at a rate the store has no class
// for, goes untaxed with the amount paid. An accepted order whose `total` in the
// store's answer is more than a cent off the till's stays 'synced' and adds the
// line "Pedido " + id8 + ": la tienda lo ha registrado con un total de S y la
// caja cobró T."
Task<PushOrdersResult> pushOrders(Host& host, const WooClient& client, SyncHooks hooks = {},
                                  std::chrono::milliseconds pause = std::chrono::milliseconds(UPLOAD_PAUSE_MS),
                                  UploadRun* run = nullptr);

// Customers with a negative id, oldest first, each created in the store unless
// the order step of the same run already sent it. Line of a failed customer:
// "Cliente " + its label + ": la tienda no lo ha aceptado. " + the reason (the
// store's message for a refusal, else the failure's text); stop line: "Envío
// de clientes detenido tras 5 fallos seguidos. Quedan N sin enviar."
Task<PushCustomersResult> pushCustomers(Host& host, const WooClient& client, SyncHooks hooks = {},
                                        std::chrono::milliseconds pause = std::chrono::milliseconds(UPLOAD_PAUSE_MS),
                                        UploadRun* run = nullptr);

// Categories with a negative id, oldest first, each POSTed as
// "products/categories". Line of a failed category: "Categoría " + its name +
// ": " + message; stop line: "Envío de categorías detenido tras 5 fallos
// seguidos. Quedan N sin enviar."
Task<PushCategoriesResult> pushCategories(Host& host, const WooClient& client,
                                          std::chrono::milliseconds pause = std::chrono::milliseconds(UPLOAD_PAUSE_MS));

// The store id of an order's customer: 0 for none (a guest order); a positive
// id as it is; a customer made at the till is created in the store and
// renumbered, giving the store's id. Never throws for the store or the
// renumbering (0 then: the order goes as a guest order); a failure to read the
// customer's row passes on. With `run`, a customer already sent in the run is
// not sent again.
Task<std::int64_t> ensureStoreCustomer(Host& host, const WooClient& client, std::optional<std::int64_t> customerId,
                                       SyncHooks hooks = {}, UploadRun* run = nullptr);

// The `line_items` entry of a catalogue item: a variation goes as its parent
// with `variation_id`; every item carries `subtotal` (at its list price) and
// `total` (what it was sold for) as texts, net of tax, so that the store neither
// prices it anew nor rounds it otherwise. A quantity that is not whole (0.25 kg)
// goes as quantity 1 with the line's money, the real quantity and unit price in
// the line's meta data ("_pos_qty", "_pos_unit_price").
Task<Json> orderLineItem(const Sql& sql, OrderItem item, bool pricesIncludeTax);

// A custom line's amount with tax: the amount itself when prices include tax or
// there is no positive rate; else the amount plus its tax.
double customLineGross(double amount, std::optional<double> rate, bool pricesIncludeTax);

// The payment members of an `orders` row (its `id` and `payment_method` are
// read): one part goes by its method; two or more go as "pos", titled
// "cash 10.00 + card 5.50", with the parts in the "_pos_payments" meta entry.
Task<PaymentFields> orderPaymentFields(const Sql& sql, Json order);

}  // namespace tolvan::ui
