#include "ui/screens/sale/sale_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ui/core/i18n.h"
#include "ui/screens/sale/category_dropdown.h"
#include "ui/shell/shell_test_harness.h"

namespace tolvan::ui::screens {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using shell::testing::HeldSelects;
using shell::testing::PageHarness;
using view::Element;
using view::Event;
using view::View;

// The sale screen alone on a page, over its own stores, on the sale fixture's
// catalogue: 1 Coffee (SKU-1, barcode 8400000000011, 2.50, rate 10, stock 10),
// 2 Croissant (SKU-2, 1.80, rate 10, stock 5), 3 Bag (no SKU, 0.10, rate 21, no
// stock), 10 T-shirt (variable, SKU TEE) with its variation 11 T-shirt M
// (TEE-M, 15, rate 21); customer 7 Ana Vidal.
class SaleHarness : public PageHarness {
 public:
  SaleHarness() : held_(host()), settings_(host()) { t().run(tolvan::testing::seedSaleFixture(host())); }
  ~SaleHarness() override { unmount(); }

  HeldSelects& held() { return held_; }

  void mount() {
    t().run(settings_.load());
    openPage([this](View& v) {
      if (screen_) screen_->render(v);
    });
    onLoop([&] {
      screen_ = std::make_unique<SaleScreen>(SaleContext{t().loop(), held_, page(), settings_, tickets_, {}});
    });
    ASSERT_TRUE(waitForId("k-tile-1"));  // the grid has answered
  }
  void unmount() {
    onLoop([&] { screen_.reset(); });
    closePage();
  }

  // Acts on the stores directly, on the loop.
  template <class F>
  void withTickets(F f) {
    onLoop([&] { f(tickets_); });
  }
  Ticket active() {
    return onLoop([&] { return activeTicketOf(tickets_.state()); });
  }
  OpenTickets all() {
    return onLoop([&] { return tickets_.state(); });
  }
  std::vector<std::pair<std::string, double>> lines() {
    std::vector<std::pair<std::string, double>> out;
    for (const TicketLine& l : active().lines) out.emplace_back(l.name, l.qty);
    return out;
  }
  void scan(const std::string& code) { keyUp("scan", "Enter", code); }

  // Polls `done` (on the loop) until it holds.
  bool until(const std::function<bool()>& done, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (onLoop([&] { return done(); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "timed out waiting for " << what << "; the window shows: " << html();
    return false;
  }
  bool untilLines(const std::vector<std::pair<std::string, double>>& expected) {
    return until([&] {
      std::vector<std::pair<std::string, double>> now;
      for (const TicketLine& l : activeTicketOf(tickets_.state()).lines) now.emplace_back(l.name, l.qty);
      return now == expected;
    }, "the ticket's lines");
  }
  bool hasClass(const std::string& id, const std::string& cls) {
    return read([&](const View& v) {
      const Element* e = view::findById(v.root(), id);
      return e != nullptr && e->hasClass(cls);
    });
  }
  std::vector<std::string> textsOf(const std::string& cls) {
    return read([&](const View& v) {
      std::vector<std::string> out;
      for (const Element* e : view::findAllByClass(v.root(), cls)) out.push_back(e->textContent());
      return out;
    });
  }
  // Whether a render sent since message number `from` asked for the focus on `id`.
  bool focusedSince(std::size_t from, const std::string& id) {
    const std::vector<std::string> all = sent();
    const std::string wanted = R"("focus":{"id":")" + id + "\"";
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].find(wanted) != std::string::npos) return true;
    return false;
  }
  // Fires the page's "outside" then "click" on an overlay's backdrop: a press
  // and a click that both land outside the panel.
  void clickBackdrop(const std::string& name) {
    fire(name + "-panel", Event{.type = "outside"});
    click(name);
  }
  std::string money(double amount) { return formatMoney(amount, "EUR"); }

