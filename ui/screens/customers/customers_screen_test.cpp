#include "ui/screens/customers/customers_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ui/core/i18n.h"
#include "ui/shell/shell_test_harness.h"

namespace tolvan::ui::screens {
namespace {

using ::testing::ElementsAre;
using shell::testing::PageHarness;
using view::Element;
using view::View;

// The real host, with the store requests of one customer held at a gate until
// the test opens it. It counts the store answers read to their end, so a test
// knows when a held answer has reached the screen: the flow that waited on it
// runs on, without waiting again, in the same turn of the loop.
class GatedStore : public Host {
 public:
  explicit GatedStore(Host& inner) : inner_(inner) {}
  void holdCustomer(std::int64_t id) { held_ = "customer=" + std::to_string(id) + "&"; }
  // On the loop.
  void open() {
    open_ = true;
    for (auto* t : waiting_) t->cancel();
  }
  int answersRead() const { return answers_; }

  // Calls that have not answered yet: the harness waits for none before it
  // lets this host go, since a flow of a discarded screen may still be waiting.
  int inFlight() const { return inFlight_; }

  Task<Json> call(std::string key, Json args) override {
    InFlight counted(inFlight_);
    if (key == "plugin:http|fetch" && !open_ && !held_.empty() && args.dump().find(held_) != std::string::npos) {
      boost::asio::steady_timer gate(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      waiting_.push_back(&gate);
      boost::system::error_code ec;
      co_await gate.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      std::erase(waiting_, &gate);
    }
    co_return co_await inner_.call(std::move(key), std::move(args));
  }
  Task<Bytes> callForBytes(std::string key, Json args) override {
    InFlight counted(inFlight_);
    Bytes piece = co_await inner_.callForBytes(std::move(key), std::move(args));
    if (piece.size() == 1 && piece[0] == 1) ++answers_;
    co_return piece;
  }
  Task<Json> callWithBytes(std::string key, Bytes body, Headers headers) override {
    InFlight counted(inFlight_);
    co_return co_await inner_.callWithBytes(std::move(key), std::move(body), std::move(headers));
  }

 private:
  struct InFlight {
    explicit InFlight(std::atomic<int>& n) : n(n) { ++n; }
    ~InFlight() { --n; }
    std::atomic<int>& n;
  };

  Host& inner_;
  std::string held_;
  bool open_ = false;
  std::atomic<int> inFlight_{0};
  std::vector<boost::asio::steady_timer*> waiting_;
  std::atomic<int> answers_{0};
};

// The screen alone on a page, over its own settings store, with the fake store
// configured: customers 5 Ana Vidal and 6 Bruno Sanz in both places, a till
// sale for each, and a store order for each.
class CustomersHarness : public PageHarness {
 public:
  CustomersHarness() : gated_(host()), settings_(host()) {
    server_.store().setCredentials("ck_till", "cs_secret_value");
    exec("INSERT INTO settings (key, value) VALUES ('woo_url', '" + server_.url() +
         "'), ('consumer_key', 'ck_till'), ('consumer_secret', 'cs_secret_value'), ('ticket_prefix', 'T-'),"
         " ('locale', 'en')");
    for (auto [id, first, last] : {std::tuple{5, "Ana", "Vidal"}, std::tuple{6, "Bruno", "Sanz"}}) {
      testing::StoreCustomer c;
      c.id = id;
      c.firstName = first;
      c.lastName = last;
      c.email = std::string(first) + "@example.com";
      server_.store().addCustomer(c);
      exec("INSERT INTO customers (id, first_name, last_name, email) VALUES (" + std::to_string(id) + ", '" + first +
           "', '" + last + "', '" + c.email + "')");
      exec("INSERT INTO orders (id, customer_id, ticket_number, total, created_at) VALUES ('sale-" +
           std::to_string(id) + "', " + std::to_string(id) + ", " + std::to_string(id) + ", 10, '2025-03-01T10:00:00.000Z')");
      server_.store().addOrder({.id = 400 + id, .customerId = id, .total = "20.00", .dateCreatedGmt = "2025-03-02T10:00:00"});
    }
  }
  ~CustomersHarness() override {
    unmount();
    // A discarded screen's reads may still be under way: let held ones go and
    // wait for every call through the gated host before it is gone.
    onLoop([&] { gated_.open(); });
    for (int i = 0; i < 1000 && onLoop([&] { return gated_.inFlight(); }) > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  GatedStore& gated() { return gated_; }
  testing::FakeStore& store() { return server_.store(); }

  void mount() {
    t().run(settings_.load());
    openPage([this](View& v) {
      if (screen_) screen_->render(v);
    });
    onLoop([&] { screen_ = std::make_unique<CustomersScreen>(CustomersContext{t().loop(), gated_, page(), settings_}); });
    ASSERT_TRUE(waitForId("customer-row-5"));
  }
  void unmount() {
    onLoop([&] { screen_.reset(); });
    closePage();
  }
  void reloadSettings() { t().run(settings_.load()); }

  // The history's references, in the order shown.
  std::vector<std::string> refs() {
    return read([](const View& v) {
      std::vector<std::string> out;
      const Element* table = view::findById(v.root(), "history-table");
      if (table == nullptr) return out;
      for (const Element* row : view::findAllByTag(*table, "tr")) out.push_back(row->children[1]->textContent());
      return out;
    });
  }
  bool waitForRefs(const std::vector<std::string>& expected) {
    return waitUntil([&] { return refs() == expected; }, "the history's references");
  }

 private:
  testing::FakeStoreServer server_;
  GatedStore gated_;
  SettingsStore settings_;
  std::unique_ptr<CustomersScreen> screen_;
};

TEST(CustomersScreen, ACustomerCreatedAtTheTillIsListedAsNotInTheStoreWithNoWebLookup) {
  CustomersHarness h;
  h.exec("INSERT INTO settings (key, value) VALUES ('loyalty_enabled', '1'), ('loyalty_source', 'local')");
  h.mount();
  h.click("customers-new");
  ASSERT_TRUE(h.waitForId("customers-create"));
  EXPECT_EQ(h.text("customers-new"), "Cancel");
  EXPECT_EQ(h.attr("customers-create", "disabled"), "");
  h.type("customers-last", "Ruiz");  // a last name alone is not enough
  h.renderAgain();
  EXPECT_EQ(h.attr("customers-create", "disabled"), "");
  h.type("customers-phone", "600 111 222");
  ASSERT_TRUE(h.waitFor([](const View& v) { return !view::findById(v.root(), "customers-create")->attribute("disabled"); },
                        "create to be enabled"));
  h.type("customers-first", "Carla <i>");
  h.click("customers-create");
  ASSERT_TRUE(h.waitForText("customers-notice", "Customer created (will be sent on next sync)."));
  EXPECT_FALSE(h.has("customers-create"));  // closed and emptied
  EXPECT_EQ(h.text("customers-new"), "New customer");

  const Json made = h.query("SELECT id FROM customers WHERE last_name = 'Ruiz'");
  ASSERT_EQ(made.size(), 1u);
  const std::string id = std::to_string(made[0]["id"].get<std::int64_t>());
  ASSERT_TRUE(h.waitForId("customer-row-" + id));
  EXPECT_EQ(h.text("customer-row-" + id), "Carla <i> Ruiz(not in your store yet) 600 111 222");
  EXPECT_THAT(h.html(), ::testing::HasSubstr("Carla &lt;i&gt; Ruiz"));

  h.click("customer-row-" + id);
  ASSERT_TRUE(h.waitForId("history-none"));
  EXPECT_TRUE(h.has("history-unsynced"));
  EXPECT_FALSE(h.has("history-web"));
  EXPECT_TRUE(h.has("loyalty-unsynced"));
  EXPECT_EQ(h.attr("customer-row-" + id, "aria-pressed"), "true");

  // A second click on the same customer clears the selection.
  h.click("customer-row-" + id);
  ASSERT_TRUE(h.waitFor([](const View& v) { return view::findById(v.root(), "history-panel") == nullptr; },
                        "the history panel to go"));
}

TEST(CustomersScreen, AStoreAnswerForAnotherCustomerDoesNotReplaceTheHistory) {
  CustomersHarness h;
  h.gated().holdCustomer(5);
  h.mount();
  h.click("customer-row-5");
  ASSERT_TRUE(h.waitForRefs({"T-0005"}));
  h.click("history-web");
  ASSERT_TRUE(h.waitForText("history-web", "Loading web orders…"));

  h.click("customer-row-6");
  ASSERT_TRUE(h.waitForRefs({"T-0006"}));
  h.onLoop([&] { h.gated().open(); });
  ASSERT_TRUE(h.waitUntil([&] { return h.gated().answersRead() == 1; }, "Ana's orders to come back"));
  h.renderAgain();
  EXPECT_EQ(h.text("history-title"), "Bruno Sanz");
  EXPECT_EQ(h.refs(), (std::vector<std::string>{"T-0006"}));
  EXPECT_EQ(h.text("history-web"), "Load web orders");

  // Bruno's own answer is taken, with the store's order merged in.
  h.click("history-web");
  ASSERT_TRUE(h.waitForRefs({"#406", "T-0006"}));
  EXPECT_FALSE(h.has("history-web"));
  EXPECT_EQ(h.text("history-summary"), "2 orders · " + formatMoney(30, "EUR"));
}

TEST(CustomersScreen, AFailedStoreRequestKeepsTheTillLinesAndShowsNoneOfTheError) {
  CustomersHarness h;
  h.store().addFault(testing::StoreFault::refuse("GET", "*/orders", 500, "internal_error",
                                                 "ck_till cs_secret_value <script>"));
  h.mount();
  h.click("customer-row-5");
  ASSERT_TRUE(h.waitForRefs({"T-0005"}));
  h.click("history-web");
  ASSERT_TRUE(h.waitForId("history-web-unavailable"));
  EXPECT_FALSE(h.has("history-web"));
  EXPECT_EQ(h.refs(), (std::vector<std::string>{"T-0005"}));
  for (const std::string& message : h.sent()) {
    EXPECT_EQ(message.find("cs_secret_value"), std::string::npos);
    EXPECT_EQ(message.find("internal_error"), std::string::npos);
  }

  // Chosen anew, the customer has the button again.
  h.click("history-close");
  h.click("customer-row-5");
  ASSERT_TRUE(h.waitForId("history-web"));
  EXPECT_FALSE(h.has("history-web-unavailable"));
}

TEST(CustomersScreen, ThePointsCardShowsTheTillsLedgerAndFollowsASettingsReload) {
  CustomersHarness h;
  h.exec("INSERT INTO settings (key, value) VALUES ('loyalty_enabled', '1'), ('loyalty_source', 'local')");
  h.exec("INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, description, created_at) VALUES "
         "(5, 120, 100, 'earned', 'Sale T-0005', '2025-03-01T10:00:00.000Z'), "
         "(5, -20, 0, 'spent', 'Sale T-0009', '2025-03-02T10:00:00.000Z')");
  h.exec("UPDATE customers SET loyalty_points = 100 WHERE id = 5");
  h.mount();
  h.click("customer-row-5");
  ASSERT_TRUE(h.waitForText("loyalty-balance", "Points balance 100 points"));
  ASSERT_TRUE(h.waitForId("loyalty-table"));
  const auto amounts = h.read([](const View& v) {
    std::vector<std::string> out;
    for (const Element* e : view::findAllByClass(*view::findById(v.root(), "loyalty-table"), "history-amount"))
      out.push_back(e->textContent());
    return out;
  });
  EXPECT_THAT(amounts, ElementsAre("-20", "+120"));
  EXPECT_FALSE(h.has("loyalty-unavailable"));

  h.exec("UPDATE settings SET value = 'off' WHERE key = 'loyalty_source'");
  h.reloadSettings();
  ASSERT_TRUE(h.waitFor([](const View& v) { return view::findById(v.root(), "loyalty-card") == nullptr; },
                        "the card to go"));
}

}  // namespace
}  // namespace tolvan::ui::screens
