/*
 * Checks the fake web store that stands in for a WooCommerce-style REST API. Most tests seed a
 * FakeStore through its C++ methods, send requests through StoreClient, which calls the store's
 * handle() with no network between, and then compare the JSON answers with what the store
 * recorded. Each test builds its own store, so ids, faults and request counts start afresh. The
 * fault tests read transport failures from fields of the returned TestResponse. The last test goes
 * through FakeStoreServer instead, fetching over TLS with libcurl.
 */
#include "tests/support/fake_store.h"

#include <curl/curl.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvan::testing {
namespace {

using ui::Json;

// Encodes three bytes at a time as four characters of six bits each, then pads what is left over.
// An empty input gives an empty string, because the loop and both remainder branches are skipped.
std::string base64(std::string_view in) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i keeps the test right for inputs under three bytes: size() is unsigned, so size() -
  // 2 would wrap round to a huge number. After the loop i stands at the first byte not yet
  // encoded.
  for (; i + 2 < in.size(); i += 3) {
    // The cast to uint8_t comes first because char may be signed; a byte above 127 would otherwise
    // widen to a negative value and set bits that belong to its neighbours.
    const unsigned v = (unsigned(uint8_t(in[i])) << 16) | (unsigned(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte is left: its eight bits fill one character and a quarter of the next. "a" is 0x61,
  // which gives the indexes 24 and 16, hence "YQ==".
  if (i + 1 == in.size()) {
    const unsigned v = unsigned(uint8_t(in[i])) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    // Two bytes are left: sixteen bits need three characters, the last with two zero bits at its
    // end. "ab" gives the indexes 24, 22 and 8, hence "YWI=".
    const unsigned v = (unsigned(uint8_t(in[i])) << 16) | (unsigned(uint8_t(in[i + 1])) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Talks to the store the way the till does: Basic authentication, JSON bodies.
class StoreClient {
 public:
  // The header is composed once, from the credentials the store has now, so setCredentials() must
  // come before the client is built. The store is kept by reference and has to outlive the client.
  explicit StoreClient(FakeStore& store)
      : store_(store), auth_("Basic " + base64(store.consumerKey() + ":" + store.consumerSecret())) {}

  // The auth argument has three states: left out, the client's own header goes along; an empty
  // string sends no Authorization header; anything else is sent word for word. Without a body
  // there is neither a content type nor content. The body pointer is read only during the call.
  TestResponse send(std::string method, std::string target, const Json* body = nullptr,
                    std::optional<std::string> auth = std::nullopt) {
    TestRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    // Header names are written in lower case here. The host and port turn up again in the image
    // link that the variations test expects, so change both together.
    r.headers["host"] = "127.0.0.1:4443";
    const std::string a = auth.value_or(auth_);
    if (!a.empty()) r.headers["authorization"] = a;
    if (body) {
      r.headers["content-type"] = "application/json";
      r.body = body->dump();
    }
    // A direct call on the test's thread: dropped connections and delays come back as the fault
    // and delay members of the answer, not as errors.
    return store_.handle(r);
  }
  TestResponse get(std::string target) { return send("GET", std::move(target)); }
  TestResponse post(std::string target, const Json& body) { return send("POST", std::move(target), &body); }
  TestResponse put(std::string target, const Json& body) { return send("PUT", std::move(target), &body); }

 private:
  FakeStore& store_;
  std::string auth_;
};

// Throws on a body that is not JSON, which ends the test as failed. Where a broken body is the
// expected outcome, the tests call Json::accept instead.
Json json(const TestResponse& r) { return Json::parse(r.body); }

// Returns the first header with exactly this spelling, case included. A missing header gives an
// empty string, so the caller can't tell it from an empty one.
std::string headerOf(const TestResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

// Keeps the order of the list, so comparing the result with a vector checks the sorting too. Tests
// for which order does not matter turn it into a set.
std::vector<std::int64_t> idsOf(const Json& list) {
  std::vector<std::int64_t> ids;
  for (const auto& item : list) ids.push_back(item["id"].get<std::int64_t>());
  return ids;
}

// Every page of a collection, as the till reads it: on until a page is short.
std::vector<Json> allPages(StoreClient& c, const std::string& target, int perPage) {
  std::vector<Json> pages;
  // The upper bound stops the loop if the store ignored the page parameter and kept sending full
  // pages.
  for (int page = 1; page < 1000; ++page) {
    // Some targets already carry a query, such as "?role=all", and then the paging parameters must
    // be joined with "&".
    const char sep = target.find('?') == std::string::npos ? '?' : '&';
    const TestResponse r =
        c.get(target + sep + "per_page=" + std::to_string(perPage) + "&page=" + std::to_string(page));
    // An EXPECT, because the fatal ASSERT macros only compile in functions returning void. The
    // loop goes on after a failure.
    EXPECT_EQ(r.status, 200) << r.body;
    pages.push_back(json(r));
    // The page is stored before this test, so the closing short or empty page is part of the
    // result. With 50 items and 25 a page, the second page is full and a third, empty one is read.
    if (static_cast<int>(pages.back().size()) < perPage) break;
  }
  return pages;
}

// The path for a store at the root of its site. Tests that put the site under /shop write the
// longer path out.
const std::string kProducts = "/wp-json/wc/v3/products";

// The cases share one store and one client and differ only in method, path and header. They pin
// down the order of the checks: on an unknown route, missing credentials give 404 but wrong ones
// give 401, so a header that is present is judged before the route. The error code also depends on
// the method, cannot_view for a GET and cannot_create for a POST.
TEST(FakeStoreAuth, RefusesMissingOrWrongCredentialsWithTheStoresErrorBody) {
  FakeStore store;
  store.setCredentials("ck_1", "cs_1");
  store.addProduct({.name = "Taza"});
  StoreClient c(store);
  // An empty auth means no header at all, see send(). A null code marks a request that is
  // accepted.
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    std::string auth;
    int status;
    const char* code;
  } cases[] = {
      {"right", "GET", kProducts, "Basic " + base64("ck_1:cs_1"), 200, nullptr},
      {"scheme in lower case", "GET", kProducts, "basic " + base64("ck_1:cs_1"), 200, nullptr},
      {"missing", "GET", kProducts, "", 401, "woocommerce_rest_cannot_view"},
      {"wrong secret", "GET", kProducts, "Basic " + base64("ck_1:cs_2"), 401, "woocommerce_rest_cannot_view"},
      {"not Basic", "GET", kProducts, "Bearer ck_1", 401, "woocommerce_rest_cannot_view"},
      {"not Base64", "GET", kProducts, "Basic ***", 401, "woocommerce_rest_cannot_view"},
      {"missing, on a write", "POST", "/wp-json/wc/v3/orders", "", 401, "woocommerce_rest_cannot_create"},
      {"missing, unknown route", "GET", "/wp-json/wc/v3/coupons", "", 404, "rest_no_route"},
      {"wrong, unknown route", "GET", "/wp-json/wc/v3/coupons", "Basic " + base64("x:y"), 401,
       "woocommerce_rest_cannot_view"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Json empty = Json::object();
    // Only the POST case carries a body, an empty object; the GET cases send none.
    const TestResponse r = c.send(k.method, k.target, std::string(k.method) == "POST" ? &empty : nullptr, k.auth);
    EXPECT_EQ(r.status, k.status);
    // An accepted request answers with a product list, which has none of the error members checked
    // below.
    if (!k.code) continue;
    const Json body = json(r);
    EXPECT_EQ(body["code"], k.code);
    EXPECT_TRUE(body["message"].is_string());
    // The whole data object is compared, so an additional member would fail the test as well as a
    // wrong status.
    EXPECT_EQ(body["data"], Json::parse(R"({"status":)" + std::to_string(k.status) + "}"));
  }
  // The refused POST must leave nothing behind.
  EXPECT_TRUE(store.orders().empty());
}

// No site path is set here, so a request under /shop lies outside the REST root and gets an HTML
// page. Inside the root a failure is JSON, with a code that tells an unknown product, an unknown
// category and an unknown route apart.
TEST(FakeStoreAuth, OutsideTheRestRootAndForUnknownIdsTheStoreAnswers404) {
  FakeStore store;
  StoreClient c(store);
  const TestResponse page = c.get("/shop/wp-json/wc/v3/products");
  EXPECT_EQ(page.status, 404);
  EXPECT_THAT(headerOf(page, "Content-Type"), ::testing::StartsWith("text/html"));
  EXPECT_EQ(json(c.get(kProducts + "/999"))["code"], "woocommerce_rest_product_invalid_id");
  EXPECT_EQ(json(c.get("/wp-json/wc/v3/products/categories/999"))["code"], "woocommerce_rest_term_invalid");
  // Product 5 does not exist either, yet the answer is about the route: method and path are
  // matched before the id is looked up.
  EXPECT_EQ(json(c.send("DELETE", kProducts + "/5"))["code"], "rest_no_route");
}

// Covers a last page that is partly full, exactly full and one item over, and an empty store. 50
// products at 25 a page take three requests, because a full page can't tell the reader that it was
// the last.
TEST(FakeStorePaging, FullLastPagesAreFollowedByAnEmptyOne) {
  struct Case {
    int items;
    std::vector<std::size_t> pageSizes;
  } cases[] = {{49, {25, 24}}, {50, {25, 25, 0}}, {51, {25, 25, 1}}, {0, {0}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.items);
    FakeStore store;
    std::set<std::int64_t> seeded;
    for (int i = 0; i < k.items; ++i) seeded.insert(store.addProduct({.name = "P" + std::to_string(i)}));
    StoreClient c(store);
    const auto pages = allPages(c, kProducts, 25);
    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> listed;
    for (const auto& p : pages) {
      sizes.push_back(p.size());
      for (auto id : idsOf(p)) listed.push_back(id);
    }
    EXPECT_EQ(sizes, k.pageSizes);
    // The count and the set comparison belong together: with equal sizes and equal sets, each
    // product was listed exactly once. The set alone would hide a product repeated on two pages.
    EXPECT_EQ(listed.size(), seeded.size());
    EXPECT_EQ(std::set<std::int64_t>(listed.begin(), listed.end()), seeded);
    // Page 9 lies past the end in each case. The store answers it as a success with an empty list,
    // and the total header still counts the whole collection.
    const TestResponse past = c.get(kProducts + "?per_page=25&page=9");
    EXPECT_EQ(past.status, 200);
    EXPECT_EQ(json(past), Json::array());
    EXPECT_EQ(headerOf(past, "X-WP-Total"), std::to_string(k.items));
  }
}

// Twelve products are enough to tell the default page size of ten from a full listing.
TEST(FakeStorePaging, PageParametersOutsideTheStoresLimitsAreRefused) {
  FakeStore store;
  for (int i = 0; i < 12; ++i) store.addProduct({.name = "P"});
  StoreClient c(store);
  EXPECT_EQ(json(c.get(kProducts)).size(), 10u);  // the store's default page size
  EXPECT_EQ(json(c.get(kProducts + "?per_page=100")).size(), 12u);
  // 101 and 0 lie just outside the accepted range of per_page; the others are a fraction, a word
  // and a page number below one. They are refused, not clamped or ignored.
  for (const char* query : {"?per_page=101", "?per_page=0", "?per_page=2.5", "?page=0", "?per_page=abc"}) {
    SCOPED_TRACE(query);
    const TestResponse r = c.get(kProducts + query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json(r)["code"], "rest_invalid_param");
  }
}

// The products lie one second before, exactly at, one second after and well after ten o'clock, so
// a comparison that included the watermark itself would show up as the product "exact".
TEST(FakeStoreCollections, ModifiedAfterKeepsWhatChangedStrictlyLater) {
  FakeStore store;
  const auto early = store.addProduct({.name = "early", .dateModifiedGmt = "2024-03-01T09:59:59"});
  const auto exact = store.addProduct({.name = "exact", .dateModifiedGmt = "2024-03-01T10:00:00"});
  const auto late = store.addProduct({.name = "late", .dateModifiedGmt = "2024-03-01T10:00:01"});
  const auto later = store.addProduct({.name = "later", .dateModifiedGmt = "2024-03-01T11:30:00"});
  // Local dates are now an hour ahead of the GMT ones: "early" becomes 10:59:59 local time, which
  // is after the watermark of ten.
  store.setUtcOffsetMinutes(60);
  StoreClient c(store);
  // Collects the ids into a set, since these checks are about which products are listed and not
  // their order. The colons in the queries are percent-encoded as %3A.
  auto listed = [&](const std::string& query) {
    auto ids = idsOf(json(c.get(kProducts + "?per_page=100&" + query)));
    return std::set<std::int64_t>(ids.begin(), ids.end());
  };
  // The till's watermark: milliseconds and "Z", compared with the GMT dates.
  EXPECT_EQ(listed("modified_after=2024-03-01T10%3A00%3A00.000Z&dates_are_gmt=true"),
            (std::set<std::int64_t>{late, later}));
  // Without dates_are_gmt the store compares with its local dates, one hour ahead here.
  EXPECT_EQ(listed("modified_after=2024-03-01T10%3A00%3A00.000Z"), (std::set<std::int64_t>{early, exact, late, later}));
  // "1" must count as true here, and a watermark without "Z" must be accepted. "later" was
  // modified at exactly 11:30 GMT, so nothing is strictly later; had the flag been ignored, its
  // local 12:30 would have listed it.
  EXPECT_EQ(listed("modified_after=2024-03-01T11%3A30%3A00&dates_are_gmt=1"), (std::set<std::int64_t>{}));
  // A date that can't be read is an error, not a filter that is quietly dropped.
  EXPECT_EQ(json(c.get(kProducts + "?modified_after=yesterday"))["code"], "rest_invalid_param");

  // A write makes the product modified now.
  store.setNow("2024-03-02T08:00:00");
  // The watermark in the next check is noon on 1 March, after all four seeded dates, so only the
  // date set by this write can bring "early" into the list.
  ASSERT_EQ(c.put(kProducts + "/" + std::to_string(early), Json::parse(R"({"regular_price":"3"})")).status, 200);
  EXPECT_EQ(listed("modified_after=2024-03-01T12%3A00%3A00.000Z&dates_are_gmt=true"), (std::set<std::int64_t>{early}));
}

// Without a role parameter the list leaves out the subscriber, while role=all brings it in. The
// results are compared as vectors, so the order in which the customers were added is checked too.
TEST(FakeStoreCollections, CustomersAreListedByRoleAndModificationDate) {
  FakeStore store;
  const auto buyer = store.addCustomer({.email = "a@example.test", .dateModifiedGmt = "2024-05-01T10:00:00"});
  const auto subscriber =
      store.addCustomer({.email = "b@example.test", .role = "subscriber", .dateModifiedGmt = "2024-05-02T10:00:00"});
  // Has no modification date: the answer gives null, and the modified_after query below must not
  // list it.
  const auto neverModified = store.addCustomer({.email = "c@example.test"});
  StoreClient c(store);
  const std::string at = "/wp-json/wc/v3/customers?per_page=100";
  EXPECT_EQ(idsOf(json(c.get(at))), (std::vector<std::int64_t>{buyer, neverModified}));
  EXPECT_EQ(idsOf(json(c.get(at + "&role=all"))), (std::vector<std::int64_t>{buyer, subscriber, neverModified}));
  // Noon on 1 May lies after the buyer's date and before the subscriber's.
  EXPECT_EQ(idsOf(json(c.get(at + "&role=all&modified_after=2024-05-01T12%3A00%3A00.000Z&dates_are_gmt=true"))),
            (std::vector<std::int64_t>{subscriber}));
  // Index 1 is the customer without a modification date, as the list check above established.
  const Json first = json(c.get(at))[1];
  EXPECT_TRUE(first["date_modified_gmt"].is_null());
  // Checks the order of the keys in the answer, not just that they are there.
  EXPECT_EQ(first["billing"].begin().key(), "first_name");
}

// One variation leaves stock to its parent and is on sale with an image; the other counts its own
// stock and has none. Between them they cover both forms of manage_stock and of image.
TEST(FakeStoreCatalogue, VariationsAreListedUnderTheirParentAsTheStoreAnswersThem) {
  FakeStore store;
  const auto shirt = store.addProduct(
      {.name = "Shirt", .type = "variable", .manageStock = true, .stockQuantity = 7, .hasImage = true});
  // Sets no stock of its own, so the answer must show "parent" and the shirt's quantity of 7. The
  // sale price of 15 is below 20, which makes it the price and sets on_sale.
  const auto m = store.addVariation({.parentId = shirt,
                                     .regularPrice = "20",
                                     .salePrice = "15",
                                     .attributes = {{"Talla", "M"}, {"Color", "Rojo"}},
                                     .hasImage = true});
  const auto l = store.addVariation(
      {.parentId = shirt, .regularPrice = "18", .manageStock = true, .stockQuantity = 0, .attributes = {{"Talla", "L"}}});
  const auto simple = store.addProduct({.name = "Mug", .regularPrice = "4"});
  // Only a product of type "variable" can be a parent; the store throws for the mug and adds
  // nothing to its list.
  EXPECT_THROW(store.addVariation({.parentId = simple}), std::invalid_argument);

  StoreClient c(store);
  const Json list = json(c.get(kProducts + "/" + std::to_string(shirt) + "/variations?per_page=25&page=1"));
  // Has to be fatal: the checks below index list[0] and list[1], and reading past the end of a
  // const JSON array is undefined.
  ASSERT_EQ(idsOf(list), (std::vector<std::int64_t>{m, l}));
  EXPECT_EQ(list[0]["price"], "15");
  EXPECT_EQ(list[0]["on_sale"], true);
  EXPECT_EQ(list[0]["manage_stock"], "parent");  // the parent counts the stock
  EXPECT_EQ(list[0]["stock_quantity"], 7);
  EXPECT_EQ(list[0]["tax_class"], "parent");
  EXPECT_EQ(list[0]["attributes"][1]["option"], "Rojo");
  EXPECT_EQ(list[0]["image"]["src"], "https://127.0.0.1:4443/images/" + std::to_string(m) + ".jpg");
  EXPECT_EQ(list[1]["manage_stock"], true);
  EXPECT_TRUE(list[1]["image"].is_null());

  const Json parent = json(c.get(kProducts + "/" + std::to_string(shirt)));
  EXPECT_EQ(parent["type"], "variable");
  // The shirt was given no price of its own. The answer shows 15, the lower of its variations'
  // prices 15 and 18.
  EXPECT_EQ(parent["price"], "15");
  EXPECT_EQ(parent["variations"], Json::parse("[" + std::to_string(m) + "," + std::to_string(l) + "]"));
  // An unknown parent gives an empty list and not an error, unlike reading the unknown product
  // itself.
  EXPECT_EQ(json(c.get(kProducts + "/424242/variations")), Json::array());
}

TEST(FakeStoreCatalogue, ProductImagesPointBackToTheStoreAndAreServedWithoutAuthentication) {
  FakeStore store;
  // The trailing slash must not be doubled in links: the expected image link below has a single
  // slash after "shop".
  store.setSiteUrl("https://127.0.0.1:9000/shop/");
  // The name mixes markup, an ampersand, quotes, a slash and a letter beyond ASCII, so that each
  // kind of escaping shows in the raw body.
  const auto id = store.addProduct({.name = "Vela <b>aroma</b> & \"mar\" / ñ", .regularPrice = "3"});
  const auto bare = store.addProduct({.name = "Sin foto", .hasImage = false});
  const auto other = store.addProduct({.name = "Otra"});
  StoreClient c(store);
  const TestResponse r = c.get("/shop/wp-json/wc/v3/products/" + std::to_string(id));
  // The store escapes "/" and writes everything beyond ASCII as \u escapes.
  EXPECT_THAT(r.body, ::testing::HasSubstr(R"(<b>aroma<\/b> & \"mar\" \/ \u00f1)"));
  // Parsed again, the name must equal what was seeded, so the escapes lose nothing.
  const Json p = json(r);
  EXPECT_EQ(p["name"], "Vela <b>aroma</b> & \"mar\" / ñ");
  const std::string src = p["images"][0]["src"];
  EXPECT_EQ(src, "https://127.0.0.1:9000/shop/images/" + std::to_string(id) + ".jpg");

  // Cuts scheme, host and port off the link, since the store takes a path, here "/shop/images/"
  // and the file name. The empty last argument sends no credentials, which the REST routes would
  // refuse.
  const TestResponse img = c.send("GET", src.substr(std::string("https://127.0.0.1:9000").size()), nullptr, "");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(headerOf(img, "Content-Type"), "image/jpeg");
  EXPECT_EQ(img.body, store.imageBytes(id));
  // A JPEG starts with the bytes FF D8 and ends with FF D9, so both ends of the body are checked.
  EXPECT_EQ(img.body.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(img.body.substr(img.body.size() - 2), "\xFF\xD9");
  // Pictures differ between products; otherwise a mix-up of ids would go unnoticed.
  EXPECT_NE(img.body, store.imageBytes(other));
  // A product without a picture has an empty images list, and its image path answers 404 even with
  // credentials.
  EXPECT_EQ(json(c.get("/shop/wp-json/wc/v3/products/" + std::to_string(bare)))["images"], Json::array());
  EXPECT_EQ(c.get("/shop/images/" + std::to_string(bare) + ".jpg").status, 404);
}

// The steps build on one another: "Hogar", made here, is what a later duplicate slug collides
// with, and deleting the seeded parent must change both its child and the product filed under it.
TEST(FakeStoreWrites, CategoriesAreCreatedChangedAndDeleted) {
  FakeStore store;
  const auto drinks = store.addCategory({.name = "Bebidas"});
  const auto tea = store.addCategory({.name = "Té", .parent = drinks});
  const auto mug = store.addProduct({.name = "Mug", .categoryIds = {drinks, tea}});
  StoreClient c(store);
  const std::string at = "/wp-json/wc/v3/products/categories";

  const TestResponse made = c.post(at, Json::parse(R"({"name":"Café en grano","description":""})"));
  ASSERT_EQ(made.status, 201) << made.body;
  const Json coffee = json(made);
  // Without a slug in the request the store derives one from the name: lower case, accents
  // removed, spaces turned into hyphens.
  EXPECT_EQ(coffee["slug"], "cafe-en-grano");
  EXPECT_EQ(json(c.post(at, Json::parse(R"({"name":"Hogar","slug":"hogar"})")))["slug"], "hogar");

  // Names are compared without regard to case, so "bebidas" collides with the seeded "Bebidas". A
  // name made of spaces has an error of its own, apart from a missing name and one of the wrong
  // type.
  struct Refused {
    const char* body;
    int status;
    const char* code;
  } refused[] = {
      {R"({"name":"bebidas"})", 400, "term_exists"},
      {R"({"name":"Otra","slug":"hogar"})", 400, "duplicate_term_slug"},
      {R"({"description":"sin nombre"})", 400, "rest_missing_callback_param"},
      {R"({"name":"   "})", 400, "empty_term_name"},
      {R"({"name":7})", 400, "rest_invalid_param"},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.body);
    const TestResponse r = c.post(at, Json::parse(k.body));
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(json(r)["code"], k.code);
  }
  // Counts only the two categories created by request; neither the seeded ones nor the refused
  // attempts are recorded.
  ASSERT_EQ(store.createdCategories().size(), 2u);
  EXPECT_EQ(store.createdCategories()[0].body["name"], "Café en grano");

  const std::string teaAt = at + "/" + std::to_string(tea);
  // An empty slug makes the store derive a new one from the new name. The parent is not mentioned
  // in the body and therefore stays.
  const Json changed = json(c.put(teaAt, Json::parse(R"({"name":"Tés","slug":"","description":"Infusiones"})")));
  EXPECT_EQ(changed["slug"], "tes");
  EXPECT_EQ(changed["parent"], drinks);
  EXPECT_EQ(store.categoryUpdates().size(), 1u);

  // Deleting needs force=true; without it the answer is 501 and the category stays, as the
  // successful deletion that follows shows.
  EXPECT_EQ(c.send("DELETE", at + "/" + std::to_string(drinks)).status, 501);
  const TestResponse gone = c.send("DELETE", at + "/" + std::to_string(drinks) + "?force=true");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(json(gone)["name"], "Bebidas");
  // A single entry: the attempt without force was not recorded as a deletion.
  EXPECT_EQ(store.deletedCategories(), (std::vector<std::int64_t>{drinks}));
  // The deleted category disappears from its products, while the other category of the mug is
  // kept. Its child moves to the top level, which is parent 0.
  EXPECT_EQ(store.product(mug)->categoryIds, (std::vector<std::int64_t>{tea}));
  EXPECT_EQ(json(c.get(teaAt))["parent"], 0);
  EXPECT_EQ(c.send("DELETE", at + "/" + std::to_string(drinks) + "?force=true").status, 404);
  std::vector<std::string> names;
  for (const auto& cat : json(c.get(at + "?per_page=100"))) names.push_back(cat["name"]);
  // The listing goes by name and not by age: "Tés" was there before the other two but comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"Café en grano", "Hogar", "Tés"}));
}

// Posts one order with a line priced by the store, a line for a variation with its own total, a
// fee and meta data, then checks both the answer and the recorded body. The refused orders at the
// end must not add to the record.
TEST(FakeStoreWrites, OrdersAreStoredAndRecordedWithTheirMetaAsSent) {
  FakeStore store;
  const auto buyer = store.addCustomer({.email = "a@example.test"});
  const auto mug = store.addProduct({.name = "Mug", .regularPrice = "4.50"});
  const auto shirt = store.addProduct({.name = "Shirt", .type = "variable"});
  const auto red = store.addVariation({.parentId = shirt, .regularPrice = "20"});
  StoreClient c(store);
  const Json body = Json::parse(R"({"status":"completed","set_paid":true,"customer_id":)" + std::to_string(buyer) +
                                R"(,"payment_method":"pos","payment_method_title":"cash 10.00 + card 5.50",
      "line_items":[{"product_id":)" + std::to_string(mug) + R"(,"quantity":2},
                    {"product_id":)" + std::to_string(shirt) + R"(,"variation_id":)" + std::to_string(red) +
                                R"(,"quantity":1,"subtotal":"16.53","total":"16.53"}],
      "fee_lines":[{"name":"Bag x3","total":"12.1","tax_status":"none"}],
      "meta_data":[{"key":"_pos_local_id","value":"0f8e2c1a-1111-4222-8333-944445555666"},
                   {"key":"_pos_payments","value":"[{\"method\":\"cash\",\"amount\":10}]"}]})");
  const TestResponse r = c.post("/wp-json/wc/v3/orders", body);
  ASSERT_EQ(r.status, 201) << r.body;
  const Json order = json(r);
  const auto posted = store.postedOrders();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].id, order["id"]);
  // The record is compared as a whole with what was sent, so nothing may be added, dropped or
  // converted in it, meta data included.
  EXPECT_EQ(posted[0].body, body);
  // No tax is set up here. Two mugs at 4.50 make 9.00, as that line has no total; with 16.53 for
  // the shirt and 12.10 for the fee this gives 37.63.
  EXPECT_EQ(order["total"], "37.63");
  // The line of a variation still names the parent product.
  EXPECT_EQ(order["line_items"][1]["product_id"], shirt);
  EXPECT_EQ(order["meta_data"][0]["value"], "0f8e2c1a-1111-4222-8333-944445555666");

  // A web history read finds it by customer, newest first.
  store.addOrder({.customerId = buyer, .total = "9.00", .dateCreatedGmt = "2020-01-01T00:00:00"});
  // The order from 2020 was added after the posted one but is older by date, so listing it second
  // shows that the sorting follows the date and not the order of arrival.
  const Json history = json(c.get("/wp-json/wc/v3/orders?customer=" + std::to_string(buyer) +
                                  "&per_page=20&orderby=date&order=desc"));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["id"], order["id"]);
  EXPECT_EQ(history[1]["date_created_gmt"], "2020-01-01T00:00:00");

  // Each body has a single mistake. A fee total must be a string: 12.1 as a number is refused,
  // though "12.1" was accepted above.
  struct Refused {
    const char* what;
    std::string body;
    const char* code;
  } refused[] = {
      {"unknown customer", R"({"customer_id":-17})", "woocommerce_rest_invalid_customer_id"},
      {"unknown product", R"({"line_items":[{"product_id":999,"quantity":1}]})", "woocommerce_rest_invalid_product_id"},
      {"fractional quantity", R"({"line_items":[{"product_id":)" + std::to_string(mug) + R"(,"quantity":1.5}]})",
       "rest_invalid_param"},
      {"fee total as a number", R"({"fee_lines":[{"name":"x","total":12.1}]})", "rest_invalid_param"},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.what);
    const TestResponse bad = c.post("/wp-json/wc/v3/orders", Json::parse(k.body));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json(bad)["code"], k.code);
  }
  // Still the one posted order. Neither the refused ones nor the one seeded with addOrder() count
  // as posted.
  EXPECT_EQ(store.postedOrders().size(), 1u);
  const TestResponse fractional = c.post(
      "/wp-json/wc/v3/orders", Json::parse(R"({"line_items":[{"product_id":)" + std::to_string(mug) + R"(,"quantity":0.25}]})"));
  // Compares the whole error body, because its message names the exact place: which line, by index
  // from zero, and which field.
  EXPECT_EQ(json(fractional), Json::parse(R"({"code":"rest_invalid_param","message":"Invalid parameter(s): line_items",
      "data":{"status":400,"params":{"line_items":"line_items[0][quantity] is not of type integer."}}})"));
}

// The store totals an order itself: line totals before tax, each taxed at the
// first rate of its product's class; a line without a total at the product's
// price of the moment, before tax; fee lines by their tax status and class;
// shipping at the standard rate. Taxes are rounded item by item unless the shop
// rounds at the subtotal.
TEST(FakeStoreWrites, OrdersAreTotalledAsTheStoreTotalsThem) {
  // Item by item the taxes are 1.89, 0.10, 0.10, -0.10 and 0.63, together 2.62; with 13.58 before
  // tax that makes 16.20. Unrounded, the two teas bring 0.208 and the sum is 2.628, so rounding at
  // the end gives 2.63 and 16.21. With tax in the prices the mug's share falls to about 1.56 and
  // the amount before tax to 12.02.
  struct Case {
    bool pricesIncludeTax;
    bool roundAtSubtotal;
    const char* total;
    const char* totalTax;
  } cases[] = {
      // mug 9.00 at 21 %, two teas of 1.04 at 10 %, fees -1.00 (10 %) and 0.50 (untaxed), shipping 3.00 at 21 %
      {false, false, "16.20", "2.62"},
      {false, true, "16.21", "2.63"},
      // the mug priced by the store: 9.00 with tax is 7.44 before it
      {true, false, "14.31", "2.29"},
      {true, true, "14.32", "2.30"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.pricesIncludeTax ? "with" : "without") + " tax, rounded " +
                 (k.roundAtSubtotal ? "at the subtotal" : "item by item"));
    FakeStore store;
    store.setSetting("general", "woocommerce_calc_taxes", "yes");
    store.setSetting("tax", "woocommerce_prices_include_tax", k.pricesIncludeTax ? "yes" : "no");
    store.setSetting("tax", "woocommerce_tax_round_at_subtotal", k.roundAtSubtotal ? "yes" : "no");
    store.addTaxRate({.country = "ES", .rate = "21.0000"});
    store.addTaxRate({.country = "PT", .rate = "10.0000", .order = 5});  // a later standard rate does not count
    store.addTaxRate({.country = "ES", .rate = "10.0000", .order = 1, .taxClass = "reduced-rate"});
    const auto mug = store.addProduct({.name = "Mug", .regularPrice = "4.50"});
    // The catalogue price is far from the 1.04 sent in the order, so a store that ignored the
    // line's own total would miss the expected sum.
    const auto tea = store.addProduct({.name = "Tea", .regularPrice = "9.99", .taxClass = "reduced-rate"});
    StoreClient c(store);
    // Goes into the order twice as separate lines on purpose: each tax of 0.104 rounds to 0.10. A
    // single line of 2.08 would round to 0.21 and give another total.
    const std::string teaLine = R"({"product_id":)" + std::to_string(tea) + R"(,"quantity":1,"subtotal":"1.04","total":"1.04"})";
    const TestResponse r = c.post("/wp-json/wc/v3/orders", Json::parse(R"({"line_items":[{"product_id":)" +
        std::to_string(mug) + R"(,"quantity":2},)" + teaLine + "," + teaLine + R"(],
        "fee_lines":[{"name":"Points","total":"-1.00","tax_status":"taxable","tax_class":"reduced-rate"},
                     {"name":"Wrap","total":"0.50","tax_status":"none"}],
        "shipping_lines":[{"method_id":"flat_rate","method_title":"Flat","total":"3.00"}]})"));
    ASSERT_EQ(r.status, 201) << r.body;
    const Json order = json(r);
    EXPECT_EQ(order["total"], k.total);
    EXPECT_EQ(order["total_tax"], k.totalTax);
    // Line totals are before tax. The mug's line has none in the request, so the store works it
    // out: 9.00 / 1.21 is 7.44 when prices include tax, otherwise 9.00.
    EXPECT_EQ(order["line_items"][0]["total"], k.pricesIncludeTax ? "7.44" : "9.00");
    // The stored order must carry the same total as the answer.
    EXPECT_EQ(store.orders()[0].total, k.total);
  }
}

// Customers first, then product and variation updates. In both parts a refused request must not be
// counted among the recorded writes.
TEST(FakeStoreWrites, CustomersNeedANewEmailAndProductUpdatesFollowTheStoresRules) {
  FakeStore store;
  store.addCustomer({.email = "taken@example.test"});
  const auto mug = store.addProduct({.name = "Mug", .regularPrice = "5", .manageStock = true, .stockQuantity = 3});
  StoreClient c(store);

  // For a missing parameter, params is a list of names; for an invalid one, as in the order test,
  // it is an object with a message for each name.
  EXPECT_EQ(json(c.post("/wp-json/wc/v3/customers", Json::parse(R"({"first_name":"Ana","billing":{"phone":"6"}})"))),
            Json::parse(R"({"code":"rest_missing_callback_param","message":"Missing parameter(s): email",
                "data":{"status":400,"params":["email"]}})"));
  // Differs from the seeded address only in the capital letter, so addresses are compared without
  // regard to case.
  EXPECT_EQ(json(c.post("/wp-json/wc/v3/customers", Json::parse(R"({"email":"Taken@example.test"})")))["code"],
            "registration-error-email-exists");
  const TestResponse made = c.post("/wp-json/wc/v3/customers",
                                   Json::parse(R"({"first_name":"Ana","last_name":null,"email":"ana@example.test",
                                                  "billing":{"phone":"600111222"}})"));
  ASSERT_EQ(made.status, 201) << made.body;
  // A null name is accepted and comes back as an empty string.
  EXPECT_EQ(json(made)["last_name"], "");
  EXPECT_EQ(json(made)["billing"]["phone"], "600111222");
  // The seeded customer and the two refused requests are not part of this record.
  EXPECT_EQ(store.createdCustomers().size(), 1u);

  const std::string at = kProducts + "/" + std::to_string(mug);
  // The request names no stock status: with managed stock, the quantity of zero makes it
  // "outofstock".
  Json p = json(c.put(at, Json::parse(R"({"regular_price":"5","sale_price":"4","manage_stock":true,"stock_quantity":0})")));
  EXPECT_EQ(p["price"], "4");
  EXPECT_EQ(p["on_sale"], true);
  EXPECT_EQ(p["stock_status"], "outofstock");
  // A sale price that is not lower is kept and ignored.
  p = json(c.put(at, Json::parse(R"({"sale_price":"6","manage_stock":false,"stock_quantity":null,"stock_status":"onbackorder"})")));
  // The sale price of 6 is above the regular price of 5, which this request leaves out and the
  // store therefore keeps.
  EXPECT_EQ(p["price"], "5");
  EXPECT_EQ(p["on_sale"], false);
  EXPECT_EQ(p["sale_price"], "6");
  // Once stock is no longer managed the quantity is null, and the status is the one sent.
  EXPECT_TRUE(p["stock_quantity"].is_null());
  EXPECT_EQ(p["stock_status"], "onbackorder");
  // Prices travel as strings; a JSON number is refused and, as the next check shows, not recorded
  // as an update.
  EXPECT_EQ(json(c.put(at, Json::parse(R"({"regular_price":12.5})")))["code"], "rest_invalid_param");
  EXPECT_EQ(store.productUpdates().size(), 2u);

  const auto shirt = store.addProduct({.name = "Shirt", .type = "variable"});
  const auto m = store.addVariation({.parentId = shirt, .regularPrice = "20"});
  EXPECT_EQ(c.put(kProducts + "/" + std::to_string(shirt) + "/variations/" + std::to_string(m),
                  Json::parse(R"({"regular_price":"22"})"))
                .status,
            200);
  // Read from the store itself, to show that the write was kept and not merely echoed.
  EXPECT_EQ(store.variation(m)->regularPrice, "22");
  // The variation exists, but under the shirt. Asked for through the mug it is not found.
  EXPECT_EQ(c.put(kProducts + "/" + std::to_string(mug) + "/variations/" + std::to_string(m), Json::object()).status,
            404);
}

// Runs the same order against one fault at a time and checks two things apart: what the caller
// gets back, and whether the order was stored all the same. An empty method in a rule matches the
// POST too, and a "*" at the end of a path matches what follows it.
TEST(FakeStoreFaults, EachKindShapesTheAnswerAsItSays) {
  const std::string orders = "/wp-json/wc/v3/orders";
  const Json order = Json::parse(R"({"status":"completed","meta_data":[{"key":"_pos_local_id","value":"u"}]})");
  // The stored flag tells faults that act after the order is applied from those that act instead
  // of it. The status is not looked at where the connection drops before the response.
  struct Case {
    const char* what;
    StoreFault fault;
    bool stored;
    int status;
    TestResponse::Fault transport;
  } cases[] = {
      {"refusal", StoreFault::refuse("POST", orders, 400, "woocommerce_rest_bad", "No."), false, 400,
       TestResponse::Fault::None},
      {"server error", StoreFault::serverError("POST", orders), false, 500, TestResponse::Fault::None},
      {"gateway", StoreFault::serverError("", orders, 502), false, 502, TestResponse::Fault::None},
      {"slow", StoreFault::slow("POST", orders, std::chrono::milliseconds(1500)), true, 201,
       TestResponse::Fault::None},
      {"dropped after the order was stored", StoreFault::dropAfterApply("POST", orders), true, 201,
       TestResponse::Fault::DropBeforeResponse},
      {"dropped before", StoreFault::dropBeforeApply("POST", orders), false, 0,
       TestResponse::Fault::DropBeforeResponse},
      {"dropped mid-body", StoreFault::dropMidBody("POST", "/wp-json/wc/v3/*"), true, 201,
       TestResponse::Fault::DropMidBody},
      {"redirect", StoreFault::redirect("POST", orders, "https://elsewhere.example/x", 307), false, 307,
       TestResponse::Fault::None},
      {"huge body", StoreFault::hugeBody("POST", orders, 3 << 20), false, 200, TestResponse::Fault::None},
      {"malformed body", StoreFault::malformedBody("POST", orders), true, 201, TestResponse::Fault::None},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A new store for each case, so that neither a fault nor an order carries over into the next
    // count.
    FakeStore store;
    StoreClient c(store);
    store.addFault(k.fault);
    const TestResponse r = c.post(orders, order);
    EXPECT_EQ(store.orders().size(), k.stored ? 1u : 0u);
    EXPECT_EQ(store.postedOrders().size(), k.stored ? 1u : 0u);
    EXPECT_EQ(r.fault, k.transport);
    // The caller would receive nothing, so there is no status or body to check. Whether the order
    // was stored has been checked above, and that is the only difference between the two kinds of
    // drop.
    if (k.transport == TestResponse::Fault::DropBeforeResponse) continue;
    EXPECT_EQ(r.status, k.status);
    switch (k.fault.kind) {
      case StoreFault::Kind::Answer:
        // The 502 body is matched as text and not parsed like the store's own errors, which repeat
        // the status in their data member.
        if (k.status == 502) EXPECT_THAT(r.body, ::testing::HasSubstr("502 Bad Gateway"));
        else EXPECT_EQ(json(r)["data"]["status"], k.status);
        break;
      // The wait is checked as a field of the answer, not by timing the call.
      case StoreFault::Kind::Slow: EXPECT_EQ(r.delay, std::chrono::milliseconds(1500)); break;
      case StoreFault::Kind::Redirect: EXPECT_EQ(headerOf(r, "Location"), "https://elsewhere.example/x"); break;
      case StoreFault::Kind::HugeBody:
        // 3 << 20 is 3,145,728 bytes. The body must have exactly that size and still be valid
        // JSON, so that only its length is unusual.
        EXPECT_EQ(r.body.size(), std::size_t{3} << 20);
        EXPECT_TRUE(Json::accept(r.body));
        break;
      case StoreFault::Kind::MalformedBody:
        // The order's content is still there but no longer parses, although the status says 201
        // and the order was stored.
        EXPECT_FALSE(Json::accept(r.body));
        EXPECT_THAT(r.body, ::testing::HasSubstr(R"("_pos_local_id")"));
        break;
      // The drop in mid-body ends up here: the answer still holds the complete body, and its fault
      // field marks where the transport is to break off.
      default: EXPECT_TRUE(Json::accept(r.body)); break;
    }
  }
}

// Two rules on overlapping product paths show what a path pattern matches, and a third on
// customers shows how skip and times are counted.
TEST(FakeStoreFaults, RulesMatchByMethodAndPathCountTheirTurnsAndCanBeRemoved) {
  FakeStore store;
  for (int i = 0; i < 3; ++i) store.addProduct({.name = "P"});
  StoreClient c(store);
  const auto id = store.addFault(StoreFault::serverError("GET", kProducts));
  store.addFault(StoreFault::serverError("GET", kProducts + "/*/variations"));
  auto second = StoreFault::refuse("POST", "/wp-json/wc/v3/customers", 400, "x", "y");
  // Lets the first matching request through, refuses the next two and then no longer applies: 201,
  // 400, 400, 201.
  second.skip = 1;
  second.times = 2;
  store.addFault(second);

  EXPECT_EQ(c.get(kProducts + "?per_page=1").status, 500);  // the query plays no part
  // The literal 101 has to be the id of one of the three products seeded above; a different
  // numbering in the store would turn this into a 404.
  EXPECT_EQ(c.get(kProducts + "/101").status, 200);          // another path
  EXPECT_EQ(c.get(kProducts + "/101/variations").status, 500);
  // Only this rule is removed, by the id addFault() returned; the others stay.
  store.removeFault(id);
  EXPECT_EQ(c.get(kProducts).status, 200);

  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    // Each address is new, so a 400 can only come from the rule and not from a duplicate customer.
    const Json body = Json::parse(R"({"email":"c)" + std::to_string(i) + R"(@example.test"})");
    statuses.push_back(c.post("/wp-json/wc/v3/customers", body).status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{201, 400, 400, 201}));
  // Requests are recorded whether or not a fault answered them.
  EXPECT_EQ(store.requestsTo("POST", "/wp-json/wc/v3/customers").size(), 4u);
  // The pattern also matches the bare products path: two requests to the list, one to a product
  // and one to its variations.
  EXPECT_EQ(store.requestsTo("GET", kProducts + "*").size(), 4u);
  EXPECT_EQ(store.requests().front().param("per_page"), "1");
}

