/*
 * Checks the open-ticket state in three layers: the store's actions, the text form the tickets are
 * stored in, and the delayed saving into `open_carts`. The store tests compare whole states and
 * count change notices, because a refused action and an action that matched no line leave the same
 * state and differ only in the notice. The text tests run the writer and the tolerant reader
 * against exact JSON and against malformed input. The saving tests use a real settings table whose
 * triggers log the writes to `open_carts`, so both the number and the order of saves can be
 * compared. In those tests saving starts first and `hydrate` then opens the save switch; until
 * that happens changes are expected to leave no write.
 */
#include "ui/sale/tickets.h"

#include <chrono>
#include <functional>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/support/sale_fixture.h"
#include "tests/support/test_host.h"
#include "ui/core/db.h"

namespace tolvan::ui {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fixed stock of 12, rate of 10 and the name and sku built from the id reappear in the
// expected lines and JSON below, so changing them here breaks those comparisons.
GridProduct product(std::int64_t id, double price) {
  GridProduct row;
  row.id = id;
  row.type = "simple";
  row.name = "Product " + std::to_string(id);
  row.sku = "SKU-" + std::to_string(id);
  row.barcode = "840000" + std::to_string(id);
  row.price = price;
  row.stock_quantity = 12;
  row.tax_rate = 10;
  return row;
}

// A version 4 UUID in its 36-character lower-case form.
bool isUuidV4(const std::string& s) {
  // The size test comes first so that the indexing after it stays in range. Index 14 holds the
  // version digit and index 19 the variant, which must be 8, 9, a or b.
  if (s.size() != 36 || s[14] != '4' || std::string("89ab").find(s[19]) == std::string::npos) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : std::string("0123456789abcdef").find(s[i]) == std::string::npos) return false;
  }
  return true;
}

// Keeps the order of the lines, so comparing the result also checks where a line was added.
std::vector<std::int64_t> lineIds(const Ticket& ticket) {
  std::vector<std::int64_t> ids;
  for (const auto& line : ticket.lines) ids.push_back(line.productId);
  return ids;
}

std::vector<std::string> ticketIds(const OpenTickets& state) {
  std::vector<std::string> ids;
  for (const auto& ticket : state.carts) ids.push_back(ticket.id);
  return ids;
}

// A store with a count of its change notices.
struct Tickets : ::testing::Test {
  // The order of these members matters: the callback writes `notices` through `this`, so the
  // counter is set up before the subscription, and the subscription is destroyed before the store
  // it listens to.
  TicketStore store;
  int notices = 0;
  Subscription sub = store.subscribe([this](const OpenTickets&) { ++notices; });

  const Ticket& active() const { return activeTicketOf(store.state()); }
  // Throws when the product has no line, so a missing line fails the test instead of yielding a
  // reference to nothing. The reference points into the store's state, so use it before the next
  // change.
  const TicketLine& line(std::int64_t productId) const {
    for (const auto& l : active().lines) {
      if (l.productId == productId) return l;
    }
    throw std::runtime_error("no line " + std::to_string(productId));
  }
};

TEST_F(Tickets, StartsWithOneFreshActiveTicket) {
  const OpenTickets& s = store.state();
  ASSERT_EQ(s.carts.size(), 1u);
  EXPECT_EQ(s.activeId, s.carts[0].id);
  EXPECT_TRUE(isUuidV4(s.carts[0].id)) << s.carts[0].id;
  EXPECT_TRUE(s.carts[0].lines.empty());
  EXPECT_FALSE(s.carts[0].customer);
  EXPECT_FALSE(store.savesEnabled());
  // A second store gets another id, which shows that the id is made for each ticket and is not a
  // constant.
  EXPECT_NE(TicketStore().state().activeId, s.activeId);
}

TEST_F(Tickets, AddMergesByProductAndKeepsAChangedPrice) {
  store.add(product(7, 2.5));
  EXPECT_EQ(line(7), (TicketLine{7, "Product 7", "SKU-7", 2.5, 2.5, 1, 12, 10}));
  store.setUnitPrice(7, 2);
  // The second add brings the row price 2.5 again, but the line keeps its edited unit price of 2.
  // Only the quantity moves, from 1 to 3, and the list price stays 2.5.
  store.add(product(7, 2.5), 2);
  store.add(product(3, 1));
  EXPECT_EQ(lineIds(active()), (std::vector<std::int64_t>{7, 3}));
  EXPECT_EQ(line(7), (TicketLine{7, "Product 7", "SKU-7", 2, 2.5, 3, 12, 10}));

  // A row without sku, stock or rate must give a line with those members empty, not zero or an
  // empty text.
  GridProduct bare = product(4, 0.99);
  bare.sku.reset();
  bare.stock_quantity.reset();
  bare.tax_rate.reset();
  store.add(bare, 0.25);
  EXPECT_EQ(line(4), (TicketLine{4, "Product 4", std::nullopt, 0.99, 0.99, 0.25, std::nullopt, std::nullopt}));
  // Four adds and one price change, one notice each.
  EXPECT_EQ(notices, 5);
}

