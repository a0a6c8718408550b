// The fake store's orders.

#include "tests/support/fake_store.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

#include "tests/support/fake_store_internal.h"

namespace tolvan::testing {

// Stores orders, lists them with filters and sorting, and creates them from request bodies,
// working out line prices, taxes and totals on the way. Both the REST path and the test-side
// addOrder end in Impl::addOrder, which settles the id, number and dates, but just createOrder
// computes amounts and records a write. Tax flows from the settings and the rate table through
// classRate and itemTax into a running sum that is rounded at the end. The Impl methods take no
// lock, so their caller must hold it, as the public methods here do.
std::int64_t FakeStore::Impl::addOrder(StoreOrder o) {
  OrderRec r;
  r.created = dateOrNow(o.dateCreatedGmt, "dateCreatedGmt");
  // A new order counts as last modified when it was created, so both date sorts place it alike
  // until something changes it.
  r.modified = r.created;
  o.id = takePostId(o.id);
  // Falls back to the id, so the id has to be settled first.
  if (o.number.empty()) o.number = std::to_string(o.id);
  o.dateCreatedGmt = formatDate(r.created);
  // Copied out because the order is moved into the record before the id is used as the key.
  const std::int64_t id = o.id;
  r.o = std::move(o);
  orders.emplace(id, std::move(r));
  return id;
}

// Builds the reply from the stored order: the amounts are passed on as they were saved, not
// recomputed, and the dates come from the record's times rather than from the order's text.
Json FakeStore::Impl::orderJson(const OrderRec& r) const {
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
  j["discount_total"] = o.discountTotal;
  j["total"] = o.total;
  j["total_tax"] = o.totalTax;
  j["customer_id"] = o.customerId;
  j["payment_method"] = o.paymentMethod;
  j["payment_method_title"] = o.paymentMethodTitle;
  j["line_items"] = o.lineItems;
  j["fee_lines"] = o.feeLines;
  j["shipping_lines"] = o.shippingLines;
  j["meta_data"] = metaJson(o.metaData, o.id);
  return j;
}

// --- Taxes on an order -------------------------------------------------------------

namespace {

// An amount rounded to cents, halves away from zero, as the store rounds.
double cents(double x) { return std::round(x * 100) / 100; }

}  // namespace

// The rate the store taxes an item of `taxClass` at ("" and "standard" are the
// standard class): the first rate of the class in the store's order of its table,
// 0 while taxes are off or the class has no rate.
double FakeStore::Impl::classRate(const std::string& taxClass) const {
  const auto on = settings.find({"general", "woocommerce_calc_taxes"});
  if (on == settings.end() || on->second != "yes") return 0;
  // An empty class and "standard" are made equal on both sides of the comparison, here for the
  // item and in the loop for the rate.
  const std::string wanted = taxClass.empty() ? "standard" : taxClass;
  const StoreTaxRate* first = nullptr;
  // The strict comparison keeps the rate met first when two share the lowest order: with orders 2,
  // 1, 1 the second one wins.
  for (const auto& [id, t] : taxRates)
    if ((t.taxClass.empty() ? "standard" : t.taxClass) == wanted && (!first || t.order < first->order)) first = &t;
  return first ? priceNumber(first->rate) : 0;
}

// A setting that is absent matches no value, so callers fall back to the behaviour they have for
// "not set".
bool FakeStore::Impl::settingIs(const std::string& group, const std::string& id, const std::string& value) const {
  const auto s = settings.find({group, id});
  return s != settings.end() && s->second == value;
}

// The store's tax on one item: unrounded when it rounds at the order's subtotal,
// else to cents item by item (its default).
double FakeStore::Impl::itemTax(double amount, double rate) const {
  // At 22 percent an item of 0.99 carries 0.2178 tax. Three such items give 0.66 when each is
  // rounded to 0.22, but 0.65 when the raw sum of 0.6534 is rounded once at the end.
  const double tax = amount * rate / 100;
  return settingIs("tax", "woocommerce_tax_round_at_subtotal", "yes") ? tax : cents(tax);
}

// --- Orders -------------------------------------------------------------------------

TestResponse FakeStore::Impl::listOrders(const Query& q) const {
  Paging pg;
  if (auto err = readPaging(q, pg, 10, 100)) return *err;
  std::string orderby = "date", order = "desc";
  if (auto err = readEnum(q, "orderby", {"date", "id", "include", "title", "slug", "modified"}, orderby))
    return *err;
  if (auto err = readEnum(q, "order", {"asc", "desc"}, order)) return *err;
  // Kept optional so that customer=0, which selects orders without a customer, differs from no
  // filter at all.
  std::optional<std::int64_t> customer;
  if (const auto c = lastParam(q, "customer")) {
    if (!hasType(Json(*c), Type::Integer)) return invalidParam("customer", "customer is not of type integer.");
    customer = integerOf(Json(*c));
  }
  // `after` and `before` bound the creation date strictly, in the site's local
  // time unless `dates_are_gmt`; the zone designator of the value is dropped.
  bool gmt = false;
  if (auto err = readBoolean(q, "dates_are_gmt", gmt)) return *err;
  std::optional<std::int64_t> after, before;
  // Both bounds go through the same parsing; the pair carries a pointer so that the result lands
  // in the right variable. A value that cannot be parsed is refused rather than ignored.
  for (auto [name, bound] : {std::pair{"after", &after}, std::pair{"before", &before}}) {
    if (const auto v = lastParam(q, name)) {
      *bound = parseWallClock(*v);
      if (!*bound) return invalidParam(name, "Invalid date.");
    }
  }
  // Creation times are shifted by this before they meet the bounds. With an offset of 3600, an
  // order created at 1000 compares as 4600, so an `after` of 4600 drops it and 4599 keeps it.
  const std::int64_t offset = offsetFor(gmt);
  std::vector<std::int64_t> ids;
  for (const auto& [id, r] : orders) {
    if (customer && r.o.customerId != *customer) continue;
    if (after && r.created + offset <= *after) continue;
    if (before && r.created + offset >= *before) continue;
    ids.push_back(id);
  }
  // Sorting by title works like sorting by date. For id, include and slug the comparison calls all
  // pairs equal and leaves their order to sortIds.
  sortIds(ids, order, [&](std::int64_t a, std::int64_t b) {
    const OrderRec &oa = orders.at(a), &ob = orders.at(b);
    if (orderby == "date" || orderby == "title") return oa.created < ob.created;
    if (orderby == "modified") return oa.modified < ob.modified;
    return false;
  });
  return pageAnswer(ids, pg, [&](std::int64_t oid) { return orderJson(orders.at(oid)); });
}

// Checks the body, prices the lines, fees and shipping, then stores the order and answers with it.
// An error return comes before addOrder and recordWrite, so a refused request leaves no order and
// no recorded write, though item ids already handed out stay used.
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
                                   {"shipping_lines", Type::Array},
                                   {"meta_data", Type::Array}}))
    return *err;

  StoreOrder o;
  o.status = "pending";
  if (const Json* v = given(body, "status")) o.status = v->get<std::string>();
  if (const Json* v = given(body, "customer_id")) o.customerId = integerOf(*v);
  // Customer 0 stands for an order without an account and skips the lookup.
  if (o.customerId != 0 && !customers.count(o.customerId))
    return errorAnswer(400, "woocommerce_rest_invalid_customer_id", "Customer ID is invalid.");
  if (const Json* v = given(body, "payment_method")) o.paymentMethod = v->get<std::string>();
  if (const Json* v = given(body, "payment_method_title")) o.paymentMethodTitle = v->get<std::string>();
  // Payment moves just a pending order on; a status such as "completed" sent along with set_paid
  // is kept.
  if (o.status == "pending" && given(body, "set_paid") && truthy(body["set_paid"])) o.status = "processing";

  const bool pricesIncludeTax = settingIs("tax", "woocommerce_prices_include_tax", "yes");
  // The sums are kept apart because the discount comes from the items alone, while the total also
  // needs fees, shipping and tax.
  double itemsTotal = 0, itemsSubtotal = 0, feesTotal = 0, shippingTotal = 0, taxTotal = 0;
  if (const Json* items = given(body, "line_items")) {
    for (std::size_t i = 0; i < items->size(); ++i) {
      const Json& item = (*items)[i];
      const std::string prefix = "line_items[" + std::to_string(i) + "]";
      if (!item.is_object()) return invalidParam("line_items", prefix + " is not of type object.");
      if (auto err = checkTypes(item, {{"product_id", Type::Integer},
                                       {"variation_id", Type::Integer},
                                       {"quantity", Type::Integer},
                                       {"subtotal", Type::String},
                                       {"total", Type::String},
                                       {"meta_data", Type::Array}},
                                prefix, "line_items"))
        return *err;
      // Zero and absent are treated alike for both ids, so an explicit 0 does not count as a
      // product reference.
      std::int64_t productId = given(item, "product_id") ? integerOf(item["product_id"]) : 0;
      std::int64_t variationId = given(item, "variation_id") ? integerOf(item["variation_id"]) : 0;
      if (productId == 0 && variationId == 0)
        return errorAnswer(400, "woocommerce_rest_required_product_reference", "Product ID or SKU is required.");
      // A variation may be named by either member.
      if (variationId == 0 && variations.count(productId)) variationId = productId;
      std::string name, price, taxStatus, taxClass;
      if (variationId != 0) {
        const auto v = variations.find(variationId);
        if (v == variations.end()) return errorAnswer(400, "woocommerce_rest_invalid_product_id", "Invalid product ID.");
        // The parent's id replaces whatever product id was sent, so the line names the real
        // parent. The parent must exist in products, as at() throws otherwise.
        productId = v->second.v.parentId;
        const StoreProduct& parent = products.at(productId).p;
        name = parent.name;
        price = activePrice(v->second.v.regularPrice, v->second.v.salePrice);
        taxStatus = v->second.v.taxStatus;
        // A variation can hand the choice of class to its parent with the value "parent"; the line
        // then reports the parent's own class.
        taxClass = v->second.v.taxClass == "parent" ? parent.taxClass : v->second.v.taxClass;
      } else {
        const auto p = products.find(productId);
        if (p == products.end()) return errorAnswer(400, "woocommerce_rest_invalid_product_id", "Invalid product ID.");
        name = p->second.p.name;
        price = activePrice(p->second.p.regularPrice, p->second.p.salePrice);
        taxStatus = p->second.p.taxStatus;
        taxClass = p->second.p.taxClass;
      }
      // An item that is not taxable gets rate 0, which also means that no tax is taken out of a
      // tax-inclusive price below.
      const double rate = taxStatus == "taxable" ? classRate(taxClass) : 0;
      const std::int64_t qty = given(item, "quantity") ? integerOf(item["quantity"]) : 1;
      // Without a total the store prices the line itself, before tax.
      const double atPrice = priceNumber(price) * static_cast<double>(qty);
      // Takes the tax out of prices that include it. Two items at 12.20 with 22 percent make
      // 24.40, and 24.40 / 1.22 leaves 20.00 as the line's net amount.
      const double priced = pricesIncludeTax ? atPrice / (1 + rate / 100) : atPrice;
      // A total sent by the client wins over the computed one and is taken as net of tax, whatever
      // the price setting says.
      const std::string lineTotal = given(item, "total") ? item["total"].get<std::string>() : money(priced);
      // Without its own subtotal a line shows no discount. A subtotal of 10.00 with a total of
      // 8.00 adds 2.00 to the order's discount.
      const std::string lineSubtotal = given(item, "subtotal") ? item["subtotal"].get<std::string>() : lineTotal;
      // Worked out from the line's total as text, so the tax matches the amount the line reports,
      // also when the client set it.
      const double tax = itemTax(priceNumber(lineTotal), rate);
      itemsTotal += priceNumber(lineTotal);
      itemsSubtotal += priceNumber(lineSubtotal);
      taxTotal += tax;
      Json line = Json::object();
      line["id"] = nextItemId;
      line["name"] = name;
      line["product_id"] = productId;
      line["variation_id"] = variationId;
      line["quantity"] = qty;
      line["tax_class"] = taxClass;
      line["subtotal"] = lineSubtotal;
      line["total"] = lineTotal;
      line["total_tax"] = money(tax);
      // The unit price follows the discounted total: 9.00 for a quantity of 2 gives 4.5. The test
      // avoids dividing by a quantity of 0.
      line["price"] = qty != 0 ? priceNumber(lineTotal) / static_cast<double>(qty) : 0.0;
      std::vector<StoreMeta> lineMeta;
      // Line metadata without a string key is skipped silently, whereas the order's own metadata
      // further down is refused when malformed.
      if (const Json* meta = given(item, "meta_data"))
        for (const Json& m : *meta)
          if (m.is_object() && given(m, "key") && m["key"].is_string())
            lineMeta.push_back(StoreMeta{m["key"].get<std::string>(), m.contains("value") ? m["value"] : Json("")});
      line["meta_data"] = metaJson(lineMeta, nextItemId);
      // Raised after the metadata is built, since the line and its metadata call use the same id.
      ++nextItemId;
      o.lineItems.push_back(std::move(line));
    }
  }
  if (const Json* fees = given(body, "fee_lines")) {
    for (std::size_t i = 0; i < fees->size(); ++i) {
      const Json& fee = (*fees)[i];
      const std::string prefix = "fee_lines[" + std::to_string(i) + "]";
      if (!fee.is_object()) return invalidParam("fee_lines", prefix + " is not of type object.");
      if (auto err = checkTypes(fee, {{"name", Type::String},
                                      {"total", Type::String},
                                      {"tax_status", Type::String},
                                      {"tax_class", Type::String}},
                                prefix, "fee_lines"))
        return *err;
      // A fee is taxed unless it says "none"; any other value is refused instead of being read as
      // one of the two.
      const std::string taxStatus = given(fee, "tax_status") ? fee["tax_status"].get<std::string>() : "taxable";
      if (taxStatus != "taxable" && taxStatus != "none")
        return invalidParam("fee_lines", prefix + "[tax_status] is not one of taxable and none.");
      const std::string taxClass = given(fee, "tax_class") ? fee["tax_class"].get<std::string>() : "";
      const std::string feeTotal = given(fee, "total") ? fee["total"].get<std::string>() : "0";
      // An empty class here means the standard one, through classRate. A fee of 5.00 at 22 percent
      // adds 1.10 to the tax sum.
      const double tax = taxStatus == "taxable" ? itemTax(priceNumber(feeTotal), classRate(taxClass)) : 0;
      feesTotal += priceNumber(feeTotal);
      taxTotal += tax;
      Json line = Json::object();
      // Fees and shipping lines draw on the same counter as the items, so ids do not repeat across
      // the three lists.
      line["id"] = nextItemId++;
      line["name"] = given(fee, "name") ? fee["name"] : Json("");
      line["tax_class"] = taxClass;
      line["tax_status"] = taxStatus;
      line["total"] = feeTotal;
      line["total_tax"] = money(tax);
      o.feeLines.push_back(std::move(line));
    }
  }
  if (const Json* shipping = given(body, "shipping_lines")) {
    for (std::size_t i = 0; i < shipping->size(); ++i) {
      const Json& ship = (*shipping)[i];
      const std::string prefix = "shipping_lines[" + std::to_string(i) + "]";
      if (!ship.is_object()) return invalidParam("shipping_lines", prefix + " is not of type object.");
      if (auto err = checkTypes(ship, {{"method_id", Type::String}, {"method_title", Type::String}, {"total", Type::String}},
                                prefix, "shipping_lines"))
        return *err;
      const std::string shipTotal = given(ship, "total") ? ship["total"].get<std::string>() : "0";
      // Shipping has no tax status or class of its own in the request and is taxed at the standard
      // rate.
      const double tax = itemTax(priceNumber(shipTotal), classRate(""));
      shippingTotal += priceNumber(shipTotal);
      taxTotal += tax;
      Json line = Json::object();
      line["id"] = nextItemId++;
      line["method_id"] = given(ship, "method_id") ? ship["method_id"] : Json("");
      line["method_title"] = given(ship, "method_title") ? ship["method_title"] : Json("");
      line["total"] = shipTotal;
      line["total_tax"] = money(tax);
      o.shippingLines.push_back(std::move(line));
    }
  }
  if (const Json* meta = given(body, "meta_data")) {
    for (std::size_t i = 0; i < meta->size(); ++i) {
      const Json& m = (*meta)[i];
      const std::string prefix = "meta_data[" + std::to_string(i) + "]";
      if (!m.is_object()) return invalidParam("meta_data", prefix + " is not of type object.");
      if (auto err = checkTypes(m, {{"key", Type::String}}, prefix, "meta_data")) return *err;
      // A missing key or value becomes an empty string instead of an error, and a value of any
      // JSON type is kept as it is.
      o.metaData.push_back(
          StoreMeta{given(m, "key") ? m["key"].get<std::string>() : "", m.contains("value") ? m["value"] : Json("")});
    }
  }
  // The order's tax is rounded to cents once more, then added to the rest.
  const double orderTax = cents(taxTotal);
  o.totalTax = money(orderTax);
  // For items of 20.00, a fee of 5.00, shipping of 4.00 and tax of 6.38 the total is 35.38. The
  // parts are net, so tax is added once.
  o.total = money(cents(itemsTotal + feesTotal + shippingTotal + orderTax));
  o.discountTotal = money(cents(itemsSubtotal - itemsTotal));
  const std::int64_t id = addOrder(std::move(o));
  // Recorded after the order is stored, because the entry needs the id that addOrder assigned.
  recordWrite(req.method, route, id, body);
  return jsonAnswer(201, orderJson(orders.at(id)));
}

// Saves the order with the totals it brings: nothing is priced or validated as createOrder would,
// and no write is recorded.
std::int64_t FakeStore::addOrder(StoreOrder order) {
  std::lock_guard lock(impl_->mu);
  return impl_->addOrder(std::move(order));
}

// Returns copies, so a test can go on reading them after the lock is released.
std::vector<StoreOrder> FakeStore::orders() const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoreOrder> out;
  for (const auto& [id, r] : impl_->orders) out.push_back(r.o);
  return out;
}

// Reads the write log instead of the orders, so orders seeded through addOrder do not appear here.
std::vector<StoreWrite> FakeStore::postedOrders() const {
  std::lock_guard lock(impl_->mu);
  return writesWhere(impl_->writeLog, [](const StoreWrite& w) { return w.method == "POST" && w.route == "orders"; });
}

}  // namespace tolvan::testing
