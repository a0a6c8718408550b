#include "ui/screens/sale/checkout_modal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/sale_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_host.h"
#include "ui/core/numbers.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"

namespace tolvan::ui::screens {
namespace {

using ::testing::HasSubstr;
using tolvan::testing::TestHost;
using view::Element;
using view::Event;
using view::View;

// The host, counting the commands under way, so a test can wait until nothing
// is left running (a second recording that should never have started, say).
class CountingHost : public Host {
 public:
  explicit CountingHost(Host& inner) : inner_(inner) {}
  Task<Json> call(std::string key, Json args) override {
    ++running;
    try {
      Task<Json> answer = inner_.call(std::move(key), std::move(args));
      Json result = co_await std::move(answer);
      --running;
      co_return result;
    } catch (...) {
      --running;
      throw;
    }
  }
  Task<Bytes> callForBytes(std::string key, Json args) override { return inner_.callForBytes(std::move(key), std::move(args)); }
  Task<Json> callWithBytes(std::string key, Bytes body, Headers headers) override {
    return inner_.callWithBytes(std::move(key), std::move(body), std::move(headers));
  }
  int running = 0;  // on the loop

 private:
  Host& inner_;
};

// The till's parts that the checkout works with, as the shell wires them: the
// stores loaded from the database, ticket saving, a page session and the checkout.
// Everything here lives on the interface loop. Members go in reverse order.
struct TillParts {
  explicit TillParts(Host& host) : host(host), settings(this->host) {}
  CountingHost host;
  SettingsStore settings;
  TicketStore tickets;
  std::optional<TicketPersistence> persistence;
  std::unique_ptr<view::PageSession> page;
  std::unique_ptr<CheckoutModal> checkout;
  // While set, saving the tickets waits until the test cancels it.
  std::unique_ptr<boost::asio::steady_timer> saveGate;
  int done = 0;
  int closed = 0;
};

Task<void> saveTickets(TillParts* p) {
  if (p->saveGate) {
    auto [ec] = co_await p->saveGate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  }
  co_await p->persistence->flush();
}

// A till on `appData` with the checkout on its page; `stop` ends it the hard
// way (no save at exit), as a killed program would.
class Till {
 public:
  explicit Till(const std::filesystem::path& appData) : t_(appData) {}
  ~Till() { stop(); }

  TestHost& t() { return t_; }

  void start() {
    t_.run(tolvan::testing::seedSaleFixture(t_.host()));
    t_.run(startParts());
  }
  void stop() {
    if (parts_) onLoop([&] { parts_.reset(); });
  }

  // Runs `f` on the loop and waits for its result.
  template <class F>
  auto onLoop(F f) -> decltype(f()) {
    return t_.onLoop(std::move(f));
  }

  TillParts& parts() { return *parts_; }
  CheckoutModal& checkout() { return *parts_->checkout; }

  void exec(const std::string& sql) { t_.run(tolvan::testing::execSql(t_.host(), sql)); }
  Json query(const std::string& sql) { return t_.run(tolvan::testing::querySql(t_.host(), sql)); }
  std::int64_t count(const std::string& table) {
    return query("SELECT COUNT(*) AS n FROM " + table)[0]["n"].get<std::int64_t>();
  }
  void setSettings(SettingsPatch patch) { t_.run(parts_->settings.save(std::move(patch))); }

  template <class F>
  auto read(F f) -> decltype(f(std::declval<const View&>())) {
    return onLoop([&] {
      const View* v = parts_->page->lastView();
      static const View empty;
      return f(v ? *v : empty);
    });
  }
  // Waits for the render of the last change to be the page's last view.
  void settle() {
    onLoop([] {});
    onLoop([] {});
  }
  // Waits until no command of the till is under way.
  void quiesce() {
    waitFor([&] {
      settle();
      return onLoop([&] { return parts_->host.running == 0; });
    }, "the till to be idle");
  }
  bool has(const std::string& id) {
    settle();
    return read([&](const View& v) { return view::findById(v.root(), id) != nullptr; });
  }
  std::string text(const std::string& id) {
    settle();
    return read([&](const View& v) {
      const Element* e = view::findById(v.root(), id);
      return e ? e->textContent() : std::string("<absent>");
    });
  }
  std::optional<std::string> attr(const std::string& id, const std::string& name) {
    settle();
    return read([&](const View& v) -> std::optional<std::string> {
      const Element* e = view::findById(v.root(), id);
      return e ? e->attribute(name) : std::nullopt;
    });
  }
  bool confirmEnabled() { return has("checkout-confirm") && !attr("checkout-confirm", "disabled").has_value(); }