// The first request is made before the extension is switched on and must fail as an unknown route.
// The number of calls checked at the end depends on each request made here, so adding one means
// adjusting the count and the indexes.
TEST(FakeStoreLoyalty, TheExtensionAnswersOnlyWhilePresent) {
  FakeStore store;
  const auto ana = store.addCustomer({.email = "ana@example.test"});
  const auto bea = store.addCustomer({.email = "bea@example.test"});
  StoreClient c(store);
  const std::string at = "/wp-json/wc-pirelloyalty/v1/";
  EXPECT_EQ(json(c.get(at + "settings"))["code"], "rest_no_route");

  store.setLoyaltyPresent(true);
  store.setLoyaltyBalance(ana, 120);
  store.setLoyaltyBalance(bea, 5);
  // A log entry does not change the balance: it stays at the 120 set above, and the 30 points
  // posted later bring it to 150.
  store.addLoyaltyLogEntry(ana, {.points = 120, .type = "earned", .dateCreatedGmt = "2024-01-01T10:00:00"});
  EXPECT_EQ(c.send("GET", at + "settings", nullptr, "").status, 401);
  EXPECT_EQ(json(c.get(at + "settings")), Json::parse(R"({"earn_ratio":1,"redeem_ratio":100,"expire_enabled":"no","expire_days":365})"));
  // A null value leaves the setting as it was, so expire_days remains 365.
  EXPECT_EQ(json(c.put(at + "settings", Json::parse(R"({"earn_ratio":2,"expire_days":null})")))["earn_ratio"], 2);
  EXPECT_EQ(store.loyaltyRules().expireDays, 365);

  // Two customers at one a page make two pages, and the page count comes in the body here.
  EXPECT_EQ(json(c.get(at + "customers/points?page=1&per_page=1")),
            Json::parse(R"({"customers":[{"id":)" + std::to_string(ana) + R"(,"points":120}],"total_pages":2})"));
  store.setLoyaltySendsTotalPages(false);
  // Page 3 is past the end, and with the switch off the body has no page count to say so.
  EXPECT_FALSE(json(c.get(at + "customers/points?page=3&per_page=1")).contains("total_pages"));

  const std::string points = at + "customers/" + std::to_string(ana) + "/points";
  EXPECT_EQ(c.post(points, Json::parse(R"({"amount":30,"description":"Traspaso desde el TPV"})")).status, 200);
  EXPECT_EQ(store.loyaltyBalance(ana), 150);
  const Json log = json(c.get(points + "/log"))["entries"];
  ASSERT_EQ(log.size(), 2u);
  // The log lists the newest entry first: the 30 points just added come before the seeded entry
  // from 2024.
  EXPECT_EQ(log[0]["points"], 30);
  EXPECT_EQ(log[0]["description"], "Traspaso desde el TPV");
  EXPECT_EQ(log[1]["date_created"], "2024-01-01T10:00:00");
  EXPECT_EQ(c.post(at + "customers/999/points", Json::parse(R"({"amount":1})")).status, 404);
  // Every request to the extension is recorded, also those it did not answer.
  const auto calls = store.loyaltyCalls();
  // The nine include the call made while the extension was absent, the one without credentials and
  // the one for an unknown customer. Index 6 is the posting of 30 points.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0].route, "settings");
  EXPECT_EQ(calls[6].method, "POST");
  EXPECT_EQ(calls[6].route, "customers/" + std::to_string(ana) + "/points");
  EXPECT_EQ(calls[6].body["amount"], 30);
}

