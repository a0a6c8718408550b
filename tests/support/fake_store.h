// An online store held in memory, for tests: the store's REST interface (namespace
// "wc/v3" under "/wp-json/"), its loyalty extension (namespace "wc-pirelloyalty/v1")
// and the product images it links to, answered the way the real store answers for
// every member the till reads or sends.
//
// `handle` takes one HTTP request and gives its answer; FakeStoreServer (at the end)
// puts it behind TLS on loopback. Tests seed the store, let the till talk to it, then look
// at what it holds and at what it received. Every member function is thread-safe.
//
// What the store answers:
// - Authentication: HTTP Basic with the consumer key and secret (setCredentials).
//   Wrong credentials give 401 on every "/wp-json/" address; a missing header gives
//   404 for an unknown route and 401 for a known one. The 401 body is the store's
//   error object: {"code":"woocommerce_rest_cannot_view","message":...,"data":
//   {"status":401}} for GET (cannot_create for POST, cannot_edit for PUT and PATCH,
//   cannot_delete for DELETE); the loyalty extension answers "rest_forbidden".
// - Unknown routes, and known routes with a method they do not take: 404
//   "rest_no_route". An unknown id: 404 with the collection's "invalid id" code.
//   An address outside "/wp-json/" and the images: 404 with an HTML page.
// - Collections page by `per_page` (default 10, 1 to 100, anything else is 400
//   "rest_invalid_param") and `page` (from 1). A page past the end is an empty list,
//   so a collection whose size is a multiple of `per_page` ends with an empty page.
//   X-WP-Total and X-WP-TotalPages are sent.
// - Collections, in the store's default order unless `orderby`/`order` say otherwise:
//     GET products              date created, newest first; `modified_after` with
//                               `dates_are_gmt`; `status`; `orderby` date|id|title|
//                               modified|slug
//     GET products/<id>/variations   menu order (the order they were added); the
//                               list of a product that is not there is empty
//     GET products/categories   name ascending; `orderby` id|name|slug
//     GET taxes                 `order` ascending, then id; `orderby` id|order|priority
//     GET taxes/classes         (not paged)
//     GET customers             `role` ("customer" by default, "all" for every role),
//                               `modified_after` with `dates_are_gmt`, `email`; by id
//     GET orders                date created, newest first; `customer`; `after` and
//                               `before` (creation date, local unless
//                               `dates_are_gmt`); `orderby` date|id. Orders cannot
//                               be searched by their meta data.
//   `modified_after` keeps what was modified strictly after it, comparing wall-clock
//   seconds: with `dates_are_gmt` true against the GMT dates, otherwise against the
//   site's local ones (setUtcOffsetMinutes); its zone designator is not applied.
// - Single resources: GET products/<id>, products/<p>/variations/<id>,
//   products/categories/<id>, taxes/<id>, settings/<group>/<id>, customers/<id>,
//   orders/<id>.
// - Writes (JSON bodies are read only with Content-Type application/json; a body
//   that does not parse is 400 "rest_invalid_json"; a member sent as null counts as
//   not sent; a member of the wrong type, such as a price sent as a number or a line
//   quantity with a fraction, is 400 "rest_invalid_param"):
//     POST orders               201 with the order; `customer_id` must be 0 or a
//                               customer; each line's product or variation must exist.
//                               The store works out the totals: a line's `total`
//                               (before tax; without one, the product's price of the
//                               moment times the quantity, its tax taken out when
//                               prices include tax), taxed at the first rate (in the
//                               table's `order`) of the product's tax class; fee lines
//                               by their `tax_status` ("taxable" unless said) and
//                               `tax_class`; shipping lines at the standard rate. Taxes
//                               are rounded to cents item by item, or once for the
//                               order when tax/woocommerce_tax_round_at_subtotal is
//                               "yes"; `total` and `total_tax` are answered as texts.
//     POST customers            201; `email` is required and must be new
//     POST products/categories  201; `name` required; the slug is made from the name
//                               when not given; a name taken under the same parent is
//                               400 "term_exists"; a slug taken is 400
//     PUT/PATCH/POST products/<id> and products/<p>/variations/<id>: prices, name,
//                               short description, stock; `price` and `on_sale`
//                               follow, and `date_modified` becomes now
//     PUT/PATCH/POST products/categories/<id>
//     DELETE products/categories/<id>  needs `force` true (else 501
//                               "woocommerce_rest_trash_not_supported"); products
//                               lose the category and its children move up
// - Loyalty extension (while present; otherwise every route is "rest_no_route"):
//     GET settings, PUT settings (members given replace the rules; null leaves one)
//     GET customers/points      {"customers":[{"id","points"}],"total_pages"} paged by
//                               `page` and `per_page` (default 100, no upper limit),
//                               by customer id
//     POST customers/<id>/points {amount, description}: adds to the balance and logs
//                               an "adjusted" entry; the customer must exist
//     GET customers/<id>/points/log  {"entries":[...]} newest first
// - Images: GET <site path>/images/<id>.jpg, with no authentication, for every
//   product and variation that has an image: a small JPEG whose bytes differ by id.
//   A product's images[0].src (a variation's image.src) is that address on the site
//   (setSiteUrl, else "https://", the request's Host header and the site path).
// - Answers are JSON as the store writes it: "/" escaped as "\/" and every character
//   beyond ASCII as \uXXXX. Dates are "YYYY-MM-DDTHH:MM:SS", local and GMT, without a
//   zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_http_types.h"
#include "tests/support/tls_test_server.h"
#include "ui/core/json_text.h"

