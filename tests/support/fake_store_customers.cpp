// The fake store's customers.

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

// Keeps the customer records of an in-memory store and answers the list and create requests for
// them. A customer enters either through the public FakeStore::addCustomer or through
// createCustomer, which first checks a request body; both end in Impl::addCustomer, which settles
// dates, id and username before storing. Reads go the other way, from the stored record through
// customerJson and addressJson. The public FakeStore methods take the mutex themselves, while the
// Impl methods here do not lock.
std::string FakeStore::Impl::uniqueUsername(std::string base) const {
  auto taken = [&](const std::string& u) { return usernames.count(u) > 0; };
  if (base.empty()) base = "customer";
  if (!taken(base)) return base;
  for (int n = 1;; ++n)
    if (!taken(base + std::to_string(n))) return base + std::to_string(n);
}

// Both dates are parsed before an id is taken or a username registered. The date strings are then
// rewritten from the parsed values, so stored text and the values used for filtering and sorting
// agree.
std::int64_t FakeStore::Impl::addCustomer(StoreCustomer c) {
  CustomerRec r;
  r.created = dateOrNow(c.dateCreatedGmt, "dateCreatedGmt");
  if (!c.dateModifiedGmt.empty()) r.modified = requireDate(c.dateModifiedGmt, "dateModifiedGmt");
  c.id = takeId(customers, nextUserId, c.id);
  if (c.username.empty()) c.username = uniqueUsername(c.email.substr(0, c.email.find('@')));
  c.dateCreatedGmt = formatDate(r.created);
  c.dateModifiedGmt = r.modified ? formatDate(*r.modified) : "";
  usernames.insert(c.username);
  // The id is copied out first because c is moved from on the next line.
  const std::int64_t id = c.id;
  r.c = std::move(c);
  customers.emplace(id, std::move(r));
  return id;
}

// Billing passes withEmail as true and shipping as false, so an email stored on a shipping address
// never shows up in customerJson's output.
Json FakeStore::Impl::addressJson(const StoreAddress& a, bool withEmail) {
  Json j = Json::object();
  j["first_name"] = a.firstName;
  j["last_name"] = a.lastName;
  j["company"] = a.company;
  j["address_1"] = a.address1;
  j["address_2"] = a.address2;
  j["city"] = a.city;
  j["state"] = a.state;
  j["postcode"] = a.postcode;
  j["country"] = a.country;
  if (withEmail) j["email"] = a.email;
  j["phone"] = a.phone;
  return j;
}

Json FakeStore::Impl::customerJson(const CustomerRec& r) const {
  const StoreCustomer& c = r.c;
  Json j = Json::object();
  j["id"] = c.id;
  putDates(j, r.created, r.modified);
  j["email"] = c.email;
  j["first_name"] = c.firstName;
  j["last_name"] = c.lastName;
  j["role"] = c.role;
  j["username"] = c.username;
  j["billing"] = addressJson(c.billing, true);
  j["shipping"] = addressJson(c.shipping, false);
  j["is_paying_customer"] = false;
  j["avatar_url"] = "";
  j["meta_data"] = Json::array();
  return j;
}

// --- Customers ----------------------------------------------------------------------

TestResponse FakeStore::Impl::listCustomers(const Query& q) const {
  Paging pg;
  if (auto err = readPaging(q, pg, 10, 100)) return *err;
  std::optional<std::int64_t> after;
  bool gmt = false;
  if (auto err = readModifiedAfter(q, after, gmt)) return *err;
  std::string orderby = "id", order = "asc";
  if (auto err = readEnum(q, "orderby", {"id", "include", "name", "registered_date"}, orderby)) return *err;
  if (auto err = readEnum(q, "order", {"asc", "desc"}, order)) return *err;
  // With no role parameter only the role "customer" is listed; "all" switches the filter off.
  const std::string role = lastParam(q, "role").value_or("customer");
  const auto email = lastParam(q, "email");
  const std::int64_t offset = offsetFor(gmt);
  std::vector<std::int64_t> ids;
  for (const auto& [id, r] : customers) {
    if (role != "all" && r.c.role != role) continue;
    if (email && !equalsIgnoreCase(r.c.email, *email)) continue;
    // A customer with no modified date drops out as soon as this filter is given. The comparison
    // is strict, so one modified exactly at the limit is left out too.
    if (after && !(r.modified && *r.modified + offset > *after)) continue;
    ids.push_back(id);
  }
  // Names compare case-sensitively, so "Zoe" sorts before "adam" in ascending order. For "id" and
  // "include" the comparator calls every pair equal, which leaves their order to sortIds.
  sortIds(ids, order, [&](std::int64_t a, std::int64_t b) {
    const CustomerRec &ca = customers.at(a), &cb = customers.at(b);
    if (orderby == "name") return ca.c.firstName + " " + ca.c.lastName < cb.c.firstName + " " + cb.c.lastName;
    if (orderby == "registered_date") return ca.created < cb.created;
    return false;
  });
  return pageAnswer(ids, pg, [&](std::int64_t cid) { return customerJson(customers.at(cid)); });
}