// The rates are added in the reverse of their order value, so the listing must really sort them to
// pass.
TEST(FakeStoreSettings, TaxSettingsAndRatesAreReadAsTheStoreGivesThem) {
  FakeStore store;
  store.setSetting("general", "woocommerce_calc_taxes", "yes");
  store.addTaxRate({.rate = "10.5000", .order = 2, .taxClass = "reduced-rate"});
  // Given no class, the rate is reported as "standard".
  store.addTaxRate({.rate = "21.0000", .order = 1});
  StoreClient c(store);
  EXPECT_EQ(json(c.get("/wp-json/wc/v3/settings/general/woocommerce_calc_taxes"))["value"], "yes");
  // Never set in this test, so the answer is the store's default. An unknown setting in the same
  // group is an error instead.
  EXPECT_EQ(json(c.get("/wp-json/wc/v3/settings/tax/woocommerce_prices_include_tax"))["value"], "no");
  EXPECT_EQ(json(c.get("/wp-json/wc/v3/settings/tax/nothing"))["code"], "rest_setting_setting_invalid");
  const Json rates = json(c.get("/wp-json/wc/v3/taxes?orderby=order&order=asc&per_page=25&page=1"));
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_EQ(rates[0]["rate"], "21.0000");
  EXPECT_EQ(rates[0]["class"], "standard");
  EXPECT_EQ(rates[1]["class"], "reduced-rate");
}