namespace tolvan::testing {

// One entry of a product's or order's meta_data.
struct StoreMeta {
  std::string key;
  ui::Json value;
};

// Dates are GMT texts "YYYY-MM-DDTHH:MM:SS" (a "T" or a blank between date and time;
// a fraction and a "Z" are accepted and dropped). An empty date means "now" when the
// record is added.
struct StoreProduct {
  std::int64_t id = 0;  // 0: the store gives the next free id
  std::string name;
  std::string type = "simple";  // "simple", "variable", "grouped", "external"
  std::string status = "publish";
  std::string sku;
  std::string regularPrice;  // as the store keeps prices: text, "" when not set
  std::string salePrice;     // "" when not on sale
  bool manageStock = false;
  std::optional<std::int64_t> stockQuantity;
  std::string stockStatus = "instock";
  bool featured = false;
  std::string taxStatus = "taxable";  // "taxable", "shipping", "none"
  std::string taxClass;               // "" is the standard class
  std::string description;
  std::string shortDescription;
  std::vector<std::int64_t> categoryIds;
  bool hasImage = true;
  std::string imageSrc;  // when not empty, the address given as the image instead of the store's own
  std::vector<StoreMeta> metaData;
  std::string dateCreatedGmt;
  std::string dateModifiedGmt;
};

struct StoreAttribute {
  std::string name;    // "Talla"
  std::string option;  // "M"; may be empty ("any")
};

struct StoreVariation {
  std::int64_t id = 0;
  std::int64_t parentId = 0;  // a product of type "variable"
  std::string status = "publish";
  std::string sku;
  std::string regularPrice;
  std::string salePrice;
  bool manageStock = false;  // false under a parent that manages stock is answered as "parent"
  std::optional<std::int64_t> stockQuantity;
  std::string stockStatus = "instock";
  std::string taxStatus = "taxable";
  std::string taxClass = "parent";
  std::string description;
  std::vector<StoreAttribute> attributes;
  bool hasImage = false;  // without one, `image` is null
  std::string imageSrc;
  std::vector<StoreMeta> metaData;
  std::string dateCreatedGmt;
  std::string dateModifiedGmt;
};

struct StoreCategory {
  std::int64_t id = 0;
  std::string name;
  std::string slug;  // "" : made from the name
  std::int64_t parent = 0;
  std::string description;
};

struct StoreAddress {
  std::string firstName, lastName, company, address1, address2, city, state, postcode, country, email, phone;
};

struct StoreCustomer {
  std::int64_t id = 0;
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string username;  // "": the part of the e-mail before "@"
  std::string role = "customer";
  StoreAddress billing;
  StoreAddress shipping;
  std::string dateCreatedGmt;   // "" : now
  std::string dateModifiedGmt;  // "" : never modified, answered as null
};

struct StoreTaxRate {
  std::int64_t id = 0;
  std::string country;
  std::string state;
  std::string rate = "21.0000";  // text with four decimals, as the store sends it
  std::string name = "IVA";
  int priority = 1;
  bool compound = false;
  bool shipping = true;
  int order = 0;
  std::string taxClass = "standard";  // sent as `class`
};

struct StoreOrder {
  std::int64_t id = 0;
  std::string number;  // "": the id
  std::string status = "completed";
  std::int64_t customerId = 0;
  std::string total = "0.00";
  std::string totalTax = "0.00";
  std::string discountTotal = "0.00";
  std::string paymentMethod;
  std::string paymentMethodTitle;
  ui::Json lineItems = ui::Json::array();  // as answered; the till reads none of it
  ui::Json feeLines = ui::Json::array();
  ui::Json shippingLines = ui::Json::array();
  std::vector<StoreMeta> metaData;
  std::string dateCreatedGmt;  // "" : now
};

struct LoyaltyRules {
  double earnRatio = 1;
  double redeemRatio = 100;
  std::string expireEnabled = "no";
  double expireDays = 365;
};

struct LoyaltyLogEntry {
  std::int64_t id = 0;  // 0: the next id
  std::int64_t points = 0;
  std::string type = "earned";
  std::string description;
  std::string dateCreatedGmt;  // "" : now; answered in site-local time like the store's dates
};

// One request as received, its path split from its query (both decoded).
struct ReceivedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // The last value of a query parameter, or none.
  std::optional<std::string> param(std::string_view name) const;
};

