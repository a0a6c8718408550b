// The fake store's loyalty extension: rules, balances and their log.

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

// Answers the loyalty routes from in-memory rules, balances and logs, and gives tests direct
// setters and readers for the same state. A request goes through loyalty(), which branches on the
// path and, for a points change, adjusts the balance and then files the change through addLog. The
// test-side methods take the lock before touching the shared state, while the Impl methods take
// none and rely on their caller to hold it. Seeding a balance and seeding a log entry are
// independent, so a test that needs them to agree must set both.
std::int64_t FakeStore::Impl::addLog(std::int64_t customerId, LoyaltyLogEntry e) {
  LogRec r;
  r.created = dateOrNow(e.dateCreatedGmt, "dateCreatedGmt");
  // Id 0 asks for the counter's number; an explicit id pushes the counter past itself. With the
  // counter at 5, id 9 moves it to 10 and id 3 leaves it at 5.
  if (e.id == 0) e.id = nextLogId;
  nextLogId = std::max(nextLogId, e.id + 1);
  e.dateCreatedGmt = formatDate(r.created);
  const std::int64_t id = e.id;
  r.e = std::move(e);
  auto& list = logs[customerId];
  // Oldest first; entries of the same second keep the order they came in.
  const auto at = std::upper_bound(list.begin(), list.end(), r.created,
                                   [](std::int64_t t, const LogRec& x) { return t < x.created; });
  list.insert(at, std::move(r));
  return id;
}

Json FakeStore::Impl::loyaltyRulesJson() const {
  // Whole values go out as JSON integers, so 2.0 becomes 2 while 0.5 stays a fraction; the size
  // limit keeps the cast within the range of int64.
  auto number = [](double x) {
    return isIntegral(x) && std::fabs(x) < 1e15 ? Json(static_cast<std::int64_t>(x)) : Json(x);
  };
  Json j = Json::object();
  j["earn_ratio"] = number(rules.earnRatio);
  j["redeem_ratio"] = number(rules.redeemRatio);
  j["expire_enabled"] = rules.expireEnabled;
  j["expire_days"] = number(rules.expireDays);
  return j;
}

Json FakeStore::Impl::logJson(const LogRec& r) const {
  Json j = Json::object();
  j["id"] = r.e.id;
  j["points"] = r.e.points;
  j["type"] = r.e.type;
  j["description"] = r.e.description;
  j["date_created"] = local(r.created);
  return j;
}

// --- Loyalty extension -----------------------------------------------------------------

