/*
 * Checks where a paged read through WooClient ends and which failed requests count as the store's
 * refusal. Each case builds its own StoreLink, so no fault or logged request carries over into the
 * next. A fault must be in the fake store before the coroutine runs, and the paging test reads the
 * store's request log only afterwards.
 */
#include "ui/core/woo_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/sync/pull_test_fixture.h"

namespace tolvan::ui {
namespace {

using pulltest::StoreLink;
using testing::StoreFault;

// The path is taken by value because the coroutine keeps its own copy across suspensions, where a
// reference could outlive the caller's text.
Task<std::size_t> readAll(Host& host, std::string path) {
  Settings settings = co_await loadSettings(host);
  WooClient client(host, settings);
  Json all = co_await client.getAll(std::move(path));
  co_return all.size();
}

// The names differ from P1 to Pn, so a repeated page comes from the store's answer and not from
// products that look alike.
void products(testing::FakeStore& store, int n) {
  for (int i = 1; i <= n; ++i) {
    testing::StoreProduct p;
    p.name = "P" + std::to_string(i);
    store.addProduct(p);
  }
}

TEST(WooClientPaging, StopsAtTheStoresLastPageAndNeverRunsOnForAStoreThatIgnoresPage) {
  struct Case {
    const char* what;
    int products;
    std::optional<StoreFault> fault;
    std::optional<std::size_t> items;  // none: the read fails
    std::size_t requests;
  } cases[] = {
      {"an exact multiple ends at X-WP-TotalPages, without the empty page", 4, std::nullopt, 4, 2},
      {"a short last page", 5, std::nullopt, 5, 3},
      {"no header: a short or empty page ends it", 4, StoreFault::ignorePage("GET", "", true), std::nullopt, 2},
      {"page ignored, headers kept", 4, StoreFault::ignorePage("GET", ""), std::nullopt, 2},
      {"page ignored, a single short page is all there is", 1, StoreFault::ignorePage("GET", "", true), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreLink link(2);
    products(link.store, c.products);
    // The table is built before the store exists, so its faults have an empty path, filled in here
    // on a copy.
    if (c.fault) {
      StoreFault f = *c.fault;
      f.path = link.store.wcPath("products");
      link.store.addFault(f);
    }
    if (c.items) {
      EXPECT_EQ(link.t.run(readAll(link.host(), "products")), *c.items);
    } else {
      // Page 1 is full with two items, so the read goes on; page 2 brings the same items and the
      // read throws.
      EXPECT_THAT([&] { link.t.run(readAll(link.host(), "products")); },
                  ::testing::ThrowsMessage<std::runtime_error>(
                      ::testing::StartsWith("GET products: page 2 repeats an earlier page")));
    }
    // An empty page adds no items, so only this count shows a needless request: 4 products at two
    // a page must take 2 requests, not 3.
    EXPECT_EQ(link.store.requestsTo("GET", link.store.wcPath("products")).size(), c.requests);
  }
}

// Returns the failure as a value, so that one exception can go to both isStoreRefusal and
// failureReason. It is null when the request succeeds.
Task<std::exception_ptr> failureOf(Host& host, std::string method, std::string path) {
  Settings settings = co_await loadSettings(host);
  WooClient client(host, settings);
  std::exception_ptr failure;
  try {
    if (method == "GET") {
      co_await client.get(std::move(path));
    } else {
      co_await client.post(std::move(path), Json::object());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

TEST(StoreRefusal, OnlyTheStoreRefusingTheRecordIsARefusal) {
  struct Case {
    const char* what;
    StoreFault fault;
    bool refusal;
    const char* reason;  // the start of failureReason
  } cases[] = {
      {"400 with the store's error", StoreFault::refuse("POST", "", 400, "rest_missing_callback_param",
                                                        "Missing parameter(s): email"),
       true, "Missing parameter(s): email"},
      {"409 with the store's error", StoreFault::refuse("POST", "", 409, "conflict", "Taken."), true, "Taken."},
      {"401: the keys, not the record", StoreFault::refuse("POST", "", 401, "woocommerce_rest_cannot_create", "No."),
       false, "POST customers -> 401 "},
      {"404: no route", StoreFault::refuse("POST", "", 404, "rest_no_route", "No route."), false,
       "POST customers -> 404 "},
      {"429", StoreFault::refuse("POST", "", 429, "too_many", "Slow down."), false, "POST customers -> 429 "},
      {"400 from a proxy, not the store", StoreFault::malformedBody("POST", "", "<html>Bad Request</html>"), false,
       ""},
      {"500", StoreFault::serverError("POST", "", 500), false, "POST customers -> 500 "},
      {"503 page of a proxy", StoreFault::serverError("POST", "", 503), false, "POST customers -> 503 "},
      {"connection cut", StoreFault::dropBeforeApply("POST", ""), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreLink link;
    StoreFault f = c.fault;
    f.path = link.store.wcPath("customers");
    // Turns the malformed body into an HTML answer with status 400 that applies nothing. The
    // status alone would fit a refusal; the absent error object is what rules it out.
    if (f.kind == StoreFault::Kind::MalformedBody) {
      f.kind = StoreFault::Kind::Answer;
      f.status = 400;
      f.contentType = "text/html";
      f.apply = false;
    }
    link.store.addFault(f);
    const std::exception_ptr failure = link.t.run(failureOf(link.host(), "POST", "customers"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(isStoreRefusal(failure), c.refusal);
    // An empty expected reason matches any text, so those cases check only the classification.
    EXPECT_THAT(failureReason(failure), ::testing::StartsWith(c.reason));
  }
}

}  // namespace
}  // namespace tolvan::ui