TEST_F(Tickets, CustomLinesTakeFreshNegativeIdsAndATrimmedName) {
  store.add(product(5, 1));
  store.addCustom("a", 1);
  store.addCustom("b", 1);
  EXPECT_EQ(lineIds(active()), (std::vector<std::int64_t>{5, -1, -2}));
  // With -1 gone the lines are 5 and -2, and the next custom line takes -3: one below the lowest
  // id in use, not the freed -1.
  store.remove(-1);
  // The name ends in a non-breaking space, so trimming has to cover more than ASCII blanks.
  store.addCustom(" \t Bolsa grande \u00a0", 0.15, 2);
  EXPECT_EQ(lineIds(active()), (std::vector<std::int64_t>{5, -2, -3}));
  EXPECT_EQ(line(-3), (TicketLine{-3, "Bolsa grande", std::nullopt, 0.15, 0.15, 2, std::nullopt, std::nullopt}));
  store.addCustom("Bolsa grande", 0.15);  // never merged
  EXPECT_EQ(lineIds(active()), (std::vector<std::int64_t>{5, -2, -3, -4}));
}

TEST_F(Tickets, QuantityAndPriceEdits) {
  struct QtyCase {
    double qty;
    std::optional<double> left;  // none: the line is gone
  } qtys[] = {{3, 3}, {0.5, 0.5}, {0, std::nullopt}, {-1, std::nullopt}};
  // Each case starts from an emptied ticket, because the cases with 0 and -1 remove the line and
  // an add onto a surviving line would merge quantities.
  for (const auto& c : qtys) {
    store.clear();
    store.add(product(1, 4));
    store.setQty(1, c.qty);
    if (c.left) {
      EXPECT_EQ(line(1).qty, *c.left) << c.qty;
    } else {
      EXPECT_TRUE(active().lines.empty()) << c.qty;
    }
  }

  struct PriceCase {
    double typed, unitPrice;
  } prices[] = {{kNaN, 4}, {-4, 0}, {2.125, 2.13}, {5.5, 5.5}};
  store.add(product(1, 4));
  for (const auto& c : prices) {
    // Setting 9 first makes the outcome of each typed price visible. NaN ends at 4, so it falls
    // back to the list price instead of leaving 9. -4 ends at 0, 2.125 rounds its tie up to 2.13,
    // and 5.5 shows that a price above the list price is allowed.
    store.setUnitPrice(1, 9);
    store.setUnitPrice(1, c.typed);
    EXPECT_EQ(line(1).unitPrice, c.unitPrice) << c.typed;
    EXPECT_EQ(line(1).listPrice, 4);
  }

  // An id that matches no line changes nothing, but is still an action on the ticket.
  const OpenTickets before = store.state();
  const int noticesBefore = notices;
  store.setQty(99, 2);
  store.setUnitPrice(99, 2);
  store.remove(99);
  EXPECT_EQ(store.state(), before);
  EXPECT_EQ(notices, noticesBefore + 3);
}

TEST_F(Tickets, RefusesQuantitiesAndPricesThatAreNotFinite) {
  store.add(product(1, 4));
  const OpenTickets before = store.state();
  const int noticesBefore = notices;
  // Minus infinity is below 0, yet `setQty` must refuse it and not take it as a removal.
  // `setUnitPrice` is absent from this loop because it does not refuse NaN: it falls back to the
  // list price, as the test above shows.
  for (double bad : {kNaN, kInf, -kInf}) {
    store.setQty(1, bad);
    store.add(product(1, 4), bad);
    store.add(product(2, bad));
    store.addCustom("x", bad);
    store.addCustom("x", 1, bad);
    // The ticket has no customer, so even accepted points would be stored as 0. Only the notice
    // count can show that this call was refused.
    store.setRedeemedPoints(bad);
  }
  // Adding 0 or less is refused without a notice, unlike `setQty`, where the same values remove
  // the line.
  for (double notAbove0 : {0.0, -1.0}) {
    store.add(product(1, 4), notAbove0);
    store.addCustom("x", 1, notAbove0);
  }
  EXPECT_EQ(store.state(), before);
  EXPECT_EQ(notices, noticesBefore);
}

