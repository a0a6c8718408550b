/*
 * Checks the receipt's two text helpers directly and the rendered receipt through the ids of its
 * elements. The fixture holds a cash sale of three lines, with the settings at their defaults
 * apart from the currency. A test may change the settings or the record and then renders a new
 * view, since a view already made does not follow such changes.
 */
#include "ui/screens/sale/receipt.h"

#include <gtest/gtest.h>

#include <string>

#include "ui/core/view/view.h"

namespace tolvan::ui::screens {
namespace {

using view::Element;
using view::View;

TEST(ReceiptTest, TicketNumberIsPaddedToFourDigits) {
  EXPECT_EQ(ticketNumberText("T-", 7), "T-0007");
  EXPECT_EQ(ticketNumberText("", 1), "0001");
  EXPECT_EQ(ticketNumberText("A", 12345), "A12345");
}

TEST(ReceiptTest, ReadsTheTillsTimeStamps) {
  EXPECT_EQ(parseIsoUtcMillis("2025-03-01T09:30:00.000Z"), 1740821400000);
  EXPECT_EQ(parseIsoUtcMillis("2025-03-01T09:30:00Z"), 1740821400000);
  EXPECT_EQ(parseIsoUtcMillis("2025-03-01T09:30:00.5Z"), 1740821400500);
  // The first two are too short, the third lacks its Z, then come a month 13, a point with no
  // digits after it and text after the Z.
  for (const char* bad : {"", "2025-03-01", "2025-03-01T09:30:00.000", "2025-13-01T09:30:00Z", "2025-03-01T09:30:00.Z",
                          "2025-03-01T09:30:00.000Z junk"}) {
    EXPECT_EQ(parseIsoUtcMillis(bad), std::nullopt) << bad;
  }
}

class ReceiptRender : public ::testing::Test {
 protected:
  ReceiptRender() {
    settings_.set("currency", "EU");
    record_.ticketNumber = 7;
    record_.createdAt = "2025-03-01T09:30:00.000Z";
    record_.lines = {
        OrderLine{1, "Coffee", "SKU-1", 2, 8, 10, 16, 10.0},    // 20 % off the list price
        OrderLine{2, "Tea", std::nullopt, 1, 5, 4, 5, 21.0},    // 25 % over it
        OrderLine{-1, "Bag", std::nullopt, 1, 0.1, 0.1, 0.1, 21.0},
    };
    // The sum of the line totals, 16 + 5 + 0.1, is set by hand as the renderer adds nothing up;
    // the change is 30 − 21.1 = 8.9.
    record_.total = 21.1;
    record_.payments = {PaymentPart{"cash", 21.1, 30, 8.9}};
    record_.changeDue = 8.9;
  }

  View render() {
    View v;
    renderReceipt(v, record_, settings_, T("en"));
    return v;
  }
  // "<absent>" tells a missing element apart from one that is there but empty.
  static std::string text(const View& v, const std::string& id) {
    const Element* e = view::findById(v.root(), id);
    return e ? e->textContent() : "<absent>";
  }

  Settings settings_ = DEFAULT_SETTINGS;
  SaleRecord record_;
};

TEST_F(ReceiptRender, PrintsLinesWithTheirListPriceWhenRepriced) {
  const View v = render();
  EXPECT_EQ(text(v, "receipt-store"), "Ticket");
  EXPECT_EQ(text(v, "receipt-number"), "0007");
  // textContent() joins the cells with nothing between them, hence "Coffee16.00".
  EXPECT_EQ(text(v, "receipt-line-0"), "2× Coffee16.00 EU");
  EXPECT_EQ(text(v, "receipt-line-0-price"), "20.00 EU −20%");
  EXPECT_EQ(text(v, "receipt-line-1-price"), "4.00 EU +25%");
  // List and unit price are equal, so neither percentage is above zero and no price row is made.
  EXPECT_EQ(text(v, "receipt-line-2-price"), "<absent>");
  EXPECT_EQ(text(v, "receipt-vat"), "<absent>");
  EXPECT_EQ(text(v, "receipt-points"), "<absent>");
  EXPECT_EQ(text(v, "receipt-total"), "Total21.10 EU");
  EXPECT_EQ(text(v, "receipt-payment-0"), "Cash21.10 EU");
  EXPECT_EQ(text(v, "receipt-change"), "Change8.90 EU");

  // The setting hides the surcharge row alone; the discount row stays.
  settings_.set("ticket_show_surcharge", "0");
  EXPECT_EQ(text(render(), "receipt-line-1-price"), "<absent>");
  EXPECT_EQ(text(render(), "receipt-line-0-price"), "20.00 EU −20%");
}

TEST_F(ReceiptRender, PrintsTheStoresTextsAsTextAndOneTaxRow) {
  settings_.set("store_name", "Café <Sol>");
  settings_.set("ticket_prefix", "T-");
  settings_.set("ticket_header", "Main St. 1\nOpen daily");
  settings_.set("ticket_footer", "Thanks!");
  record_.taxTotal = 2.34;  // over two rates: still one row
  record_.payments = {PaymentPart{"card", 21.1}};
  record_.changeDue.reset();
  const View v = render();
  EXPECT_EQ(text(v, "receipt-store"), "Café <Sol>");
  // The text content holds the raw characters; the escaping appears in the serialized markup.
  EXPECT_NE(view::serialize(v.root()).find("Café &lt;Sol&gt;"), std::string::npos);
  EXPECT_EQ(text(v, "receipt-header"), "Main St. 1\nOpen daily");
  EXPECT_EQ(text(v, "receipt-number"), "T-0007");
  EXPECT_EQ(text(v, "receipt-vat"), "VAT2.34 EU");
  EXPECT_EQ(view::findAllByClass(v.root(), "line-item").size(), 3u);  // VAT, total, card
  EXPECT_EQ(text(v, "receipt-change"), "<absent>");
  EXPECT_EQ(text(v, "receipt-footer"), "Thanks!");
}

TEST_F(ReceiptRender, PrintsAZeroChangeOfAnExactCashPayment) {
  record_.payments = {PaymentPart{"cash", 21.1, 21.1, 0}};
  // Zero, but present: the row depends on whether the optional holds a value.
  record_.changeDue = 0;
  EXPECT_EQ(text(render(), "receipt-change"), "Change0.00 EU");
}

}  // namespace
}  // namespace tolvan::ui::screens