TestResponse FakeStore::Impl::loyalty(const TestRequest& req, const ReceivedRequest& rec, const std::string& route) {
  const auto s = splitRoute(route);
  Json body = nullptr;
  // The body is read before the route is looked at, so a bad one fails whatever the path.
  if (req.method != "GET")
    if (auto err = readBody(req, body)) return *err;

  if (s[0] == "settings") {
    if (req.method == "GET") return jsonAnswer(200, loyaltyRulesJson());
    // Types are checked before the first assignment, so a refused update leaves the rules as they
    // were. Members left out keep their value.
    if (auto err = checkTypes(body, {{"earn_ratio", Type::Number},
                                     {"redeem_ratio", Type::Number},
                                     {"expire_enabled", Type::String},
                                     {"expire_days", Type::Number}}))
      return *err;
    if (const Json* v = given(body, "earn_ratio")) rules.earnRatio = numberOf(*v);
    if (const Json* v = given(body, "redeem_ratio")) rules.redeemRatio = numberOf(*v);
    if (const Json* v = given(body, "expire_enabled")) rules.expireEnabled = v->get<std::string>();
    if (const Json* v = given(body, "expire_days")) rules.expireDays = numberOf(*v);
    return jsonAnswer(200, loyaltyRulesJson());
  }
  if (s.size() == 2) {  // customers/points
    Paging pg;
    if (auto err = readPaging(rec.query, pg, 100, 0)) return *err;
    std::vector<std::int64_t> ids;
    // The list follows the balances, not the customers: a customer without a balance is missing,
    // and a balance seeded for an unknown id still counts.
    for (const auto& [id, points] : balances) ids.push_back(id);
    Json list = Json::array();
    for (const std::int64_t id : pageOf(ids, pg)) {
      Json e = Json::object();
      e["id"] = id;
      e["points"] = balances.at(id);
      list.push_back(std::move(e));
    }
    Json answer = Json::object();
    answer["customers"] = std::move(list);
    // Counts pages over the whole id list, not just the ids on this page.
    if (loyaltyTotalPages) answer["total_pages"] = pagesOf(ids.size(), pg);
    return jsonAnswer(200, answer);
  }
  const std::int64_t customerId = idAt(s, 1);
  if (!customers.count(customerId)) return errorAnswer(404, "pirelloyalty_invalid_customer", "Invalid customer.");
  if (s.size() == 4) {  // customers/<id>/points/log
    Json entries = Json::array();
    // Stored oldest first and walked backwards, so the newest entry leads; a customer without a
    // log gets an empty array.
    if (const auto it = logs.find(customerId); it != logs.end())
      for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) entries.push_back(logJson(*e));
    Json answer = Json::object();
    answer["entries"] = std::move(entries);
    return jsonAnswer(200, answer);
  }
  // POST customers/<id>/points
  const Json* amount = given(body, "amount");
  // Tested ahead of the types so that an absent amount gets its own error.
  if (!amount) return missingParam("amount");
  if (auto err = checkTypes(body, {{"amount", Type::Integer}, {"description", Type::String}})) return *err;
  LoyaltyLogEntry e;
  e.points = integerOf(*amount);
  e.type = "adjusted";
  if (const Json* d = given(body, "description")) e.description = d->get<std::string>();
  // Added without a floor: 20 and an amount of -30 give -10, and a customer with no balance starts
  // from 0. This must come before the entry is moved away below.
  balances[customerId] += e.points;
  addLog(customerId, std::move(e));
  Json answer = Json::object();
  answer["id"] = customerId;
  answer["points"] = balances[customerId];
  return jsonAnswer(200, answer);
}

void FakeStore::setLoyaltyPresent(bool present) {
  std::lock_guard lock(impl_->mu);
  impl_->loyaltyPresent = present;
}

void FakeStore::setLoyaltyRules(LoyaltyRules rules) {
  std::lock_guard lock(impl_->mu);
  impl_->rules = std::move(rules);
}

// Replaces the balance outright, with no log entry and no check that the customer exists.
void FakeStore::setLoyaltyBalance(std::int64_t customerId, std::int64_t points) {
  std::lock_guard lock(impl_->mu);
  impl_->balances[customerId] = points;
}

std::int64_t FakeStore::addLoyaltyLogEntry(std::int64_t customerId, LoyaltyLogEntry entry) {
  std::lock_guard lock(impl_->mu);
  return impl_->addLog(customerId, std::move(entry));
}

void FakeStore::setLoyaltySendsTotalPages(bool sends) {
  std::lock_guard lock(impl_->mu);
  impl_->loyaltyTotalPages = sends;
}

LoyaltyRules FakeStore::loyaltyRules() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rules;
}

// An empty result means no balance is recorded, which is not the same as a balance of 0.
std::optional<std::int64_t> FakeStore::loyaltyBalance(std::int64_t customerId) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->balances.find(customerId);
  if (it == impl_->balances.end()) return std::nullopt;
  return it->second;
}

std::vector<LoyaltyLogEntry> FakeStore::loyaltyLog(std::int64_t customerId) const {
  std::lock_guard lock(impl_->mu);
  std::vector<LoyaltyLogEntry> out;
  if (const auto it = impl_->logs.find(customerId); it != impl_->logs.end())
    for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) out.push_back(e->e);
  return out;
}

// Reads loyaltyLog, a different member from logs, which holds the customers' point entries.
std::vector<LoyaltyCall> FakeStore::loyaltyCalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->loyaltyLog;
}

}  // namespace tolvan::testing