// A write the store carried out: which route, the id of what was written, and the
// body as received (for orders, with meta_data exactly as sent).
struct StoreWrite {
  std::string method;
  std::string route;  // relative to the namespace: "orders", "products/12/variations/15"
  std::int64_t id = 0;
  ui::Json body;
};

// One request to the loyalty extension's namespace, whatever it was answered
// (also while the extension is absent, and without credentials).
struct LoyaltyCall {
  std::string method;
  std::string route;  // "settings", "customers/points", "customers/7/points", ...
  std::vector<std::pair<std::string, std::string>> query;
  ui::Json body;  // null for a request without one
};

// A fault that a test puts on the requests of one path (and method). The first
// rule, in the order added, whose method and path match a request decides: it lets
// its first `skip` matching requests through untouched, then acts on the next
// `times` ones (-1: until removed); a rule whose turns are spent matches no more.
struct StoreFault {
  enum class Kind {
    Answer,         // answer `status` with `body` (of `contentType`) in place of the store
    Slow,           // the store's answer, sent after `delay`
    Drop,           // the connection is cut before any byte of the answer
    DropMidBody,    // the answer's head and part of its body, then the cut
    Redirect,       // `status` (3xx) with Location `location`, empty body
    HugeBody,       // 200 with a JSON body of `size` bytes
    MalformedBody,  // the store's status with `body` (when empty, a server warning in
                    // front of the store's own answer) in place of its JSON
    IgnorePage,     // a store or proxy that ignores `page`: every page is answered as
                    // page 1, with its X-WP-Total and X-WP-TotalPages unless
                    // `stripPagingHeaders`
  };
  Kind kind = Kind::Answer;
  std::string method;  // "" : any
  std::string path;    // the request's path without query; each "*" stands for any run of characters
  bool apply = false;  // whether the store carries out the request before the fault shapes the answer
  int status = 0;
  std::string contentType = "application/json; charset=UTF-8";
  std::string body;
  std::chrono::milliseconds delay{0};
  std::string location;
  std::size_t size = 0;
  bool stripPagingHeaders = false;
  int skip = 0;
  int times = -1;