TEST_F(Tickets, RedeemedPointsNeedACustomerAndResetWithIt) {
  store.setRedeemedPoints(12.7);
  EXPECT_EQ(active().redeemedPoints, 0);
  store.setCustomer(TicketCustomer{-3, "Ana López"});
  store.setRedeemedPoints(12.7);
  EXPECT_EQ(active().redeemedPoints, 12);
  store.setRedeemedPoints(-0.5);
  EXPECT_EQ(active().redeemedPoints, 0);
  // The whole part of -0.5 is negative zero, which compares equal to 0, so the check above cannot
  // tell them apart. The sign bit shows that a plain 0 is stored.
  EXPECT_FALSE(std::signbit(active().redeemedPoints));
  store.setRedeemedPoints(40);
  store.setCustomer(TicketCustomer{-3, "Ana López"});  // the same customer again still resets
  EXPECT_EQ(active().redeemedPoints, 0);
  EXPECT_EQ(active().customer, (TicketCustomer{-3, "Ana López"}));
  store.setRedeemedPoints(40);
  store.setCustomer(std::nullopt);
  EXPECT_EQ(active().redeemedPoints, 0);
  EXPECT_FALSE(active().customer);
}

// The first and third tickets hold customer -3 and the second holds -4, with the third one active.
// Renumbering must therefore reach tickets that are not active, and both replacements together
// count as one notice.
TEST_F(Tickets, RenumberedCustomerFollowsIntoEveryOpenTicket) {
  store.setCustomer(TicketCustomer{-3, "Ana López"});
  store.setRedeemedPoints(20);
  store.open();
  store.setCustomer(TicketCustomer{-4, "Luis"});
  store.open();
  store.setCustomer(TicketCustomer{-3, "Ana López"});
  const int before = notices;
  store.renumberCustomer(-9, 900);  // nobody holds -9: no change, no notice
  EXPECT_EQ(notices, before);
  store.renumberCustomer(-3, 812);
  const auto& carts = store.state().carts;
  ASSERT_EQ(carts.size(), 3u);
  EXPECT_EQ(carts[0].customer, (TicketCustomer{812, "Ana López"}));
  EXPECT_EQ(carts[0].redeemedPoints, 20);
  EXPECT_EQ(carts[1].customer, (TicketCustomer{-4, "Luis"}));
  EXPECT_EQ(carts[2].customer, (TicketCustomer{812, "Ana López"}));
  EXPECT_EQ(notices, before + 1);
}

TEST_F(Tickets, ActionsTouchOnlyTheActiveTicketAndClearKeepsItsPlace) {
  store.add(product(1, 4));
  // A copy, not a reference, so that it can be compared after the second ticket has been edited.
  const Ticket first = active();
  store.open();
  store.add(product(2, 3));
  store.setCustomer(TicketCustomer{8, "Bea"});
  store.setRedeemedPoints(5);
  const std::string secondId = store.state().activeId;
  store.clear();
  ASSERT_EQ(store.state().carts.size(), 2u);
  EXPECT_EQ(store.state().carts[0], first);
  const Ticket& second = store.state().carts[1];
  EXPECT_EQ(second.id, secondId);
  EXPECT_TRUE(second.lines.empty());
  EXPECT_FALSE(second.customer);
  EXPECT_EQ(second.redeemedPoints, 0);
  EXPECT_EQ(store.state().activeId, secondId);

  store.select(first.id);
  EXPECT_EQ(active(), first);
  // A callable argument picks the reading `select`, a text argument the one that activates a
  // ticket. This line keeps both overloads usable on the same object.
  EXPECT_EQ(store.select([](const OpenTickets& s) { return s.carts.size(); }), 2u);
}

TEST_F(Tickets, OpenAndSelectStayQuietWhenTheyChangeNothing) {
  // One ticket is there from the start, so five more reach the limit of six.
  for (int i = 0; i < 5; ++i) store.open();
  ASSERT_EQ(store.state().carts.size(), MAX_OPEN_TICKETS);
  EXPECT_EQ(store.state().activeId, store.state().carts.back().id);
  const OpenTickets full = store.state();
  const int noticesBefore = notices;
  store.open();
  store.select("no-such-ticket");
  store.close("no-such-ticket");
  EXPECT_EQ(store.state(), full);
  EXPECT_EQ(notices, noticesBefore);
  // The last ticket is the active one here, so choosing index 2 is a real change and gives a
  // notice.
  store.select(full.carts[2].id);
  EXPECT_EQ(store.state().activeId, full.carts[2].id);
  EXPECT_EQ(notices, noticesBefore + 1);
}