// Compares the ids the generator returns with what the REST collections list, page by page. Then
// it checks that the modification dates can be cut in two and that the seed alone decides the
// content.
TEST(FakeStoreGenerator, MakesTheCountsAskedForTheSameWayForTheSameSeed) {
  // Seven variable products with four variations each give the 28 variations expected below.
  const StoreCatalogueShape shape{.simpleProducts = 130, .variableProducts = 7, .variationsPerProduct = 4,
                                .categories = 9, .customers = 30, .webOrders = 5, .loyalty = true, .seed = 7};
  FakeStore a;
  const GeneratedCatalogue made = a.generateCatalogue(shape);
  EXPECT_EQ(made.simpleIds.size(), 130u);
  EXPECT_EQ(made.variableIds.size(), 7u);
  EXPECT_EQ(made.variationIds.size(), 28u);
  EXPECT_EQ(made.categoryIds.size(), 9u);
  EXPECT_EQ(made.customerIds.size(), 30u);
  EXPECT_EQ(made.taxRateIds.size(), 4u);
  EXPECT_EQ(made.orderIds.size(), 5u);

  StoreClient c(a);
  std::size_t products = 0, customers = 0, allCustomers = 0, variations = 0;
  for (const auto& page : allPages(c, kProducts, 100)) products += page.size();
  for (const auto& page : allPages(c, "/wp-json/wc/v3/customers", 25)) customers += page.size();
  for (const auto& page : allPages(c, "/wp-json/wc/v3/customers?role=all", 25)) allCustomers += page.size();
  for (auto id : made.variableIds)
    for (const auto& page : allPages(c, kProducts + "/" + std::to_string(id) + "/variations", 25))
      variations += page.size();
  // 130 simple and 7 variable products; variations are not listed among the products but only
  // under their parent.
  EXPECT_EQ(products, 137u);
  EXPECT_EQ(allCustomers, 30u);
  EXPECT_EQ(customers, 27u);  // one in ten is a subscriber
  EXPECT_EQ(variations, 28u);

  // modified_after splits the catalogue at any minute.
  const std::vector<StoreProduct> all = a.products();
  std::vector<std::string> stamps;
  for (const auto& p : all) stamps.push_back(p.dateModifiedGmt);
  std::sort(stamps.begin(), stamps.end());
  // No two products share a modification date. The count after the cut relies on this, since a
  // second product with the same date would be left out as well.
  EXPECT_EQ(std::set<std::string>(stamps.begin(), stamps.end()).size(), stamps.size());
  // The dates are fixed-width, so sorting them as text sorts them by time. With 137 products the
  // cut is index 68, and the 137 - 68 - 1 = 68 behind it are strictly later.
  const std::string cut = stamps[stamps.size() / 2];
  std::size_t after = 0;
  for (const auto& page : allPages(c, kProducts + "?dates_are_gmt=true&modified_after=" + cut + ".000Z", 25))
    after += page.size();
  EXPECT_EQ(after, stamps.size() - stamps.size() / 2 - 1);

  FakeStore b, other;
  b.generateCatalogue(shape);
  StoreCatalogueShape changed = shape;
  changed.seed = 8;
  other.generateCatalogue(changed);
  StoreClient cb(b), co(other);
  // Two stores built from the same shape must give identical bodies, byte for byte. The second
  // page is compared for products, which covers the last 37.
  for (const std::string& target : {kProducts + "?per_page=100&page=2", std::string("/wp-json/wc/v3/customers?role=all")})
    EXPECT_EQ(c.get(target).body, cb.get(target).body) << target;
  // Only the seed differs, so it must reach the generated content.
  EXPECT_NE(c.get(kProducts + "?per_page=100").body, co.get(kProducts + "?per_page=100").body);
}