  void fire(const std::string& id, Event event) {
    settle();
    const bool fired = read([&](const View& v) {
      const Element* e = view::findById(v.root(), id);
      return e != nullptr && view::fire(v, *e, event);
    });
    EXPECT_TRUE(fired) << "no handler for " << event.type << " on #" << id;
  }
  void click(const std::string& id) { fire(id, Event{.type = "click"}); }
  void type(const std::string& id, const std::string& value) { fire(id, Event{.type = "input", .value = value}); }

  bool waitFor(const std::function<bool()>& done, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "timed out waiting for " << what;
    return false;
  }
  bool waitForId(const std::string& id) {
    return waitFor([&] { return has(id); }, "#" + id);
  }

 private:
  Task<void> startParts() {
    parts_ = std::make_unique<TillParts>(t_.host());
    TillParts* p = parts_.get();
    co_await p->settings.load();
    p->tickets.hydrate(p->settings.state().data.get("open_carts"));
    p->persistence = persistTickets(p->tickets, p->settings, t_.loop().executor());
    p->page = std::make_unique<view::PageSession>(
        t_.loop(), [p](View& v) { if (p->checkout) p->checkout->render(v); }, [](std::string) {});
    p->checkout = std::make_unique<CheckoutModal>(CheckoutContext{
        t_.loop(), p->host, *p->page, p->tickets, p->settings, [p] { return saveTickets(p); }});
    p->checkout->onDone([p] { ++p->done; });
    p->checkout->onClose([p] { ++p->closed; });
    p->page->markDirty();
  }

  TestHost t_;
  std::unique_ptr<TillParts> parts_;
};

class CheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    till_.start();
    // A currency code that is not three letters prints as "12.34 EU" on any system.
    till_.setSettings({{"currency", "EU"}, {"tax_source", "manual"}, {"tax_rate", "21"}});
  }

  // Puts custom lines on the active ticket.
  void addLine(const std::string& name, double price, double qty = 1) {
    till_.onLoop([&] { till_.parts().tickets.addCustom(name, price, qty); });
  }
  void openCheckout() {
    till_.onLoop([&] { till_.checkout().open(); });
    ASSERT_TRUE(till_.waitForId("checkout-panel"));
  }
  const Ticket activeTicket() {
    return till_.onLoop([&] { return activeTicketOf(till_.parts().tickets.state()); });
  }
  bool onReceipt() { return till_.has("receipt"); }

  tolvan::testing::TempDir dir_;
  Till till_{dir_.path()};
};