  // The store refuses with its error object {"code","message","data":{"status"}}.
  static StoreFault refuse(std::string method, std::string path, int status, std::string code,
                           std::string message);
  // A server failure: for 500 the store's "critical error" object; for other
  // statuses (502, 503, 504) the HTML page of a proxy in front of it.
  static StoreFault serverError(std::string method, std::string path, int status = 500);
  static StoreFault slow(std::string method, std::string path, std::chrono::milliseconds delay);
  // The request is carried out (an order is stored), then the connection is cut
  // before the answer.
  static StoreFault dropAfterApply(std::string method, std::string path);
  // The connection is cut before the request reaches the store.
  static StoreFault dropBeforeApply(std::string method, std::string path);
  static StoreFault dropMidBody(std::string method, std::string path);
  static StoreFault redirect(std::string method, std::string path, std::string location, int status = 301);
  static StoreFault hugeBody(std::string method, std::string path, std::size_t size);
  static StoreFault malformedBody(std::string method, std::string path, std::string text = {});
  static StoreFault ignorePage(std::string method, std::string path, bool stripPagingHeaders = false);
};

// What generateCatalogue makes. The same values on an empty store give the same
// store, ids included.
struct StoreCatalogueShape {
  int simpleProducts = 40;
  int variableProducts = 10;
  int variationsPerProduct = 3;
  int categories = 8;
  int customers = 20;   // one in ten has the role "subscriber" (listed only with role=all)
  int webOrders = 0;    // orders placed online, spread over the customers
  bool taxes = true;    // taxes on, prices with tax, four rates in three classes
  bool loyalty = false; // the extension present, with balances and log entries
  unsigned seed = 1;
  // The products', variations' and customers' `date_modified_gmt` are distinct
  // whole minutes from this one on, in an order that is not the id order.
  std::string modifiedFrom = "2024-01-01T00:00:00";
};

struct GeneratedCatalogue {
  std::vector<std::int64_t> simpleIds;
  std::vector<std::int64_t> variableIds;
  std::vector<std::int64_t> variationIds;
  std::vector<std::int64_t> categoryIds;
  std::vector<std::int64_t> customerIds;
  std::vector<std::int64_t> taxRateIds;
  std::vector<std::int64_t> orderIds;
};

class FakeStore {
 public:
  FakeStore();
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  // One request, one answer. Never throws for anything a client sends.
  TestResponse handle(const TestRequest& request);

  // --- Configuration ---------------------------------------------------------
  void setCredentials(std::string consumerKey, std::string consumerSecret);
  std::string consumerKey() const;
  std::string consumerSecret() const;
  // The store's own address, scheme and host with an optional path
  // ("https://127.0.0.1:4443/shop"): its path is where "/wp-json/" and "/images/"
  // live, its whole text begins image addresses.
  void setSiteUrl(std::string url);
  // Only the path ("/shop"): image addresses are then "https://", the request's
  // Host header, and this path.
  void setSitePath(std::string path);
  // The site's time zone, for the local dates it answers with.
  void setUtcOffsetMinutes(int minutes);
  // A fixed clock for what the store dates itself ("YYYY-MM-DDTHH:MM:SS" GMT);
  // "" returns to the real clock.
  void setNow(std::string gmt);
  // Settings answered at settings/<group>/<id>. A new store has
  // general/woocommerce_calc_taxes "no" and tax/woocommerce_prices_include_tax "no".
  void setSetting(std::string group, std::string id, std::string value);
  void removeSetting(const std::string& group, const std::string& id);

  // --- Seeding (each returns the id given) ------------------------------------
  // Throws std::invalid_argument for an id already taken, a date that does not
  // parse, or a variation whose parent is not a variable product.
  std::int64_t addProduct(StoreProduct product);
  std::int64_t addVariation(StoreVariation variation);
  std::int64_t addCategory(StoreCategory category);
  std::int64_t addCustomer(StoreCustomer customer);
  std::int64_t addTaxRate(StoreTaxRate rate);
  void addTaxClass(std::string slug, std::string name);
  std::int64_t addOrder(StoreOrder order);
  // Replaces the bytes served for an image (to serve, say, an HTML page instead).
  void setImageBytes(std::int64_t ownerId, std::string bytes);