// One GET over HTTPS with libcurl, trusting the test CA only.
struct Fetched {
  // Of type long because libcurl writes the response code through a pointer to long. It stays 0 if
  // no response arrived.
  long status = 0;
  std::string body;
};

// Takes the credentials as "user:password"; an empty string sends none. A failed transfer fails
// the test but still returns whatever was received.
Fetched fetch(const std::string& url, const std::string& userPwd) {
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The path may be a temporary, because libcurl copies string options when they are set.
  curl_easy_setopt(curl, CURLOPT_CAINFO, FakeStoreServer::caFile().c_str());
  // Turns proxies off for every host; a proxy set in the environment would otherwise catch these
  // requests to the local machine.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!userPwd.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, userPwd.c_str());
  }
  // The plus sign turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning the full size tells libcurl that the data was taken; any
  // other number would abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * n);
    return size * n;
  });
  // The callback casts this pointer back to std::string, so it must point to the body and not to
  // the struct.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  const CURLcode rc = curl_easy_perform(curl);
  // Not fatal, so the handle is still cleaned up after a failed transfer.
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  return out;
}

// Reaches one server under two names and expects the image links to use the name of each request,
// with the /shop path kept. libcurl checks the host name by default, so the server's certificate
// has to cover both.
TEST(FakeStoreServer, ServesTheStoreOverTlsWithImagesUnderTheNameItWasReachedBy) {
  FakeStoreServer server("/shop");
  const auto id = server.store().addProduct({.name = "Taza", .regularPrice = "4"});
  const std::string credentials = server.store().consumerKey() + ":" + server.store().consumerSecret();
  for (const std::string& base : {server.url(), server.urlAs("localhost")}) {
    SCOPED_TRACE(base);
    const Fetched list = fetch(base + "/wp-json/wc/v3/products?per_page=1", credentials);
    // Fatal, because the next step indexes into the list.
    ASSERT_EQ(list.status, 200) << list.body;
    const std::string src = Json::parse(list.body)[0]["images"][0]["src"];
    EXPECT_EQ(src, base + "/images/" + std::to_string(id) + ".jpg");
    // Follows the link exactly as the store gave it and without credentials, as in the image test
    // above.
    const Fetched image = fetch(src, "");
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.body, server.store().imageBytes(id));
  }
  EXPECT_EQ(fetch(server.url() + "/wp-json/wc/v3/products", "").status, 401);
  // The port is matched as any number, since the test does not choose it.
  EXPECT_THAT(server.url(), ::testing::MatchesRegex("https://127\\.0\\.0\\.1:[0-9]+/shop"));
}

}  // namespace
}  // namespace tolvan::testing