TEST_F(CheckoutTest, SplitFillsTheBlankPartBlocksUntilCoveredAndRecordsEveryPartWithTheChange) {
  addLine("Item", 25);
  openCheckout();
  till_.click("checkout-split");  // cash, blank
  till_.click("checkout-part-add-card");

  // Card over the total: the blank cash part gets 0 and 5 is over.
  till_.type("checkout-part-card", "30");
  EXPECT_EQ(till_.text("checkout-remaining"), "Left to cover: -5.00 EU");
  EXPECT_EQ(till_.attr("checkout-remaining", "class"), "error");
  EXPECT_FALSE(till_.confirmEnabled());

  // Text that is not a number never counts as "the rest".
  till_.type("checkout-part-card", "ten");
  EXPECT_FALSE(till_.confirmEnabled());

  // "10,5" is 10.5: cash takes the 14.50 left, nothing remains.
  till_.type("checkout-part-card", "10,5");
  EXPECT_EQ(till_.text("checkout-remaining"), "Left to cover: 0.00 EU");
  EXPECT_EQ(till_.attr("checkout-remaining", "class"), "muted");
  EXPECT_THAT(till_.text("checkout-cash"), HasSubstr("Tendered (cash part: 14.50 EU)"));
  EXPECT_TRUE(till_.confirmEnabled());

  struct TenderedCase {
    const char* text;
    bool canConfirm;
    const char* change;
  };
  for (const TenderedCase& c : {TenderedCase{"abc", false, "Change: 0.00 EU"},
                                TenderedCase{"0x7fffffff", false, "Change: 0.00 EU"},
                                TenderedCase{"2e1", false, "Change: 0.00 EU"},
                                TenderedCase{"Infinity", false, "Change: 0.00 EU"},
                                TenderedCase{"10", false, "Change: 0.00 EU"},
                                TenderedCase{"", true, "Change: 0.00 EU"},
                                TenderedCase{"20.00", true, "Change: 5.50 EU"},
                                TenderedCase{" 20,00 ", true, "Change: 5.50 EU"}}) {
    SCOPED_TRACE(c.text);
    till_.type(CheckoutModal::kTenderedFieldId, c.text);
    EXPECT_EQ(till_.confirmEnabled(), c.canConfirm);
    EXPECT_EQ(till_.text("checkout-change"), c.change);
  }

  till_.click("checkout-confirm");
  ASSERT_TRUE(till_.waitFor([&] { return onReceipt(); }, "the receipt"));
  const Json payments = till_.query("SELECT method, amount, tendered, change_due FROM order_payments ORDER BY seq");
  EXPECT_EQ(payments, Json::parse(R"([{"method":"cash","amount":14.5,"tendered":20.0,"change_due":5.5},
                                       {"method":"card","amount":10.5,"tendered":null,"change_due":null}])"));
  EXPECT_EQ(till_.query("SELECT total, payment_method, change_due FROM orders"),
            Json::parse(R"([{"total":25.0,"payment_method":"cash+card","change_due":5.5}])"));
  EXPECT_EQ(till_.text("receipt-payment-0"), "Cash14.50 EU");
  EXPECT_EQ(till_.text("receipt-payment-1"), "Card10.50 EU");
  EXPECT_EQ(till_.text("receipt-change"), "Change5.50 EU");
}

// Every half-cent total from 0.005 to 9.995, with prices that include tax and
// with prices that exclude it: the heading, the cash part, the change, the
// receipt, the order row, its payment and its fiscal record all hold the total
// rounded half away from zero, which is what a cashier works out by hand. The
// lines are built so that the exact decimal total is the half cent; the double
// the tax arithmetic gives lies on either side of it.
TEST_F(CheckoutTest, EveryHalfCentTotalIsShownChargedAndRecordedAsOneAmount) {
  till_.setSettings({{"tax_rate", "25"}});
  std::vector<std::string> expected;  // per sale, in recording order
  for (const char* include : {"1", "0"}) {
    till_.setSettings({{"tax_prices_include", include}});
    for (int k = 0; k < 1000; ++k) {
      // Total (2k + 1) / 200: a price of 2 x the total (whole cents) for half a
      // unit with tax included, or for 0.4 of a unit plus 25 % on top.
      const double price = (2 * k + 1) / 100.0;
      addLine("Item", price, include == std::string("1") ? 0.5 : 0.4);
      const std::string amount = fmt::format("{}.{:02}", (k + 1) / 100, (k + 1) % 100);
      const std::string change = fmt::format("{}.{:02}", (1000 - k - 1) / 100, (1000 - k - 1) % 100);
      expected.push_back(amount);
      SCOPED_TRACE(std::string("prices include tax ") + include + ", total " + std::to_string(2 * k + 1) + "/200");

      openCheckout();
      EXPECT_EQ(till_.text("checkout-heading"), "Charge \u2014 " + amount + " EU");
      till_.type(CheckoutModal::kTenderedFieldId, "10");
      EXPECT_EQ(till_.text("checkout-change"), "Change: " + change + " EU");
      ASSERT_TRUE(till_.confirmEnabled());
      till_.click("checkout-confirm");
      ASSERT_TRUE(till_.waitFor([&] { return onReceipt(); }, "the receipt"));
      EXPECT_EQ(till_.text("receipt-total"), "Total" + amount + " EU");
      EXPECT_EQ(till_.text("receipt-payment-0"), "Cash" + amount + " EU");
      EXPECT_EQ(till_.text("receipt-change"), "Change" + change + " EU");
      till_.click("checkout-new-sale");
      if (HasFailure()) return;
    }
  }

  // What was stored: the same amounts, as the doubles of those decimals.
  const Json orders = till_.query(
      "SELECT o.total, o.subtotal + o.tax_total AS parts, o.amount_tendered, o.change_due, p.amount, "
      "f.payload FROM orders o JOIN order_payments p ON p.order_id = o.id "
      "JOIN fiscal_records f ON f.order_id = o.id ORDER BY o.ticket_number");
  ASSERT_EQ(orders.size(), expected.size());
  for (std::size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE("sale " + std::to_string(i + 1) + ", total " + expected[i]);
    const double total = jsToNumber(expected[i]);
    const Json& row = orders[i];
    EXPECT_EQ(row["total"].get<double>(), total);
    EXPECT_EQ(roundMoney(row["parts"].get<double>()), total) << "subtotal and tax add up to the total";
    EXPECT_EQ(row["amount"].get<double>(), total);
    EXPECT_EQ(row["amount_tendered"].get<double>(), 10.0);
    EXPECT_EQ(row["change_due"].get<double>(), normalizeCents(10 - total));
    const Json payload = Json::parse(row["payload"].get<std::string>());
    EXPECT_EQ(payload["total"].get<double>(), total);
    EXPECT_EQ(payload["payments"][0]["amount"].get<double>(), total);
    if (HasFailure()) return;
  }
}