  void setLoyaltyPresent(bool present);
  void setLoyaltyRules(LoyaltyRules rules);
  void setLoyaltyBalance(std::int64_t customerId, std::int64_t points);
  std::int64_t addLoyaltyLogEntry(std::int64_t customerId, LoyaltyLogEntry entry);
  // Whether balance pages carry `total_pages` (they do unless told otherwise).
  void setLoyaltySendsTotalPages(bool sends);

  GeneratedCatalogue generateCatalogue(const StoreCatalogueShape& shape);

  // --- What the store holds ----------------------------------------------------
  std::vector<StoreProduct> products() const;  // by id; dates filled in
  std::optional<StoreProduct> product(std::int64_t id) const;
  std::vector<StoreVariation> variations(std::int64_t parentId) const;  // in menu order
  std::optional<StoreVariation> variation(std::int64_t id) const;
  std::vector<StoreCategory> categories() const;  // by id
  std::vector<StoreCustomer> customers() const;   // by id
  std::vector<StoreOrder> orders() const;         // by id, seeded and posted
  std::vector<StoreTaxRate> taxRates() const;     // by id
  std::string imageBytes(std::int64_t ownerId) const;  // "" when none is served
  LoyaltyRules loyaltyRules() const;
  std::optional<std::int64_t> loyaltyBalance(std::int64_t customerId) const;
  std::vector<LoyaltyLogEntry> loyaltyLog(std::int64_t customerId) const;  // newest first

  // --- What the store received ------------------------------------------------
  std::vector<ReceivedRequest> requests() const;  // every request, in arrival order
  // Those of one method and path (a pattern as in StoreFault: "*" for any run of characters).
  std::vector<ReceivedRequest> requestsTo(std::string_view method, std::string_view path) const;
  std::vector<StoreWrite> writes() const;           // every write carried out, in order
  std::vector<StoreWrite> postedOrders() const;     // POST orders
  std::vector<StoreWrite> createdCustomers() const; // POST customers
  std::vector<StoreWrite> createdCategories() const;// POST products/categories
  std::vector<StoreWrite> productUpdates() const;   // writes to products/<id> and variations
  std::vector<StoreWrite> categoryUpdates() const;  // writes to products/categories/<id>
  std::vector<std::int64_t> deletedCategories() const;
  std::vector<LoyaltyCall> loyaltyCalls() const;
  void clearRecords();

  // --- Faults ------------------------------------------------------------------
  using FaultId = std::uint64_t;
  FaultId addFault(StoreFault fault);
  void removeFault(FaultId id);
  void clearFaults();

  // The request paths of the store's routes, for faults and requestsTo:
  // wcPath("orders") is "<site path>/wp-json/wc/v3/orders".
  std::string wcPath(std::string_view route) const;
  std::string loyaltyPath(std::string_view route) const;
  std::string imagePath(std::int64_t ownerId) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// A FakeStore served over HTTPS on a free loopback port, with the test CA's
// certificate (tests/support/test_ca.h): hand caFile() to the host as its extra CA.
// Image addresses follow the Host header the client sends, so the store reached as
// 127.0.0.1 or as "localhost" links its images under the same name.
class FakeStoreServer {
 public:
  // Serves at once. With a site path ("/shop"), the store lives under it.
  explicit FakeStoreServer(std::string sitePath = {});
  ~FakeStoreServer();
  FakeStoreServer(const FakeStoreServer&) = delete;
  FakeStoreServer& operator=(const FakeStoreServer&) = delete;

  FakeStore& store() { return store_; }
  // The store address to put in the till's `woo_url`: "https://127.0.0.1:<port>"
  // followed by the site path.
  std::string url() const;
  // The same store under another host name ("localhost"), another origin.
  std::string urlAs(std::string_view hostName) const;
  std::uint16_t port() const;
  static std::filesystem::path caFile();

 private:
  FakeStore store_;  // outlives the server, whose threads call it
  std::string sitePath_;
  std::unique_ptr<TlsTestServer> server_;
};

}  // namespace tolvan::testing
