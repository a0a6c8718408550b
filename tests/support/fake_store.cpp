// The fake store's core: requests as received, authentication, routing to the part
// that serves each route, the configuration and what the store received, and the store
// served over TLS.

#include "tests/support/fake_store.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

#include "tests/support/fake_store_internal.h"
#include "tests/support/test_ca.h"

namespace tolvan::testing {

// --- Requests -------------------------------------------------------------------------

namespace {

// Picks the error code by method, as WooCommerce does; whatever is not a write gets the viewing
// error.
TestResponse unauthorized(const std::string& method) {
  if (method == "POST")
    return errorAnswer(401, "woocommerce_rest_cannot_create", "Sorry, you are not allowed to create resources.");
  if (method == "PUT" || method == "PATCH")
    return errorAnswer(401, "woocommerce_rest_cannot_edit", "Sorry, you are not allowed to edit this resource.");
  if (method == "DELETE")
    return errorAnswer(401, "woocommerce_rest_cannot_delete", "Sorry, you are not allowed to delete this resource.");
  return errorAnswer(401, "woocommerce_rest_cannot_view", "Sorry, you cannot list resources.");
}

// WordPress treats these three methods alike as editing, so an update may arrive as any of them.
bool isEdit(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// Decides from method and path shape alone, with the namespace already removed, whether a route
// exists; whether the id exists is left to the handlers. wc() relies on it and does not check
// shapes again, so a route admitted here also needs a branch there. A known path with an
// unsupported method counts as no route.
bool wcRouteExists(const std::string& m, std::string_view route) {
  const auto s = splitRoute(route);
  const bool get = m == "GET";
  switch (s.size()) {
    case 1:
      if (s[0] == "products" || s[0] == "taxes") return get;
      if (s[0] == "customers" || s[0] == "orders") return get || m == "POST";
      return false;
    case 2:
      if (s[0] == "products" && s[1] == "categories") return get || m == "POST";
      // The digit check keeps names and ids apart, so "products/abc" is not a route while
      // "products/12" is.
      if (s[0] == "products" && isDigits(s[1])) return get || isEdit(m);
      if (s[0] == "taxes" && s[1] == "classes") return get;
      if ((s[0] == "taxes" || s[0] == "customers" || s[0] == "orders") && isDigits(s[1])) return get;
      // Any group name is let through here.
      return s[0] == "settings" && get;
    case 3:
      if (s[0] == "products" && s[1] == "categories" && isDigits(s[2])) return get || isEdit(m) || m == "DELETE";
      if (s[0] == "products" && isDigits(s[1]) && s[2] == "variations") return get;
      return s[0] == "settings" && get;
    case 4:
      return s[0] == "products" && isDigits(s[1]) && s[2] == "variations" && isDigits(s[3]) && (get || isEdit(m));
    default:
      return false;
  }
}

bool loyaltyRouteExists(const std::string& m, std::string_view route) {
  const auto s = splitRoute(route);
  if (s.size() == 1 && s[0] == "settings") return m == "GET" || isEdit(m);
  if (s.size() == 2 && s[0] == "customers" && s[1] == "points") return m == "GET";
  // Points are read for customers as a collection but written for one customer, so this longer
  // form takes POST only.
  if (s.size() == 3 && s[0] == "customers" && isDigits(s[1]) && s[2] == "points") return m == "POST";
  if (s.size() == 4 && s[0] == "customers" && isDigits(s[1]) && s[2] == "points" && s[3] == "log")
    return m == "GET";
  return false;
}

}  // namespace

// Holds the lock from recording to answer, so requests are served one at a time and the handlers
// below can use the shared state without locking. The request is recorded before faults and
// credentials are looked at, so refused and faulted ones show up in requests() too.
TestResponse FakeStore::Impl::handle(const TestRequest& req) {
  std::lock_guard lock(mu);
  ReceivedRequest rec;
  rec.method = req.method;
  const std::size_t q = req.target.find('?');
  // The query is cut off before decoding, so an encoded question mark stays part of the path.
  // Without a query, q is npos and substr takes the whole target.
  rec.path = percentDecode(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) rec.query = parseQuery(std::string_view(req.target).substr(q + 1));
  rec.headers = req.headers;
  rec.body = req.body;
  received.push_back(rec);

  // The first rule for this method and path decides.
  const StoreFault* fault = nullptr;
  for (auto& f : faults) {
    if ((!f.fault.method.empty() && f.fault.method != req.method) || !pathMatches(f.fault.path, rec.path)) continue;
    // A rule that is still skipping uses up one skip and ends the search, so the request is served
    // normally even if a later rule matches. With skip 1 and times 2, the first matching request
    // is normal and the next two get the fault.
    if (f.fault.skip > 0) {
      --f.fault.skip;
      break;
    }
    // A spent rule steps aside for later ones. A negative count is never reduced, so such a rule
    // does not run out.
    if (f.fault.times == 0) continue;
    if (f.fault.times > 0) --f.fault.times;
    fault = &f.fault;
    break;
  }
  if (fault && fault->kind == StoreFault::Kind::IgnorePage) return ignoringPage(*fault, req, rec);
  // The request never reaches route() here, so it changes nothing in the store. With apply set,
  // the request is carried out first and the fault works on the real answer, as when a write
  // succeeds but its reply is lost.
  if (fault && !fault->apply) return faultAnswer(*fault, TestResponse{});
  TestResponse answer = route(req, rec);
  return fault ? faultAnswer(*fault, std::move(answer)) : answer;
}

// The order of the checks decides which error a client sees: images, then namespace, then
// credentials that were sent, then whether the route exists, and last whether credentials are
// missing.
TestResponse FakeStore::Impl::route(const TestRequest& req, const ReceivedRequest& rec) {
  std::string path = rec.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  const std::string imagesAt = sitePath + "/images/";
  // Images are served before any credential check. rfind with position 0 is a prefix test.
  if (path.rfind(imagesAt, 0) == 0) return image(req, path.substr(imagesAt.size()));
  const std::string restAt = sitePath + "/wp-json/";
  if (path.rfind(restAt, 0) != 0) return pageNotFound();
  std::string_view r = std::string_view(path).substr(restAt.size());

  std::string_view ns;
  // The character after the namespace must be a slash or the end, so a longer name that merely
  // begins the same way does not match.
  for (const std::string_view known : {kWcNamespace, kLoyaltyNamespace})
    if (r.substr(0, known.size()) == known && (r.size() == known.size() || r[known.size()] == '/')) ns = known;
  // Drops the namespace and its slash; the min covers a request for the bare namespace, where no
  // slash follows.
  if (!ns.empty()) r.remove_prefix(std::min(r.size(), ns.size() + 1));

  if (ns == kLoyaltyNamespace) {
    Json body = nullptr;
    if (lower(header(req, "content-type")).rfind("application/json", 0) == 0 && !req.body.empty())
      body = Json::parse(req.body, nullptr, false);
    // Logged before the credential and route checks, so refused calls are kept as well. A body
    // that is not valid JSON is parsed without throwing and logged as null.
    loyaltyLog.push_back(LoyaltyCall{req.method, std::string(r), rec.query, body.is_discarded() ? Json() : body});
  }

  // Credentials that are sent are checked first, whatever the route.
  const std::string auth = header(req, "authorization");
  // Wrong credentials give 401 even on a route that does not exist; with none sent, the missing
  // route is reported first.
  if (!auth.empty() && !credentialsGood(auth)) return unauthorized(req.method);

  if (ns == kLoyaltyNamespace) {
    // With loyalty switched off, its routes answer just like unknown ones.
    if (!loyaltyPresent || !loyaltyRouteExists(req.method, r)) return noRoute();
    if (auth.empty()) return errorAnswer(401, "rest_forbidden", "Sorry, you are not allowed to do that.");
    return loyalty(req, rec, std::string(r));
  }
  if (ns.empty() || !wcRouteExists(req.method, r)) return noRoute();
  if (auth.empty()) return unauthorized(req.method);
  return wc(req, rec, std::string(r));
}

bool FakeStore::Impl::credentialsGood(const std::string& auth) const {
  // The scheme name is matched without regard to case. The length check also rules out a header
  // too short to hold it.
  if (auth.size() < 6 || !equalsIgnoreCase(auth.substr(0, 6), "basic ")) return false;
  const auto decoded = base64Decode(ui::jsTrim(std::string_view(auth).substr(6)));
  // Compares the whole "key:secret" text without splitting it, so a colon inside the secret does
  // no harm.
  return decoded && *decoded == key + ":" + secret;
}

// Runs only after wcRouteExists has accepted the method and path, which is why segments are
// indexed without checks and the branches can work by elimination. The caller already holds the
// lock.
TestResponse FakeStore::Impl::wc(const TestRequest& req, const ReceivedRequest& rec, const std::string& route) {
  const auto s = splitRoute(route);
  const std::string site = origin(req);
  const std::string& m = req.method;
  const Query& q = rec.query;

  if (s[0] == "products") {
    if (s.size() == 1) return listProducts(q, site);
    // Tested before anything reads the second segment as an id, since "categories" stands in the
    // same place.
    if (s[1] == "categories") {
      if (s.size() == 2) return m == "GET" ? listCategories(q) : createCategory(req, route);
      if (m == "DELETE") return deleteCategory(idAt(s, 2), q, route);
      if (m != "GET") return updateCategory(req, idAt(s, 2), route);
      const auto c = categories.find(idAt(s, 2));
      if (c == categories.end()) return errorAnswer(404, "woocommerce_rest_term_invalid", "Resource does not exist.");
      return jsonAnswer(200, categoryJson(c->second));
    }
    // With categories dealt with, three segments can only be a product's variations.
    if (s.size() == 3) return listVariations(idAt(s, 1), q, site);
    // A parent of 0 marks a product of its own; the four-segment form carries the parent's id
    // second and the variation's id last.
    const std::int64_t parentId = s.size() == 4 ? idAt(s, 1) : 0;
    const std::int64_t id = s.size() == 4 ? idAt(s, 3) : idAt(s, 1);
    if (m != "GET") return updateProduct(req, id, parentId, route, site);
    if (parentId == 0) {
      const auto p = products.find(id);
      if (p == products.end()) return errorAnswer(404, "woocommerce_rest_product_invalid_id", "Invalid ID.");
      return jsonAnswer(200, productJson(p->second, site));
    }
    const auto v = variations.find(id);
    // A variation asked for under another product's id is answered as unknown, even though it
    // exists.
    if (v == variations.end() || v->second.v.parentId != parentId)
      return errorAnswer(404, "woocommerce_rest_product_variation_invalid_id", "Invalid ID.");
    return jsonAnswer(200, variationJson(v->second, site));
  }
  if (s[0] == "taxes") {
    if (s.size() == 1) return listTaxes(q);
    if (s[1] == "classes") return listTaxClasses();
    const auto t = taxRates.find(idAt(s, 1));
    if (t == taxRates.end()) return errorAnswer(404, "woocommerce_rest_invalid_id", "Invalid resource ID.");
    return jsonAnswer(200, taxJson(t->second));
  }
  if (s[0] == "settings") return getSetting(s);
  if (s[0] == "customers") {
    if (s.size() == 1) return m == "GET" ? listCustomers(q) : createCustomer(req, route);
    const auto c = customers.find(idAt(s, 1));
    if (c == customers.end()) return errorAnswer(404, "woocommerce_rest_invalid_id", "Invalid resource ID.");
    return jsonAnswer(200, customerJson(c->second));
  }
  // Only orders are left at this point.
  if (s.size() == 1) return m == "GET" ? listOrders(q) : createOrder(req, route);
  const auto o = orders.find(idAt(s, 1));
  if (o == orders.end()) return errorAnswer(404, "woocommerce_rest_shop_order_invalid_id", "Invalid ID.");
  return jsonAnswer(200, orderJson(o->second));
}

std::optional<std::string> ReceivedRequest::param(std::string_view name) const { return lastParam(query, name); }

FakeStore::FakeStore() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as unique_ptr needs that to delete it.
FakeStore::~FakeStore() = default;

// Takes no lock of its own, because Impl::handle does.
TestResponse FakeStore::handle(const TestRequest& request) { return impl_->handle(request); }

// Both values change under one lock, so no request is checked against a new key and an old secret.
void FakeStore::setCredentials(std::string consumerKey, std::string consumerSecret) {
  std::lock_guard lock(impl_->mu);
  impl_->key = std::move(consumerKey);
  impl_->secret = std::move(consumerSecret);
}

std::string FakeStore::consumerKey() const {
  std::lock_guard lock(impl_->mu);
  return impl_->key;
}

std::string FakeStore::consumerSecret() const {
  std::lock_guard lock(impl_->mu);
  return impl_->secret;
}

void FakeStore::setSiteUrl(std::string url) {
  std::lock_guard lock(impl_->mu);
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::size_t scheme = url.find("://");
  // The search starts after "://" so that the scheme's slashes are not taken for the path. A URL
  // ending in "host/tienda" gives the site path "/tienda"; one without a path gives an empty one.
  const std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  impl_->sitePath = slash == std::string::npos ? "" : url.substr(slash);
  // Moved last, because the path above is cut from the same string.
  impl_->siteUrl = std::move(url);
}

void FakeStore::setSitePath(std::string path) {
  std::lock_guard lock(impl_->mu);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Brings the path to the form the route prefixes expect, a leading slash and none at the end:
  // "tienda/" becomes "/tienda", and "/" becomes empty.
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  // Drops a URL set earlier, so between this and setSiteUrl the later call wins.
  impl_->siteUrl.clear();
  impl_->sitePath = std::move(path);
}

void FakeStore::setUtcOffsetMinutes(int minutes) {
  std::lock_guard lock(impl_->mu);
  impl_->utcOffsetMinutes = minutes;
}

void FakeStore::setNow(std::string gmt) {
  std::lock_guard lock(impl_->mu);
  // An empty text lifts the fixed time again.
  if (gmt.empty()) impl_->fixedNow.reset();
  else impl_->fixedNow = requireDate(gmt, "now");
}

void FakeStore::setSetting(std::string group, std::string id, std::string value) {
  std::lock_guard lock(impl_->mu);
  impl_->settings[{std::move(group), std::move(id)}] = std::move(value);
}

void FakeStore::removeSetting(const std::string& group, const std::string& id) {
  std::lock_guard lock(impl_->mu);
  impl_->settings.erase({group, id});
}

// Returns a copy made under the lock, so a test can walk through it while further requests arrive.
std::vector<ReceivedRequest> FakeStore::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

// Matches paths with the same function as the fault rules, so one path pattern serves for both;
// the method must be equal, case included.
std::vector<ReceivedRequest> FakeStore::requestsTo(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ReceivedRequest> out;
  for (const auto& r : impl_->received)
    if (r.method == method && pathMatches(path, r.path)) out.push_back(r);
  return out;
}

std::vector<StoreWrite> FakeStore::writes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->writeLog;
}

// Only the records go. Credentials, settings and fault rules stay, along with the skip and times
// counts already used up.
void FakeStore::clearRecords() {
  std::lock_guard lock(impl_->mu);
  impl_->received.clear();
  impl_->writeLog.clear();
  impl_->deleted.clear();
  impl_->loyaltyLog.clear();
}

// Builds the path in the form route() takes apart. The route is given without a leading slash, and
// a later change of site path does not reach strings already returned.
std::string FakeStore::wcPath(std::string_view route) const {
  std::lock_guard lock(impl_->mu);
  return impl_->sitePath + "/wp-json/" + std::string(kWcNamespace) + "/" + std::string(route);
}

std::string FakeStore::loyaltyPath(std::string_view route) const {
  std::lock_guard lock(impl_->mu);
  return impl_->sitePath + "/wp-json/" + std::string(kLoyaltyNamespace) + "/" + std::string(route);
}

std::string FakeStore::imagePath(std::int64_t ownerId) const {
  std::lock_guard lock(impl_->mu);
  return impl_->sitePath + "/images/" + std::to_string(ownerId) + ".jpg";
}

// --- Over HTTPS ------------------------------------------------------------------------

FakeStoreServer::FakeStoreServer(std::string sitePath) : sitePath_(std::move(sitePath)) {
  while (!sitePath_.empty() && sitePath_.back() == '/') sitePath_.pop_back();
  // Normalised the same way as in setSitePath, because url() appends this copy and must agree with
  // the path the store answers on.
  if (!sitePath_.empty() && sitePath_.front() != '/') sitePath_.insert(sitePath_.begin(), '/');
  store_.setSitePath(sitePath_);
  // Started only once the path is set, so the first request already finds it. The handler keeps a
  // pointer to this object, which must therefore stay in place while the server runs.
  server_ = std::make_unique<TlsTestServer>([this](const TestRequest& r) { return store_.handle(r); });
}

// Destroys the server explicitly before the members go, since its handler calls into store_.
FakeStoreServer::~FakeStoreServer() { server_.reset(); }

std::string FakeStoreServer::url() const { return server_->baseUrl() + sitePath_; }

std::string FakeStoreServer::urlAs(std::string_view hostName) const {
  return server_->baseUrlAs(hostName) + sitePath_;
}

std::uint16_t FakeStoreServer::port() const { return server_->port(); }

std::filesystem::path FakeStoreServer::caFile() { return testCa().caCertFile; }

}  // namespace tolvan::testing