TEST_F(CheckoutTest, RedeemsLocalPointsUpToWhatTheTicketAllows) {
  till_.exec("UPDATE customers SET loyalty_points = 500 WHERE id = 7");
  till_.exec("INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) "
             "VALUES (7, 500, 500, 'earned', '2025-01-01T00:00:00.000Z')");
  till_.setSettings({{"loyalty_source", "local"}, {"loyalty_enabled", "1"}});
  addLine("Gift box", 12.34);
  till_.onLoop([&] { till_.parts().tickets.setCustomer(TicketCustomer{7, "Ana Vidal"}); });
  openCheckout();

  ASSERT_TRUE(till_.waitForId("checkout-points-block"));
  EXPECT_EQ(till_.text("checkout-points-max"), "Use 246");
  till_.click("checkout-points-max");
  EXPECT_EQ(till_.text("checkout-heading"), "Charge \u2014 0.04 EU");
  EXPECT_EQ(till_.text("checkout-points-note"), "246 points, 12.30 EU off this ticket.");

  // More than the ticket allows stays typed, but only 246 apply.
  till_.type(CheckoutModal::kPointsFieldId, "1000");
  EXPECT_EQ(activeTicket().redeemedPoints, 1000);
  EXPECT_EQ(till_.attr(CheckoutModal::kPointsFieldId, "value"), "1000");
  EXPECT_EQ(till_.text("checkout-heading"), "Charge \u2014 0.04 EU");

  // With loyalty off nothing is offered and nothing applies.
  till_.setSettings({{"loyalty_source", "off"}});
  EXPECT_FALSE(till_.has("checkout-points-block"));
  EXPECT_EQ(till_.text("checkout-heading"), "Charge \u2014 12.34 EU");
  till_.setSettings({{"loyalty_source", "local"}});

  till_.fire("checkout-method", Event{.type = "change", .value = "card"});
  till_.click("checkout-confirm");
  ASSERT_TRUE(till_.waitFor([&] { return onReceipt(); }, "the receipt"));
  const Json order = till_.query("SELECT customer_id, total, points_spent FROM orders");
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0]["customer_id"], 7);
  EXPECT_EQ(order[0]["total"], 0.04);
  EXPECT_EQ(order[0]["points_spent"], 246);
  EXPECT_EQ(till_.query("SELECT loyalty_points FROM customers WHERE id = 7")[0]["loyalty_points"], 254);
  EXPECT_EQ(till_.query("SELECT points FROM loyalty_ledger WHERE type = 'spent'"), Json::parse(R"([{"points":-246}])"));
  EXPECT_EQ(till_.text("receipt-points"), "Points discount (246)\u221212.30 EU");
}