TEST_F(Tickets, CloseMovesTheFocusLeft) {
  // The numbers are positions in the list of three as it was before the close, also in `left` and
  // `activeAfter`. In the last case ticket 2 stays active although it has moved to position 1,
  // because the active ticket is tracked by id and not by place.
  struct Case {
    const char* what;
    int active, closed;
    std::vector<int> left;
    int activeAfter;
  } cases[] = {
      {"the active first", 0, 0, {1, 2}, 1},
      {"the active third", 2, 2, {0, 1}, 1},
      {"the active second", 1, 1, {0, 2}, 0},
      {"one not active", 0, 2, {0, 1}, 0},
      {"one left of the active", 2, 0, {1, 2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TicketStore three;
    three.open();
    three.open();
    // The ids are copied before the close, since afterwards the closed ticket can no longer be
    // looked up in the state.
    const std::vector<std::string> ids = ticketIds(three.state());
    three.select(ids[c.active]);
    three.close(ids[c.closed]);
    std::vector<std::string> expected;
    for (int i : c.left) expected.push_back(ids[i]);
    EXPECT_EQ(ticketIds(three.state()), expected);
    EXPECT_EQ(three.state().activeId, ids[c.activeAfter]);
  }
}

TEST_F(Tickets, ClosingTheOnlyTicketStartsAFreshOneWhateverTheId) {
  store.add(product(1, 4));
  store.setCustomer(TicketCustomer{8, "Bea"});
  const std::string oldId = store.state().activeId;
  // With one ticket open the id is not looked at: even an unknown one replaces the ticket, and the
  // lines and customer go with it.
  store.close("not-even-open");
  ASSERT_EQ(store.state().carts.size(), 1u);
  EXPECT_NE(store.state().activeId, oldId);
  EXPECT_EQ(store.state().activeId, store.state().carts[0].id);
  EXPECT_EQ(serializeTickets(store.state()), "");
  // One notice each for the add, the customer and the close.
  EXPECT_EQ(notices, 3);
}

TEST(TicketStoredForm, PristineIsEmptyAndEverythingElseIsExactJson) {
  TicketStore store;
  EXPECT_EQ(serializeTickets(store.state()), "");
  store.add(product(1, 1));
  // A cleared ticket keeps its id and still serialises to the empty text, so being pristine
  // depends on the contents and not on whether the ticket was ever used.
  store.clear();
  EXPECT_EQ(serializeTickets(store.state()), "");  // back to pristine

  // A customer alone, with no lines, is enough to make the state worth storing. The quotes in the
  // label check the escaping.
  store.setCustomer(TicketCustomer{-3, "Ana \"la\" López"});
  const std::string a = store.state().activeId;
  EXPECT_EQ(serializeTickets(store.state()),
            R"({"carts":[{"id":")" + a +
                R"(","lines":[],"customer":{"id":-3,"label":"Ana \"la\" López"},"redeemedPoints":0}],"activeId":")" +
                a + R"("})");

  store.open();
  const std::string b = store.state().activeId;
  // 0.1 + 0.2 is not exactly 0.3, so its text must carry 17 digits to read back as the same
  // number. The price 1e21 below pins the exponent form, and the whole quantity 1 is written
  // without a fraction.
  store.add(product(42, 0.1 + 0.2), 1.5);
  store.addCustom("Bolsa", 1e21);
  store.select(a);
  EXPECT_EQ(serializeTickets(store.state()),
            R"({"carts":[{"id":")" + a +
                R"(","lines":[],"customer":{"id":-3,"label":"Ana \"la\" López"},"redeemedPoints":0},)"
                R"({"id":")" + b +
                R"(","lines":[{"productId":42,"name":"Product 42","sku":"SKU-42","unitPrice":0.30000000000000004,)"
                R"("listPrice":0.30000000000000004,"qty":1.5,"stock":12,"taxRate":10},)"
                R"({"productId":-1,"name":"Bolsa","sku":null,"unitPrice":1e+21,"listPrice":1e+21,"qty":1,)"
                R"("stock":null,"taxRate":null}],"customer":null,"redeemedPoints":0}],"activeId":")" +
                a + R"("})");
}

TEST(TicketStoredForm, RoundTripsExactly) {
  TicketStore store;
  store.add(product(42, 0.1 + 0.2), 1.5);
  store.addCustom("Caf\u00e9 \u2615", 5e-7);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. The id survives only if it stays an
  // integer through both writing and reading.
  store.setCustomer(TicketCustomer{9007199254740993, "Big id"});
  store.setRedeemedPoints(123456789);
  store.open();
  store.add(product(8, 0));
  const OpenTickets state = store.state();
  const std::string text = serializeTickets(state);
  const auto back = parseTickets(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, state);
  EXPECT_EQ(serializeTickets(*back), text);
}