 private:
  HeldSelects held_;
  SettingsStore settings_;
  TicketStore tickets_;
  std::unique_ptr<SaleScreen> screen_;
};

TEST(SaleScreenScan, AddsByCodeRaisesTheQuantityAndNamesTheCodeNotFound) {
  SaleHarness h;
  h.mount();
  EXPECT_TRUE(h.focusedSince(0, "scan"));  // from the first render on
  EXPECT_EQ(h.attr("scan", "data-clear-on-enter"), "");

  h.scan("SKU-1");
  ASSERT_TRUE(h.untilLines({{"Coffee", 1}}));
  h.scan(" 8400000000011 ");  // its barcode, with the blanks a field may carry
  ASSERT_TRUE(h.untilLines({{"Coffee", 2}}));
  EXPECT_FALSE(h.has("scan-message"));

  h.scan(" nope ");
  ASSERT_TRUE(h.waitForText("scan-message", "No results for \"nope\""));
  EXPECT_TRUE(h.hasClass("scan-message", "error"));
  h.scan("TEE");  // a variable product is never found by its code
  ASSERT_TRUE(h.waitForText("scan-message", "No results for \"TEE\""));
  h.scan("TEE-M");  // its variation is
  ASSERT_TRUE(h.untilLines({{"Coffee", 2}, {"T-shirt M", 1}}));
  ASSERT_TRUE(h.waitFor([](const View& v) { return view::findById(v.root(), "scan-message") == nullptr; },
                        "the message to go"));

  // Enter on blanks does nothing at all.
  h.scan("   ");
  h.scan("");
  h.renderAgain();
  EXPECT_EQ(h.lines(), (std::vector<std::pair<std::string, double>>{{"Coffee", 2}, {"T-shirt M", 1}}));
  EXPECT_FALSE(h.has("scan-message"));
}

TEST(SaleScreenScan, CodesScannedFasterThanTheLookupsAreAllAddedInScanOrder) {
  SaleHarness h;
  h.held().hold("SKU-2");  // the first code's lookup answers last
  h.mount();
  const std::vector<std::string> codes = {"SKU-2", "SKU-1", "zzz", "TEE-M", "SKU-1", "SKU-2"};
  // All of them arrive before any lookup answers, each Enter with its own code,
  // as a scanner types them.
  h.onLoop([&] {
    const View* v = h.page().lastView();
    const Element* field = view::findById(v->root(), "scan");
    for (const std::string& code : codes) {
      view::fire(*v, *field, Event{.type = "input", .value = code});
      view::fire(*v, *field, Event{.type = "keyup", .value = code, .key = "Enter"});
    }
  });
  ASSERT_TRUE(h.untilLines({{"Croissant", 2}, {"Coffee", 2}, {"T-shirt M", 1}}));
  // The last code was found, so no message is left.
  h.renderAgain();
  EXPECT_FALSE(h.has("scan-message"));
}

TEST(SaleScreenGrid, BestSellersHeadingOnlyOnTheUnfilteredGridAndOnlyTheLatestAnswerShows) {
  SaleHarness h;
  h.exec("INSERT INTO orders (id, total, created_at) VALUES ('o1', 7.5, '2025-03-01T09:00:00.000Z')");
  h.exec("INSERT INTO order_items (order_id, product_id, name, qty, unit_price, line_total) "
         "VALUES ('o1', 2, 'Croissant', 3, 1.8, 5.4)");
  h.exec("UPDATE products SET featured = 1 WHERE id = 1");
  h.mount();
  ASSERT_TRUE(h.waitForText("top-sellers", "Best sellers"));
  EXPECT_EQ(h.textsOf("tile-name").front(), "Croissant");  // the best seller comes first

  // Tile texts: price and stock, no stock text without stock tracking, and the
  // variable product's "several options".
  EXPECT_EQ(h.text("k-tile-2"), "Croissant" + h.money(1.8) + " Stock: 5");
  EXPECT_EQ(h.text("k-tile-3"), "Bag" + h.money(0.1));
  EXPECT_EQ(h.text("k-tile-10"), "T-shirtSeveral options");

  h.type("search", "   ");  // blanks: still the unfiltered grid
  h.renderAgain();
  EXPECT_TRUE(h.has("top-sellers"));

  h.click("filter-featured");
  ASSERT_TRUE(h.waitFor([](const View& v) { return view::findAllByClass(v.root(), "tile").size() == 1; }, "one tile"));
  EXPECT_FALSE(h.has("top-sellers"));
  EXPECT_EQ(h.attr("filter-featured", "aria-pressed"), "true");
  EXPECT_TRUE(h.hasClass("filter-featured", "active"));
  h.click("filter-featured");
  ASSERT_TRUE(h.waitForId("top-sellers"));

  // "Cof" answers late; "Croi" is typed after it and answers first. The grid
  // shows the answer to the latest text, and keeps it when the older one lands.
  h.held().hold("%Cof%");
  h.type("search", "Cof");
  h.type("search", "Croi");
  ASSERT_TRUE(h.waitFor([](const View& v) { return view::findAllByClass(v.root(), "tile").size() == 1; },
                        "the latest answer"));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  h.renderAgain();
  EXPECT_THAT(h.textsOf("tile-name"), ElementsAre("Croissant"));
  EXPECT_FALSE(h.has("top-sellers"));

  h.type("search", "no such thing");
  ASSERT_TRUE(h.waitForText("no-products", "No products to show."));
}

TEST(SaleScreenGrid, TheVariationChooserAddsAVariationAndClosesOnlyByItsOwnWays) {
  SaleHarness h;
  h.exec("INSERT INTO products (id, type, sku, name, price) VALUES (12, 'variable', 'SCARF', 'Scarf', 0)");
  h.mount();
  h.click("k-tile-10");
  ASSERT_TRUE(h.waitForId("k-variation-11"));
  EXPECT_EQ(h.text("chooser-title"), "T-shirt");
  EXPECT_TRUE(h.hasClass("chooser-panel", "wide"));
  EXPECT_TRUE(h.lines().empty());

  // A click on the backdrop whose press began in the panel (a text drag) does
  // not close it; a press and click on the backdrop do, adding nothing.
  h.click("chooser");
  h.renderAgain();
  EXPECT_TRUE(h.has("chooser"));
  h.clickBackdrop("chooser");
  ASSERT_TRUE(h.waitFor([](const View& v) { return view::findById(v.root(), "chooser") == nullptr; }, "closed"));
  EXPECT_TRUE(h.lines().empty());

  h.click("k-tile-10");
  ASSERT_TRUE(h.waitForId("k-variation-11"));
  h.click("k-variation-11");
  ASSERT_TRUE(h.untilLines({{"T-shirt M", 1}}));
  h.renderAgain();
  EXPECT_FALSE(h.has("chooser"));

  h.click("k-tile-12");
  ASSERT_TRUE(h.waitForText("no-variations", "This product has no variations synced yet."));
  h.click("chooser-close");
  ASSERT_TRUE(h.waitFor([](const View& v) { return view::findById(v.root(), "chooser") == nullptr; }, "closed"));
}

TEST(TicketTabs, OpenSixCloseOneLabelsFollowPositionsAndTicketsWithLinesAsk) {
  SaleHarness h;
  h.mount();
  EXPECT_FALSE(h.read([](const View& v) { return view::findByClass(v.root(), "cart-tab-close") != nullptr; }));
  for (int i = 0; i < 5; ++i) h.click("ticket-add");
  EXPECT_EQ(h.all().carts.size(), 6u);
  h.renderAgain();
  EXPECT_EQ(h.attr("ticket-add", "disabled"), "");
  EXPECT_EQ(h.attr("ticket-add", "title"), "New ticket");
  h.click("ticket-add");  // the page's disabled button is no guard; the store refuses a seventh
  EXPECT_EQ(h.all().carts.size(), 6u);
  EXPECT_THAT(h.textsOf("cart-tab-name"),
              ElementsAre("Ticket 1", "Ticket 2", "Ticket 3", "Ticket 4", "Ticket 5", "Ticket 6"));

  OpenTickets t = h.all();
  // Ticket 2 is empty but has a customer: it closes without a question.
  h.click("ticket-name-" + t.carts[1].id);
  h.withTickets([](TicketStore& s) { s.setCustomer(TicketCustomer{7, "Ana Vidal"}); });
  h.renderAgain();
  EXPECT_EQ(h.text("ticket-name-" + t.carts[1].id), "Ana Vidal");
  h.click("ticket-close-" + t.carts[1].id);
  h.renderAgain();
  EXPECT_FALSE(h.has("sheet-close-ticket"));
  EXPECT_EQ(h.all().carts.size(), 5u);
  EXPECT_THAT(h.textsOf("cart-tab-name"), ElementsAre("Ticket 1", "Ticket 2", "Ticket 3", "Ticket 4", "Ticket 5"));
  EXPECT_EQ(h.text("ticket-name-" + t.carts[2].id), "Ticket 2");  // was 3

  // Ticket 3 (now 2) with three lines asks first.
  const std::string third = t.carts[2].id;
  h.click("ticket-name-" + third);
  for (const char* code : {"SKU-1", "SKU-2", "TEE-M"}) h.scan(code);
  ASSERT_TRUE(h.untilLines({{"Coffee", 1}, {"Croissant", 1}, {"T-shirt M", 1}}));
  h.click("ticket-close-" + third);
  ASSERT_TRUE(h.waitForId("sheet-close-ticket"));
  EXPECT_EQ(h.attr("sheet-close-ticket", "data-open"), "1");
  EXPECT_EQ(h.attr("sheet-close-ticket", "data-dismissible"), "1");
  EXPECT_THAT(h.text("close-ticket-warning"), HasSubstr("It has 3 lines on it."));
  h.click("close-ticket-cancel");
  h.renderAgain();
  EXPECT_FALSE(h.has("sheet-close-ticket"));
  EXPECT_EQ(h.all().carts.size(), 5u);
  // Escape closes the sheet (the page reports the dialog's close): kept too.
  h.click("ticket-close-" + third);
  ASSERT_TRUE(h.waitForId("sheet-close-ticket"));
  h.fire("sheet-close-ticket", Event{.type = "close"});
  h.renderAgain();
  EXPECT_FALSE(h.has("sheet-close-ticket"));
  EXPECT_EQ(h.all().carts.size(), 5u);

  h.click("ticket-close-" + third);
  ASSERT_TRUE(h.waitForId("close-ticket-confirm"));
  h.click("close-ticket-confirm");
  h.renderAgain();
  const OpenTickets after = h.all();
  ASSERT_EQ(after.carts.size(), 4u);
  EXPECT_EQ(after.activeId, t.carts[0].id);  // its left neighbour
  EXPECT_THAT(h.textsOf("cart-tab-name"), ElementsAre("Ticket 1", "Ticket 2", "Ticket 3", "Ticket 4"));
}

TEST(SaleScreenLines, QuantityFieldAndButtons) {
  SaleHarness h;
  h.mount();
  for (const char* code : {"SKU-1", "SKU-2", "TEE-M"}) h.scan(code);
  ASSERT_TRUE(h.untilLines({{"Coffee", 1}, {"Croissant", 1}, {"T-shirt M", 1}}));

  h.type("line-qty-1", "2,5");  // a comma as the decimal mark
  ASSERT_TRUE(h.untilLines({{"Coffee", 2.5}, {"Croissant", 1}, {"T-shirt M", 1}}));
  h.type("line-qty-1", "abc");  // not a number: refused, said, never 0
  ASSERT_TRUE(h.waitForText("line-qty-error-1", "That is not a quantity. Type it like 2 or 1,5."));
  EXPECT_THAT(h.lines().front(), Pair("Coffee", 2.5));
  EXPECT_EQ(h.attr("line-qty-1", "value"), "abc");
  EXPECT_EQ(h.attr("line-qty-1", "inputmode"), "decimal");
  h.click("line-plus-1");
  ASSERT_TRUE(h.untilLines({{"Coffee", 3.5}, {"Croissant", 1}, {"T-shirt M", 1}}));
  h.renderAgain();
  EXPECT_FALSE(h.has("line-qty-error-1"));
  EXPECT_EQ(h.attr("line-qty-1", "value"), "3.5");

  h.type("line-qty-1", "");  // emptied: the line goes at once
  ASSERT_TRUE(h.untilLines({{"Croissant", 1}, {"T-shirt M", 1}}));
  h.type("line-qty-11", "0");
  ASSERT_TRUE(h.untilLines({{"Croissant", 1}}));
  h.click("line-minus-2");  // at quantity 1
  ASSERT_TRUE(h.untilLines({}));
  h.renderAgain();
  EXPECT_EQ(h.text("empty-cart"), "The ticket is empty. Scan or tap a product to add it.");
  EXPECT_EQ(h.attr("sale-clear", "disabled"), "");
  EXPECT_EQ(h.attr("sale-checkout", "disabled"), "");
  // A customer can still be set on the empty ticket.
  EXPECT_EQ(h.attr("customer-open", "disabled"), std::nullopt);
}

TEST(SaleScreenLines, BadgesAndTaxRowsFollowTheLines) {
  SaleHarness h;
  h.mount();
  // A custom line at the fallback rate (0 here): no tax, only the total.
  h.withTickets([](TicketStore& s) { s.addCustom("Gift wrap", 1.2); });
  h.renderAgain();
  EXPECT_FALSE(h.has("total-net"));
  EXPECT_FALSE(h.has("total-tax"));
  EXPECT_EQ(h.text("total-total"), "Total" + h.money(1.2));

  h.scan("SKU-1");  // rate 10
  ASSERT_TRUE(h.untilLines({{"Gift wrap", 1}, {"Coffee", 1}}));
  h.renderAgain();
  EXPECT_EQ(h.text("total-tax"), "VAT (10%)" + h.money(2.5 - 2.5 / 1.1));
  EXPECT_EQ(h.text("total-net"), "Net" + h.money(1.2 + 2.5 / 1.1));
  h.scan("TEE-M");  // rate 21: two rates
  ASSERT_TRUE(h.untilLines({{"Gift wrap", 1}, {"Coffee", 1}, {"T-shirt M", 1}}));
  h.renderAgain();
  EXPECT_THAT(h.text("total-tax"), ::testing::StartsWith("VAT"));
  EXPECT_THAT(h.text("total-tax"), ::testing::Not(HasSubstr("%")));
  EXPECT_EQ(h.text("total-total"), "Total" + h.money(1.2 + 2.5 + 15));

  h.withTickets([](TicketStore& s) {
    s.setUnitPrice(1, 2.25);   // 10 % under its list price
    s.setUnitPrice(11, 18);    // 20 % over
  });
  h.renderAgain();
  EXPECT_EQ(h.text("line-total-1"), h.money(2.25) + "\u221210%");
  EXPECT_TRUE(h.read([](const View& v) {
    const Element* total = view::findById(v.root(), "line-total-1");
    return view::findByClass(*total, "line-discount") != nullptr && view::findByClass(*total, "line-surcharge") == nullptr;
  }));
  EXPECT_EQ(h.text("line-total-11"), h.money(18) + "+20%");
  EXPECT_EQ(h.attr("line-total-11", "title"), "Change price or discount");
  EXPECT_FALSE(h.read([](const View& v) {
    return view::findByClass(*view::findById(v.root(), "line-total--1"), "line-discount") != nullptr;
  }));
}

TEST(CustomerPicker, PickingSearchingAndRemovingResetThePoints) {
  SaleHarness h;
  h.exec("INSERT INTO customers (id, first_name, last_name, email) VALUES (8, 'Bruno', 'Sanz', 'b@example.com'), "
         "(-5, 'Nico', '', '')");
  h.mount();
  EXPECT_EQ(h.text("customer-open"), "Add customer");
  std::size_t from = h.sent().size();
  h.click("customer-open");
  ASSERT_TRUE(h.waitForId("k-customer-7"));
  EXPECT_TRUE(h.focusedSince(from, "customer-search"));
  EXPECT_EQ(h.text("k-customer--5"), "Nico (new, unsynced)");
  h.type("customer-search", "zzz");
  ASSERT_TRUE(h.waitForText("customer-none", "No results"));
  h.type("customer-search", "Ana");
  ASSERT_TRUE(h.waitForId("k-customer-7"));
  EXPECT_FALSE(h.has("k-customer-8"));
  h.click("k-customer-7");
  ASSERT_TRUE(h.waitForText("customer-open", "Customer: Ana Vidal"));
  EXPECT_FALSE(h.has("customer-picker"));
  EXPECT_EQ(h.active().customer, (TicketCustomer{7, "Ana Vidal"}));

  // Picking again, even the same customer, puts the redeemed points back to 0.
  h.withTickets([](TicketStore& s) { s.setRedeemedPoints(40); });
  h.click("customer-open");
  ASSERT_TRUE(h.waitForId("k-customer-7"));
  h.click("k-customer-7");
  h.renderAgain();
  EXPECT_EQ(h.active().redeemedPoints, 0);
  EXPECT_EQ(h.active().customer->id, 7);

  h.withTickets([](TicketStore& s) { s.setRedeemedPoints(40); });
  h.click("customer-remove");
  h.renderAgain();
  EXPECT_EQ(h.active().customer, std::nullopt);
  EXPECT_EQ(h.active().redeemedPoints, 0);
  EXPECT_FALSE(h.has("customer-remove"));

  // The backdrop closes the picker without choosing.
  h.click("customer-open");
  ASSERT_TRUE(h.waitForId("customer-picker"));
  h.clickBackdrop("customer-picker");
  h.renderAgain();
  EXPECT_FALSE(h.has("customer-picker"));
  EXPECT_EQ(h.active().customer, std::nullopt);
}

TEST(CustomerPicker, CreatesACustomerAtTheTillAndSelectsIt) {
  SaleHarness h;
  h.mount();
  h.click("customer-open");
  ASSERT_TRUE(h.waitForId("customer-new"));
  std::size_t from = h.sent().size();
  h.click("customer-new");
  ASSERT_TRUE(h.waitForId("customer-create"));
  EXPECT_TRUE(h.focusedSince(from, "customer-first"));
  h.type("customer-last", "Soler");
  h.renderAgain();
  EXPECT_EQ(h.attr("customer-create", "disabled"), "");  // a last name alone is not enough
  h.click("customer-create");  // refused here too
  h.type("customer-email", "eva@example.com");
  h.renderAgain();
  EXPECT_EQ(h.attr("customer-create", "disabled"), std::nullopt);
  // Back keeps the form; a double tap makes one customer.
  h.click("customer-back");
  ASSERT_TRUE(h.waitForId("customer-search"));
  h.click("customer-new");
  ASSERT_TRUE(h.waitForId("customer-create"));
  EXPECT_EQ(h.attr("customer-email", "value"), "eva@example.com");
  h.type("customer-first", "Eva");
  h.onLoop([&] {
    const View* v = h.page().lastView();
    const Element* create = view::findById(v->root(), "customer-create");
    view::fire(*v, *create, Event{.type = "click"});
    view::fire(*v, *create, Event{.type = "click"});
  });
  ASSERT_TRUE(h.waitForText("customer-open", "Customer: Eva Soler"));
  const std::optional<TicketCustomer> customer = h.active().customer;
  ASSERT_TRUE(customer);
  EXPECT_LT(customer->id, 0);
  const Json rows = h.query("SELECT id, first_name, last_name, email FROM customers WHERE id < 0");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"].get<std::int64_t>(), customer->id);
  EXPECT_EQ(rows[0]["email"], "eva@example.com");
  EXPECT_FALSE(h.has("customer-picker"));
}

TEST(MiscItemSheet, ReadsEitherDecimalMarkAndRefusesTextThatIsNotANumber) {
  SaleHarness h;
  h.mount();
  EXPECT_EQ(h.attr("sheet-misc-item", "data-open"), "0");
  std::size_t from = h.sent().size();
  h.click("misc-open");
  ASSERT_TRUE(h.waitForId("misc-name"));
  EXPECT_EQ(h.attr("sheet-misc-item", "data-open"), "1");
  EXPECT_TRUE(h.focusedSince(from, "misc-name"));
  EXPECT_EQ(h.attr("misc-price", "inputmode"), "decimal");
  EXPECT_EQ(h.attr("misc-price", "type"), "text");

  h.type("misc-name", "   ");
  h.type("misc-price", "2,50");
  h.renderAgain();
  EXPECT_EQ(h.attr("misc-add", "disabled"), "");  // a description of blanks
  h.type("misc-name", "Gift wrap");
  h.type("misc-price", "abc");
  ASSERT_TRUE(h.waitForText("misc-price-error", "That is not an amount. Type it like 2,50 or 2.50."));
  EXPECT_EQ(h.attr("misc-add", "disabled"), "");
  h.click("misc-add");
  h.keyUp("misc-price", "Enter", "abc");
  h.renderAgain();
  EXPECT_TRUE(h.lines().empty());  // never read as 0

  h.type("misc-price", "2,50");
  for (const char* qty : {"0", "", "x"}) {
    h.type("misc-qty", qty);
    h.renderAgain();
    EXPECT_EQ(h.attr("misc-add", "disabled"), "") << qty;
  }
  EXPECT_EQ(h.text("misc-qty-error"), "That is not a quantity. Type it like 2 or 1,5.");
  h.keyUp("misc-qty", "Enter", "2");  // Enter in the quantity field adds and closes
  ASSERT_TRUE(h.untilLines({{"Gift wrap", 2}}));
  EXPECT_EQ(h.active().lines[0].unitPrice, 2.5);
  EXPECT_EQ(h.active().lines[0].productId, -1);
  h.renderAgain();
  EXPECT_EQ(h.attr("sheet-misc-item", "data-open"), "0");

  // Every opening starts afresh; an empty price adds a line at 0.
  h.click("misc-open");
  ASSERT_TRUE(h.waitForId("misc-name"));
  EXPECT_EQ(h.attr("misc-price", "value"), "");
  EXPECT_EQ(h.attr("misc-qty", "value"), "1");
  h.type("misc-name", "Sample");
  h.click("misc-add");
  ASSERT_TRUE(h.untilLines({{"Gift wrap", 2}, {"Sample", 1}}));
  EXPECT_EQ(h.active().lines[1].unitPrice, 0);

  // Escape (the dialog's close) closes it and adds nothing.
  h.click("misc-open");
  ASSERT_TRUE(h.waitForId("misc-name"));
  h.type("misc-name", "Nothing");
  h.fire("sheet-misc-item", Event{.type = "close"});
  h.renderAgain();
  EXPECT_EQ(h.attr("sheet-misc-item", "data-open"), "0");
  EXPECT_EQ(h.active().lines.size(), 2u);
}

TEST(LinePriceSheet, PresetsComeOffTheListPriceAndATypedPriceIsClampedOrRefused) {
  SaleHarness h;
  h.mount();
  h.scan("SKU-1");  // list price 2.50
  ASSERT_TRUE(h.untilLines({{"Coffee", 1}}));
  h.withTickets([](TicketStore& s) { s.setUnitPrice(1, 2.25); });

  auto open = [&] {
    h.click("line-total-1");
    ASSERT_TRUE(h.waitForId("line-price-input"));
  };
  std::size_t from = h.sent().size();
  open();
  EXPECT_EQ(h.attr("sheet-line-price", "data-open"), "1");
  EXPECT_EQ(h.attr("line-price-input", "value"), "2.25");
  EXPECT_TRUE(h.focusedSince(from, "line-price-input"));
  EXPECT_EQ(h.attr("preset-10", "aria-pressed"), "true");
  EXPECT_TRUE(h.hasClass("preset-10", "active"));
  EXPECT_EQ(h.text("preset-0"), "No discount");
  EXPECT_EQ(h.text("preset-5"), "\u22125%");
  h.click("preset-5");  // off the list price, not off 2.25
  h.renderAgain();
  EXPECT_EQ(h.active().lines[0].unitPrice, 2.38);
  EXPECT_FALSE(h.has("sheet-line-price"));

  // A text that is not a number changes nothing, by button or by Enter.
  open();
  h.type("line-price-input", "abc");
  ASSERT_TRUE(h.waitForText("line-price-error", "That is not an amount. Type it like 2,50 or 2.50."));
  EXPECT_EQ(h.attr("line-price-apply", "disabled"), "");
  h.click("line-price-apply");
  h.keyUp("line-price-input", "Enter", "abc");
  h.renderAgain();
  EXPECT_EQ(h.active().lines[0].unitPrice, 2.38);
  EXPECT_TRUE(h.has("sheet-line-price"));
  h.fire("sheet-line-price", Event{.type = "close"});  // Escape leaves the line as it was
  h.renderAgain();
  EXPECT_FALSE(h.has("sheet-line-price"));
  EXPECT_EQ(h.active().lines[0].unitPrice, 2.38);

  // Above the list price: the hint says so, and the line shows its surcharge.
  open();
  h.type("line-price-input", "3");
  ASSERT_TRUE(h.waitForText("line-price-hint", "+20% on top. Line: " + h.money(3)));
  h.keyUp("line-price-input", "Enter", "3");
  h.renderAgain();
  EXPECT_EQ(h.active().lines[0].unitPrice, 3);
  EXPECT_EQ(h.textsOf("line-surcharge"), std::vector<std::string>{"+20%"});
  open();
  EXPECT_EQ(h.attr("preset-0", "aria-pressed"), "true");  // at or above the list price
  h.click("line-price-cancel");
  h.renderAgain();

  struct Case {
    const char* typed;
    double price;
  } cases[] = {{"2,2", 2.2}, {"12.345", 12.35}, {"-3", 0}, {"", 0}, {" 1.5 ", 1.5}};
  for (const Case& c : cases) {
    open();
    h.type("line-price-input", c.typed);
    h.click("line-price-apply");
    h.renderAgain();
    EXPECT_EQ(h.active().lines[0].unitPrice, c.price) << c.typed;
  }
}

TEST(CategoryDropdown, MatchesOverAllOfUnicodeAndABlankFilterListsAll) {
  const std::vector<CategoryOption> categories = {{1, "Bebidas"}, {2, "ÉPICERIE fine"}, {3, "Çay"}, {4, "Panadería"}};
  struct Case {
    const char* filter;
    std::vector<std::int64_t> ids;
  } cases[] = {{"", {1, 2, 3, 4}},   {"   ", {1, 2, 3, 4}}, {" épi ", {2}}, {"ÇAY", {3}},
               {"DERÍA", {4}},       {"zz", {}},            {"e", {1, 2, 4}}};
  for (const Case& c : cases) {
    std::vector<std::int64_t> got;
    for (const CategoryOption* o : matchingCategories(categories, c.filter)) got.push_back(o->id);
    EXPECT_EQ(got, c.ids) << "'" << c.filter << "'";
  }
}

TEST(CategoryDropdown, ChoosingFiltersTheGridAndOutsideOrEscapeCloseKeepingTheFilter) {
  SaleHarness h;
  h.exec("INSERT INTO categories (id, name) VALUES (5, 'Bakery'), (6, 'Drinks')");
  h.exec("UPDATE products SET category_ids = '[5]' WHERE id = 2");
  h.mount();
  EXPECT_EQ(h.text("category-chip"), "All \u25BE");
  EXPECT_EQ(h.attr("category-chip", "aria-expanded"), "false");
  std::size_t from = h.sent().size();
  h.click("category-chip");
  ASSERT_TRUE(h.waitForId("category-filter"));
  EXPECT_TRUE(h.focusedSince(from, "category-filter"));
  h.type("category-filter", "zz");
  ASSERT_TRUE(h.waitForText("category-none", "No results"));
  EXPECT_EQ(h.text("k-category-all"), "All");

  // A press outside closes it and keeps the filter for the next opening.
  h.fire("category-dropdown", Event{.type = "outside"});
  h.renderAgain();
  EXPECT_FALSE(h.has("category-panel"));
  h.click("category-chip");
  ASSERT_TRUE(h.waitForId("category-filter"));
  EXPECT_EQ(h.attr("category-filter", "value"), "zz");
  // Escape anywhere on the screen closes it too.
  h.fire("sale", Event{.type = "keydown", .key = "Escape"});
  h.renderAgain();
  EXPECT_FALSE(h.has("category-panel"));

  h.click("category-chip");
  ASSERT_TRUE(h.waitForId("category-filter"));
  h.type("category-filter", "BAK");
  ASSERT_TRUE(h.waitForId("k-category-5"));
  EXPECT_FALSE(h.has("k-category-6"));
  h.click("k-category-5");
  ASSERT_TRUE(h.waitFor([](const View& v) { return view::findAllByClass(v.root(), "tile").size() == 1; }, "one tile"));
  EXPECT_EQ(h.text("category-chip"), "Bakery \u25BE");
  EXPECT_TRUE(h.hasClass("category-chip", "active"));
  EXPECT_FALSE(h.has("category-panel"));
  EXPECT_FALSE(h.has("top-sellers"));

  h.click("category-chip");
  ASSERT_TRUE(h.waitForId("category-filter"));
  EXPECT_EQ(h.attr("category-filter", "value"), "");  // a choice empties the filter
  h.click("k-category-all");
  ASSERT_TRUE(h.waitForText("category-chip", "All \u25BE"));
  EXPECT_FALSE(h.hasClass("category-chip", "active"));
}

}  // namespace
}  // namespace tolvan::ui::screens