TEST_F(CheckoutTest, RecordsOneSaleWhateverArrivesWhileRecording) {
  addLine("Item", 3);
  openCheckout();
  ASSERT_TRUE(till_.confirmEnabled());

  // Everything the page may send before the first render of "Saving…" reaches it:
  // a second Confirm, Cancel, a press and a click on the backdrop.
  const view::Handler staleConfirm = till_.onLoop([&] {
    const View& v = *till_.parts().page->lastView();
    const view::Handler confirm = *v.handler("checkout:confirm");
    confirm(Event{.type = "click"});
    confirm(Event{.type = "click"});
    (*v.handler("checkout:cancel"))(Event{.type = "click"});
    (*v.handler("checkout:outside"))(Event{.type = "outside"});
    (*v.handler("checkout:backdrop"))(Event{.type = "click"});
    EXPECT_TRUE(till_.checkout().recording());
    EXPECT_TRUE(till_.checkout().isOpen());
    return confirm;
  });
  EXPECT_EQ(till_.text("checkout-confirm"), "Saving…");
  ASSERT_TRUE(till_.waitFor([&] { return onReceipt(); }, "the receipt"));

  // A Confirm aimed at the pay stage that lands on the receipt does nothing either.
  till_.onLoop([&] { staleConfirm(Event{.type = "click"}); });
  till_.quiesce();
  EXPECT_EQ(till_.count("orders"), 1);
  EXPECT_EQ(till_.parts().closed, 0);

  // The receipt stage ignores the backdrop; only "New sale" leaves it.
  till_.fire("checkout-panel", Event{.type = "outside"});
  till_.click("checkout");
  EXPECT_TRUE(onReceipt());
  till_.click("checkout-new-sale");
  EXPECT_FALSE(till_.has("checkout"));
  EXPECT_EQ(till_.parts().done, 1);
  EXPECT_TRUE(activeTicket().lines.empty());
}

// The sold ticket is closed and the tickets saved before the receipt shows; the
// checkout stays on show, "Saving…", all that time.
TEST_F(CheckoutTest, TheReceiptWaitsForTheTicketsToBeSaved) {
  addLine("Item", 3);
  till_.onLoop([&] {
    TillParts& p = till_.parts();
    p.saveGate = std::make_unique<boost::asio::steady_timer>(till_.t().loop().executor());
    p.saveGate->expires_at(boost::asio::steady_timer::time_point::max());
  });
  const std::string soldId = activeTicket().id;
  openCheckout();
  till_.click("checkout-confirm");
  ASSERT_TRUE(till_.waitFor([&] { return activeTicket().id != soldId; }, "the sold ticket to close"));
  EXPECT_EQ(till_.count("orders"), 1);
  EXPECT_TRUE(till_.onLoop([&] { return till_.checkout().isOpen() && till_.checkout().recording(); }));
  EXPECT_EQ(till_.text("checkout-confirm"), "Saving…");
  EXPECT_FALSE(onReceipt());

  till_.onLoop([&] { till_.parts().saveGate->cancel(); });
  ASSERT_TRUE(till_.waitFor([&] { return onReceipt(); }, "the receipt"));
  EXPECT_EQ(till_.text("receipt-total"), "Total3.00 EU");
}

TEST_F(CheckoutTest, BackdropClosesThePayStageOnlyForAPressAndClickOutside) {
  addLine("Item", 3);
  openCheckout();
  // A drag that starts in the panel ends in a click on the backdrop alone.
  till_.click("checkout");
  EXPECT_TRUE(till_.has("checkout"));
  till_.fire("checkout-panel", Event{.type = "outside"});
  till_.click("checkout");
  EXPECT_FALSE(till_.has("checkout"));
  EXPECT_EQ(till_.parts().closed, 1);
  EXPECT_EQ(activeTicket().lines.size(), 1u);
}

