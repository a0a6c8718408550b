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

std::int64_t FakeStore::Impl::addOrder(StoreOrder o) {
  OrderRec r;
  r.created = dateOrNow(o.dateCreatedGmt, "dateCreatedGmt");
  r.modified = r.created;
  o.id = takePostId(o.id);
  if (o.number.empty()) o.number = std::to_string(o.id);
  o.dateCreatedGmt = formatDate(r.created);
  const std::int64_t id = o.id;
  r.o = std::move(o);
  orders.emplace(id, std::move(r));
  return id;
}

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
  j["discount_total"] = "0.00";
  j["total"] = o.total;
  j["total_tax"] = "0.00";
  j["customer_id"] = o.customerId;
  j["payment_method"] = o.paymentMethod;
  j["payment_method_title"] = o.paymentMethodTitle;
  j["line_items"] = o.lineItems;
  j["fee_lines"] = o.feeLines;
  j["meta_data"] = metaJson(o.metaData, o.id);
  return j;
}

// --- Orders -------------------------------------------------------------------------

TestResponse FakeStore::Impl::listOrders(const Query& q) const {
  Paging pg;
  if (auto err = readPaging(q, pg, 10, 100)) return *err;
  std::string orderby = "date", order = "desc";
  if (auto err = readEnum(q, "orderby", {"date", "id", "include", "title", "slug", "modified"}, orderby))
    return *err;
  if (auto err = readEnum(q, "order", {"asc", "desc"}, order)) return *err;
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
  for (auto [name, bound] : {std::pair{"after", &after}, std::pair{"before", &before}}) {
    if (const auto v = lastParam(q, name)) {
      *bound = parseWallClock(*v);
      if (!*bound) return invalidParam(name, "Invalid date.");
    }
  }
  const std::int64_t offset = offsetFor(gmt);
  std::vector<std::int64_t> ids;
  for (const auto& [id, r] : orders) {
    if (customer && r.o.customerId != *customer) continue;
    if (after && r.created + offset <= *after) continue;
    if (before && r.created + offset >= *before) continue;
    ids.push_back(id);
  }
  sortIds(ids, order, [&](std::int64_t a, std::int64_t b) {
    const OrderRec &oa = orders.at(a), &ob = orders.at(b);
    if (orderby == "date" || orderby == "title") return oa.created < ob.created;
    if (orderby == "modified") return oa.modified < ob.modified;
    return false;
  });
  return pageAnswer(ids, pg, [&](std::int64_t oid) { return orderJson(orders.at(oid)); });
}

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
                                   {"meta_data", Type::Array}}))
    return *err;

  StoreOrder o;
  o.status = "pending";
  if (const Json* v = given(body, "status")) o.status = v->get<std::string>();
  if (const Json* v = given(body, "customer_id")) o.customerId = integerOf(*v);
  if (o.customerId != 0 && !customers.count(o.customerId))
    return errorAnswer(400, "woocommerce_rest_invalid_customer_id", "Customer ID is invalid.");
  if (const Json* v = given(body, "payment_method")) o.paymentMethod = v->get<std::string>();
  if (const Json* v = given(body, "payment_method_title")) o.paymentMethodTitle = v->get<std::string>();
  if (o.status == "pending" && given(body, "set_paid") && truthy(body["set_paid"])) o.status = "processing";

  double total = 0;
  if (const Json* items = given(body, "line_items")) {
    for (std::size_t i = 0; i < items->size(); ++i) {
      const Json& item = (*items)[i];
      const std::string prefix = "line_items[" + std::to_string(i) + "]";
      if (!item.is_object()) return invalidParam("line_items", prefix + " is not of type object.");
      if (auto err = checkTypes(item, {{"product_id", Type::Integer},
                                       {"variation_id", Type::Integer},
                                       {"quantity", Type::Integer},
                                       {"subtotal", Type::String},
                                       {"total", Type::String}},
                                prefix, "line_items"))
        return *err;
      std::int64_t productId = given(item, "product_id") ? integerOf(item["product_id"]) : 0;
      std::int64_t variationId = given(item, "variation_id") ? integerOf(item["variation_id"]) : 0;
      if (productId == 0 && variationId == 0)
        return errorAnswer(400, "woocommerce_rest_required_product_reference", "Product ID or SKU is required.");
      // A variation may be named by either member.
      if (variationId == 0 && variations.count(productId)) variationId = productId;
      std::string name, price;
      if (variationId != 0) {
        const auto v = variations.find(variationId);
        if (v == variations.end()) return errorAnswer(400, "woocommerce_rest_invalid_product_id", "Invalid product ID.");
        productId = v->second.v.parentId;
        name = products.at(productId).p.name;
        price = activePrice(v->second.v.regularPrice, v->second.v.salePrice);
      } else {
        const auto p = products.find(productId);
        if (p == products.end()) return errorAnswer(400, "woocommerce_rest_invalid_product_id", "Invalid product ID.");
        name = p->second.p.name;
        price = activePrice(p->second.p.regularPrice, p->second.p.salePrice);
      }
      const std::int64_t qty = given(item, "quantity") ? integerOf(item["quantity"]) : 1;
      const std::string lineTotal = given(item, "total") ? item["total"].get<std::string>()
                                                         : money(priceNumber(price) * static_cast<double>(qty));
      total += priceNumber(lineTotal);
      Json line = Json::object();
      line["id"] = nextItemId++;
      line["name"] = name;
      line["product_id"] = productId;
      line["variation_id"] = variationId;
      line["quantity"] = qty;
      line["tax_class"] = "";
      line["subtotal"] = given(item, "subtotal") ? item["subtotal"].get<std::string>() : lineTotal;
      line["total"] = lineTotal;
      line["price"] = qty != 0 ? priceNumber(lineTotal) / static_cast<double>(qty) : 0.0;
      o.lineItems.push_back(std::move(line));
    }
  }
  if (const Json* fees = given(body, "fee_lines")) {
    for (std::size_t i = 0; i < fees->size(); ++i) {
      const Json& fee = (*fees)[i];
      const std::string prefix = "fee_lines[" + std::to_string(i) + "]";
      if (!fee.is_object()) return invalidParam("fee_lines", prefix + " is not of type object.");
      if (auto err = checkTypes(fee, {{"name", Type::String}, {"total", Type::String}, {"tax_status", Type::String}},
                                prefix, "fee_lines"))
        return *err;
      Json line = Json::object();
      line["id"] = nextItemId++;
      line["name"] = given(fee, "name") ? fee["name"] : Json("");
      line["tax_class"] = "";
      line["tax_status"] = given(fee, "tax_status") ? fee["tax_status"] : Json("taxable");
      line["total"] = given(fee, "total") ? fee["total"] : Json("0");
      line["total_tax"] = "0.00";
      total += priceNumber(line["total"].get<std::string>());
      o.feeLines.push_back(std::move(line));
    }
  }
  if (const Json* meta = given(body, "meta_data")) {
    for (std::size_t i = 0; i < meta->size(); ++i) {
      const Json& m = (*meta)[i];
      const std::string prefix = "meta_data[" + std::to_string(i) + "]";
      if (!m.is_object()) return invalidParam("meta_data", prefix + " is not of type object.");
      if (auto err = checkTypes(m, {{"key", Type::String}}, prefix, "meta_data")) return *err;
      o.metaData.push_back(
          StoreMeta{given(m, "key") ? m["key"].get<std::string>() : "", m.contains("value") ? m["value"] : Json("")});
    }
  }
  o.total = money(total);
  const std::int64_t id = addOrder(std::move(o));
  recordWrite(req.method, route, id, body);
  return jsonAnswer(201, orderJson(orders.at(id)));
}

std::int64_t FakeStore::addOrder(StoreOrder order) {
  std::lock_guard lock(impl_->mu);
  return impl_->addOrder(std::move(order));
}

std::vector<StoreOrder> FakeStore::orders() const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoreOrder> out;
  for (const auto& [id, r] : impl_->orders) out.push_back(r.o);
  return out;
}

std::vector<StoreWrite> FakeStore::postedOrders() const {
  std::lock_guard lock(impl_->mu);
  return writesWhere(impl_->writeLog, [](const StoreWrite& w) { return w.method == "POST" && w.route == "orders"; });
}

}  // namespace tolvan::testing