// A stored text with one ticket "a" holding a good line 1 followed by `extra`.
std::string oneTicketWith(const std::string& extraLine) {
  // The extra line goes in after a comma, so it must be a JSON value itself. An empty text would
  // break the whole document and not just that line.
  return R"({"carts":[{"id":"a","lines":[{"productId":1,"name":"One","sku":null,"unitPrice":2,"listPrice":2,"qty":1,)"
         R"("stock":null,"taxRate":21},)" +
         extraLine + R"(],"customer":null,"redeemedPoints":0}],"activeId":"a"})";
}

TEST(ParseTickets, DropsMalformedLinesAndKeepsTheRest) {
  // Only the members, without braces; each use wraps them into an object.
  const std::string good = R"("productId":2,"name":"Two","sku":"S2","unitPrice":3,"listPrice":3,"qty":1,)"
                           R"("stock":5,"taxRate":null)";
  // Each rejected text breaks one rule. 2.0 counts as a whole number while "2" and 2.5 do not, and
  // 9223372036854775808 is 2^63, one more than a 64-bit signed id can hold. A missing nullable
  // member is accepted, but one of the wrong type costs the line.
  struct Case {
    std::string line;
    bool kept;
  } cases[] = {
      {"{" + good + "}", true},
      {R"({"productId":2.0,"name":"Two","unitPrice":3,"listPrice":3,"qty":0.5})", true},  // missing nullables: null
      {R"({"productId":"2","name":"Two","unitPrice":3,"listPrice":3,"qty":1})", false},
      {R"({"productId":2.5,"name":"Two","unitPrice":3,"listPrice":3,"qty":1})", false},
      {R"({"productId":1e300,"name":"Two","unitPrice":3,"listPrice":3,"qty":1})", false},
      {R"({"productId":9223372036854775808,"name":"Two","unitPrice":3,"listPrice":3,"qty":1})", false},
      {R"({"name":"Two","unitPrice":3,"listPrice":3,"qty":1})", false},
      {R"({"productId":2,"name":null,"unitPrice":3,"listPrice":3,"qty":1})", false},
      {R"({"productId":2,"name":"Two","unitPrice":"3","listPrice":3,"qty":1})", false},
      {R"({"productId":2,"name":"Two","unitPrice":3,"qty":1})", false},
      {R"({"productId":2,"name":"Two","unitPrice":3,"listPrice":3,"qty":0})", false},
      {R"({"productId":2,"name":"Two","unitPrice":3,"listPrice":3,"qty":-1})", false},
      {R"({"productId":2,"name":"Two","unitPrice":3,"listPrice":3,"qty":"1"})", false},
      {R"({"productId":2,"name":"Two","unitPrice":3,"listPrice":3,"qty":1,"sku":7})", false},
      {R"({"productId":2,"name":"Two","unitPrice":3,"listPrice":3,"qty":1,"stock":"5"})", false},
      {R"({"productId":2,"name":"Two","unitPrice":3,"listPrice":3,"qty":1,"taxRate":true})", false},
      {"null", false},
      {"[]", false},
      {"7", false},
      // The same product again: the first line stays as it was.
      {R"({"productId":1,"name":"Again","unitPrice":9,"listPrice":9,"qty":4})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<OpenTickets> parsed;
    ASSERT_NO_THROW(parsed = parseTickets(oneTicketWith(c.line)));
    ASSERT_TRUE(parsed);
    const Ticket& t = parsed->carts.at(0);
    EXPECT_EQ(lineIds(t), c.kept ? (std::vector<std::int64_t>{1, 2}) : (std::vector<std::int64_t>{1}));
    // Checked for each case, and it matters most for the repeated product: the later line must
    // neither replace the first nor add its quantity of 4 to it.
    EXPECT_EQ(t.lines[0], (TicketLine{1, "One", std::nullopt, 2, 2, 1, std::nullopt, 21}));
  }
  const auto full = parseTickets(oneTicketWith("{" + good + "}"));
  EXPECT_EQ(full->carts[0].lines[1], (TicketLine{2, "Two", "S2", 3, 3, 1, 5, std::nullopt}));
}

TEST(ParseTickets, RestoresNothingFromTextWithoutAUsableTicket) {
  // Text that does not parse as a whole gives nothing, even if a good ticket can be seen in it:
  // 1e400 overflows a double and loses everything, while 1e300 as a product id above costs just
  // its line. In the last text each entry fails a ticket rule of its own, such as a numeric id or
  // "lines" being an object.
  const char* texts[] = {
      "",
      "not json",
      R"({"carts":[{"id":"a","lines":[]}])",  // cut short
      R"({"carts":[{"id":"a","lines":[{"qty":1e400}]}]})",  // a number JSON cannot hold
      "{}",
      "[]",
      "null",
      "\"text\"",
      R"({"carts":{}})",
      R"({"carts":[]})",
      R"({"carts":[null,5,"a",[],{"id":7,"lines":[]},{"id":"b"},{"id":"c","lines":{}},{"lines":[]}]})",
  };
  for (const char* text : texts) {
    std::optional<OpenTickets> parsed;
    EXPECT_NO_THROW(parsed = parseTickets(text)) << text;
    EXPECT_FALSE(parsed) << text;
  }
}

TEST(ParseTickets, KeepsTheFirstSixValidTicketsAndAnActiveOneAmongThem) {
  auto storedWith = [](const std::string& activeId) {
    // The leading ticket has a numeric id and is dropped. It must not use up one of the six
    // places, so t1 to t6 are kept and t7 and t8 fall away.
    std::string text = R"({"carts":[{"id":9,"lines":[]})";
    for (int i = 1; i <= 8; ++i) text += R"(,{"id":"t)" + std::to_string(i) + R"(","lines":[]})";
    return text + R"(],"activeId":)" + activeId + "}";
  };
  const std::vector<std::string> firstSix = {"t1", "t2", "t3", "t4", "t5", "t6"};
  struct Case {
    std::string activeId, expected;
  } cases[] = {{R"("t3")", "t3"}, {R"("t7")", "t1"}, {R"("zz")", "t1"}, {"3", "t1"}, {"null", "t1"}};
  // The active id is passed as raw JSON, quotes included, so a number and null can be tried too.
  // t7 is a valid ticket but lies beyond the limit, so t1 becomes active, just as for an unknown
  // id.
  for (const auto& c : cases) {
    auto parsed = parseTickets(storedWith(c.activeId));
    ASSERT_TRUE(parsed) << c.activeId;
    EXPECT_EQ(ticketIds(*parsed), firstSix);
    EXPECT_EQ(parsed->activeId, c.expected) << c.activeId;
  }
  // A repeated id would make two tabs answer to one id: the later one is dropped.
  auto twice = parseTickets(R"({"carts":[{"id":"a","lines":[]},{"id":"a","lines":[]},{"id":"b","lines":[]}]})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(ticketIds(*twice), (std::vector<std::string>{"a", "b"}));
}

TEST(ParseTickets, CustomerAndRedeemedPoints) {
  // Both texts are pasted in as raw JSON. A bad customer costs the customer and the points but not
  // the ticket, even when the points are a good 12. Points given as text are read as numbers, so "
  // 12.7 " gives 12, while "Infinity" is not finite and gives 0.
  struct Case {
    std::string customer, points;
    std::optional<TicketCustomer> expectedCustomer;
    double expectedPoints;
  } cases[] = {
      {R"({"id":-3,"label":"Ana"})", "12", TicketCustomer{-3, "Ana"}, 12},
      {R"({"id":5.0,"label":"Ana"})", "3.9", TicketCustomer{5, "Ana"}, 3},
      {R"({"id":5,"label":"Ana"})", R"(" 12.7 ")", TicketCustomer{5, "Ana"}, 12},
      {R"({"id":5,"label":"Ana"})", R"("abc")", TicketCustomer{5, "Ana"}, 0},
      {R"({"id":5,"label":"Ana"})", R"("Infinity")", TicketCustomer{5, "Ana"}, 0},
      {R"({"id":5,"label":"Ana"})", "-5", TicketCustomer{5, "Ana"}, 0},
      {R"({"id":5,"label":"Ana"})", "null", TicketCustomer{5, "Ana"}, 0},
      {R"({"id":5,"label":"Ana"})", "{}", TicketCustomer{5, "Ana"}, 0},
      {"null", "12", std::nullopt, 0},  // no customer, no points
      {R"({"id":"5","label":"Ana"})", "12", std::nullopt, 0},
      {R"({"id":5.5,"label":"Ana"})", "12", std::nullopt, 0},
      {R"({"id":5})", "12", std::nullopt, 0},
      {R"({"id":5,"label":null})", "12", std::nullopt, 0},
      {"5", "12", std::nullopt, 0},
      {"[]", "12", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.customer + " / " + c.points);
    const std::string text =
        R"({"carts":[{"id":"a","lines":[],"customer":)" + c.customer + R"(,"redeemedPoints":)" + c.points + "}]}";
    std::optional<OpenTickets> parsed;
    ASSERT_NO_THROW(parsed = parseTickets(text));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->carts[0].customer, c.expectedCustomer);
    EXPECT_EQ(parsed->carts[0].redeemedPoints, c.expectedPoints);
  }
}

TEST_F(Tickets, HydrateTurnsSavingOnAndRestoresOnlyWhatParses) {
  const OpenTickets start = store.state();
  store.hydrate("");
  EXPECT_TRUE(store.savesEnabled());
  store.hydrate("{broken");
  store.hydrate(R"({"carts":[{"id":5,"lines":[]}]})");
  EXPECT_EQ(store.state(), start);
  // Turning the save switch on is silent: the three calls restored nothing, so subscribers heard
  // nothing.
  EXPECT_EQ(notices, 0);

  store.hydrate(R"({"carts":[{"id":"a","lines":[]},{"id":"b","lines":[]}],"activeId":"b"})");
  EXPECT_EQ(ticketIds(store.state()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store.state().activeId, "b");
  EXPECT_EQ(notices, 1);
}

// --- Saving into open_carts, on the real settings table ---

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits on a timer of the running coroutine's own executor, which leaves the loop free to fire the
// save timers meanwhile.
Task<void> pause(std::chrono::milliseconds d) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Every value written to open_carts, in order, as logged by the triggers.
Task<std::vector<std::string>> writtenValues(Host& host) {
  DatabaseHandle db = co_await getDb(host);
  // Rows are only ever added to the log, so the order of rowid is the order of the writes.
  Json rows = co_await db.select("SELECT value FROM cart_writes ORDER BY rowid");
  std::vector<std::string> values;
  for (const auto& row : rows) values.push_back(textOf(row["value"]));
  co_return values;
}

// Adds products 1..n, `gap` apart; gives the time of the last change.
Task<Clock::time_point> burst(TicketStore& tickets, int n, std::chrono::milliseconds gap) {
  for (int i = 1; i <= n; ++i) {
    // Pauses between changes but not after the last one, so the returned time belongs to the last
    // change.
    if (i > 1) co_await pause(gap);
    tickets.add(product(i, i));
  }
  co_return Clock::now();
}

// The host is declared before the stores that use it, and each test's own saving handle is a
// local, so it goes away before the stores it refers to.
struct TicketSaving : ::testing::Test {
  static constexpr std::chrono::milliseconds kDelay = 100ms;

  tolvan::testing::TestHost t;
  SettingsStore settings{t.host()};
  TicketStore tickets;

  void SetUp() override {
    t.run(settings.load());
    t.run(tolvan::testing::execSql(t.host(), "CREATE TABLE cart_writes (value TEXT)"));
    // Both events are logged because a save can create the row or update an existing one; with one
    // trigger some writes would go uncounted.
    for (const char* event : {"INSERT", "UPDATE"}) {
      t.run(tolvan::testing::execSql(t.host(), std::string("CREATE TRIGGER log_cart_") + event + " AFTER " + event +
                               " ON settings WHEN NEW.key = 'open_carts' "
                               "BEGIN INSERT INTO cart_writes (value) VALUES (NEW.value); END"));
    }
  }

  TicketPersistence persist() { return persistTickets(tickets, settings, t.loop().executor(), kDelay); }
  // Changes to the store are made on the interface loop, where the save timer also runs, because
  // the store has no locking.
  void onLoop(std::function<void()> fn) { t.onLoop(std::move(fn)); }
  void wait(std::chrono::milliseconds d) { t.run(pause(d)); }
  std::vector<std::string> writes() { return t.run(writtenValues(t.host())); }
  // Waits (a bounded time) until `n` writes are logged.
  std::vector<std::string> writesOnce(std::size_t n) {
    // The limit turns a missing write into a failed comparison instead of a test that hangs. More
    // than `n` values may come back, so callers compare the whole list.
    const auto deadline = Clock::now() + 5s;
    auto values = writes();
    while (values.size() < n && Clock::now() < deadline) {
      wait(5ms);
      values = writes();
    }
    return values;
  }
};

TEST_F(TicketSaving, ABurstOfChangesGivesOneWriteAfterTheLastOne) {
  TicketPersistence saving = persist();
  onLoop([&] { tickets.hydrate(""); });  // the switch goes on; nothing restored, nothing written
  // The changes are 10 ms apart, well inside the delay of 100 ms, so each one should restart the
  // wait and leave a single write.
  const Clock::time_point lastChange = t.run(burst(tickets, 5, 10ms));
  auto values = writesOnce(1);
  EXPECT_GE(Clock::now() - lastChange, kDelay);
  // Three more delays give a wrong second write time to show up before the log is compared.
  wait(3 * kDelay);
  values = writes();
  const std::string expected = serializeTickets(tickets.state());
  ASSERT_EQ(values, std::vector<std::string>{expected});
  EXPECT_EQ(settings.state().data.get("open_carts"), expected);

  // Closing the one ticket (as after a sale) leaves the till pristine, stored as "".
  onLoop([&] { tickets.close(tickets.state().activeId); });
  EXPECT_EQ(writesOnce(2), (std::vector<std::string>{expected, ""}));
}

TEST_F(TicketSaving, NothingIsSavedBeforeHydrateAndTheRestoredStateIsWrittenBack) {
  TicketStore elsewhere;
  elsewhere.add(product(3, 0.1 + 0.2), 2);
  elsewhere.setCustomer(TicketCustomer{4, "Ana"});
  elsewhere.setRedeemedPoints(30);
  elsewhere.open();
  const std::string stored = serializeTickets(elsewhere.state());

  TicketPersistence saving = persist();
  onLoop([&] {
    tickets.add(product(1, 1));
    tickets.open();
  });
  // Neither the timer nor an explicit flush may write while the switch is off.
  t.run(saving.flush());
  wait(3 * kDelay);
  EXPECT_TRUE(writes().empty());

  // The switch goes on before the state is replaced, so the notice of the restore already starts a
  // save. The product and ticket added earlier are replaced and never reach the table.
  onLoop([&] { tickets.hydrate(stored); });
  EXPECT_EQ(tickets.state(), elsewhere.state());
  EXPECT_EQ(writesOnce(1), std::vector<std::string>{stored});
}

TEST_F(TicketSaving, FlushWritesAtOnceAndDropsThePendingSave) {
  TicketPersistence saving = persist();
  onLoop([&] {
    tickets.hydrate("");
    tickets.add(product(1, 1));
  });
  t.run(saving.flush());
  const std::string expected = serializeTickets(tickets.state());
  // No waiting before this check: the flush finishes only after its write. The later check shows
  // that the timer started by the add did not write a second time.
  EXPECT_EQ(writes(), std::vector<std::string>{expected});
  wait(3 * kDelay);
  EXPECT_EQ(writes(), std::vector<std::string>{expected});
}

TEST_F(TicketSaving, AFailedSaveIsDroppedAndTheNextChangeSavesTheWholeState) {
  // The abort makes the database reject the row, so the delayed save fails first and the flush
  // after it. Neither failure may reach the caller.
  t.run(tolvan::testing::execSql(t.host(), "CREATE TRIGGER refuse_carts BEFORE INSERT ON settings WHEN NEW.key = 'open_carts' "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  TicketPersistence saving = persist();
  onLoop([&] {
    tickets.hydrate("");
    tickets.add(product(1, 1));
  });
  wait(3 * kDelay);
  EXPECT_NO_THROW(t.run(saving.flush()));
  EXPECT_TRUE(writes().empty());

  t.run(tolvan::testing::execSql(t.host(), "DROP TRIGGER refuse_carts"));
  // One new change is enough: the save carries the whole state, so product 1 from the failed save
  // arrives together with product 2.
  onLoop([&] { tickets.add(product(2, 2)); });
  const auto values = writesOnce(1);
  ASSERT_EQ(values.size(), 1u);
  const auto saved = parseTickets(values[0]);
  ASSERT_TRUE(saved);
  EXPECT_EQ(lineIds(activeTicketOf(*saved)), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(TicketSaving, StopLetsThePendingSaveFireAndDestroyingDropsIt) {
  // Held in an optional so that the handle can be destroyed in the middle of the test.
  std::optional<TicketPersistence> saving = persist();
  onLoop([&] {
    tickets.hydrate("");
    tickets.add(product(1, 1));
    // Stopping in the same loop step as the change ensures that the save is still pending at that
    // moment.
    saving->stop();
  });
  const std::string expected = serializeTickets(tickets.state());
  EXPECT_EQ(writesOnce(1), std::vector<std::string>{expected});
  onLoop([&] { tickets.add(product(2, 2)); });
  wait(3 * kDelay);
  EXPECT_EQ(writes(), std::vector<std::string>{expected});

  // No new `hydrate` is needed, since the save switch belongs to the store and stays on when a
  // handle is replaced.
  saving = persist();
  onLoop([&] {
    tickets.add(product(3, 3));
    saving.reset();
  });
  wait(3 * kDelay);
  // Product 2 was added with no subscription and the save for product 3 was dropped with its
  // handle, so the log still holds just the first write.
  EXPECT_EQ(writes(), std::vector<std::string>{expected});
}

}  // namespace
}  // namespace tolvan::ui