TEST_F(CheckoutTest, TheTenderedFieldTakesTheFocusEachTimeItShows) {
  addLine("Item", 3);
  auto focused = [&] {
    till_.settle();
    return till_.read([](const View& v) { return v.focusRequest() ? v.focusRequest()->elementId : std::string(); });
  };
  openCheckout();
  EXPECT_EQ(focused(), CheckoutModal::kTenderedFieldId);
  till_.type(CheckoutModal::kTenderedFieldId, "5");
  EXPECT_EQ(focused(), "");  // typing in it does not ask again
  till_.fire("checkout-method", Event{.type = "change", .value = "card"});
  EXPECT_FALSE(till_.has(CheckoutModal::kTenderedFieldId));
  till_.fire("checkout-method", Event{.type = "change", .value = "cash"});
  EXPECT_EQ(focused(), CheckoutModal::kTenderedFieldId);
  EXPECT_EQ(till_.attr(CheckoutModal::kTenderedFieldId, "value"), "5");  // kept as typed
}

TEST_F(CheckoutTest, AFailedRecordingShowsTheErrorKeepsTheTicketAndCanBeRetried) {
  addLine("Item", 3, 2);
  till_.exec("CREATE TRIGGER fail_orders BEFORE INSERT ON orders BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  openCheckout();
  const std::string ticketId = activeTicket().id;
  till_.click("checkout-confirm");
  ASSERT_TRUE(till_.waitForId("checkout-error"));
  EXPECT_THAT(till_.text("checkout-error"), HasSubstr("disk on fire"));
  EXPECT_FALSE(onReceipt());
  EXPECT_TRUE(till_.confirmEnabled());
  EXPECT_EQ(activeTicket().id, ticketId);
  EXPECT_EQ(activeTicket().lines.size(), 1u);
  EXPECT_EQ(till_.count("orders"), 0);
  EXPECT_EQ(till_.count("fiscal_records"), 0);

  till_.exec("DROP TRIGGER fail_orders");
  till_.click("checkout-confirm");
  ASSERT_TRUE(till_.waitFor([&] { return onReceipt(); }, "the receipt"));
  EXPECT_FALSE(till_.has("checkout-error"));
  EXPECT_EQ(till_.count("orders"), 1);
  EXPECT_EQ(till_.query("SELECT total FROM orders")[0]["total"], 6.0);
  EXPECT_NE(activeTicket().id, ticketId);
}

// A program that ends on the receipt stage (killed, or closed before "New sale")
// must not bring the sold ticket back: it would be charged twice.
TEST(CheckoutRestartTest, TheSoldTicketNeverComesBackAfterARestart) {
  tolvan::testing::TempDir dir;
  std::string soldId;
  std::string otherId;
  {
    Till till(dir.path());
    till.start();
    till.setSettings({{"currency", "EU"}});
    till.onLoop([&] {
      TicketStore& tickets = till.parts().tickets;
      tickets.addCustom("Sold", 4);
      soldId = tickets.state().activeId;
      tickets.open();
      tickets.addCustom("Waiting", 7, 2);
      otherId = tickets.state().activeId;
      tickets.select(soldId);
      till.checkout().open();
    });
    ASSERT_TRUE(till.waitForId("checkout-panel"));
    till.fire("checkout-method", Event{.type = "change", .value = "card"});
    till.click("checkout-confirm");
    ASSERT_TRUE(till.waitFor([&] { return till.has("receipt"); }, "the receipt"));
    EXPECT_EQ(till.text("receipt-total"), "Total4.00 EU");
    // Ended here: no "New sale", no save at exit.
  }
  Till again(dir.path());
  again.start();
  const OpenTickets back = again.onLoop([&] { return again.parts().tickets.state(); });
  ASSERT_EQ(back.carts.size(), 1u);
  EXPECT_EQ(back.carts[0].id, otherId);
  EXPECT_EQ(back.activeId, otherId);
  ASSERT_EQ(back.carts[0].lines.size(), 1u);
  EXPECT_EQ(back.carts[0].lines[0].name, "Waiting");
  EXPECT_EQ(back.carts[0].lines[0].qty, 2);
  EXPECT_EQ(again.count("orders"), 1);
}

}  // namespace
}  // namespace tolvan::ui::screens