namespace {

bool plausibleEmail(const std::string& e) {
  const std::size_t at = e.find('@');
  if (at == std::string::npos || at == 0 || e.find('@', at + 1) != std::string::npos) return false;
  const std::size_t dot = e.find('.', at + 2);
  return dot != std::string::npos && dot + 1 < e.size() && e.find(' ') == std::string::npos;
}

void applyAddress(StoreAddress& a, const Json& j) {
  auto set = [&](const char* name, std::string& field) {
    // A field that given doesn't find keeps its current value.
    if (const Json* v = given(j, name)) field = textOf(*v);
  };
  set("first_name", a.firstName);
  set("last_name", a.lastName);
  set("company", a.company);
  set("address_1", a.address1);
  set("address_2", a.address2);
  set("city", a.city);
  set("state", a.state);
  set("postcode", a.postcode);
  set("country", a.country);
  set("email", a.email);
  set("phone", a.phone);
}

}  // namespace

TestResponse FakeStore::Impl::createCustomer(const TestRequest& req, const std::string& route) {
  Json body;
  if (auto err = readBody(req, body)) return *err;
  if (!given(body, "email")) return missingParam("email");
  // Types are checked before the get<std::string>() calls below, which would throw on a value of
  // another type.
  if (auto err = checkTypes(body, {{"email", Type::String},
                                   {"first_name", Type::String},
                                   {"last_name", Type::String},
                                   {"username", Type::String},
                                   {"billing", Type::Object},
                                   {"shipping", Type::Object}}))
    return *err;
  if (const Json* b = given(body, "billing"))
    if (auto err = checkTypes(*b, {{"phone", Type::String}, {"email", Type::String}}, "billing", "billing"))
      return *err;
  const std::string email = body["email"].get<std::string>();
  if (!plausibleEmail(email)) return invalidParam("email", "Invalid email address.");
  for (const auto& [id, r] : customers)
    if (equalsIgnoreCase(r.c.email, email))
      return errorAnswer(400, "registration-error-email-exists",
                         "An account is already registered with your email address. <a href=\"#\" "
                         "class=\"showlogin\">Please log in.</a>");
  StoreCustomer c;
  c.email = email;
  if (const Json* v = given(body, "first_name")) c.firstName = v->get<std::string>();
  if (const Json* v = given(body, "last_name")) c.lastName = v->get<std::string>();
  if (const Json* v = given(body, "username")) c.username = v->get<std::string>();
  if (const Json* v = given(body, "billing")) applyAddress(c.billing, *v);
  if (const Json* v = given(body, "shipping")) applyAddress(c.shipping, *v);
  // One stamp serves both dates, so a new customer has a modified date from the start and can pass
  // the modified-after filter in listCustomers.
  const std::string stamp = formatDate(now());
  c.dateCreatedGmt = stamp;
  c.dateModifiedGmt = stamp;
  const std::int64_t id = addCustomer(std::move(c));
  // Logged only after the customer is stored, since the entry needs the new id; requests rejected
  // above return before reaching this.
  recordWrite(req.method, route, id, body);
  return jsonAnswer(201, customerJson(customers.at(id)));
}

std::int64_t FakeStore::addCustomer(StoreCustomer customer) {
  std::lock_guard lock(impl_->mu);
  return impl_->addCustomer(std::move(customer));
}

// Returns copies made under the lock, so the caller can keep them while the store changes.
std::vector<StoreCustomer> FakeStore::customers() const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoreCustomer> out;
  for (const auto& [id, r] : impl_->customers) out.push_back(r.c);
  return out;
}

// Picks from the write log, not from the stored customers, so those added directly through
// addCustomer, which logs nothing itself, are not reported.
std::vector<StoreWrite> FakeStore::createdCustomers() const {
  std::lock_guard lock(impl_->mu);
  return writesWhere(impl_->writeLog,
                     [](const StoreWrite& w) { return w.method == "POST" && w.route == "customers"; });
}

}  // namespace tolvan::testing
