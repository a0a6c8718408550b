/*
 * Turns a recorded sale and the shop's settings into the receipt's elements, from the store name
 * down to the change and the footer. renderReceipt() prints the amounts as the record holds them;
 * the list price of a repriced line is the one amount it multiplies out itself. Two helpers shape
 * its texts: one pads the ticket number, the other reads the time stamp strictly, and a stamp it
 * refuses is printed as it was recorded.
 */
#include "ui/screens/sale/receipt.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>

#include "ui/core/numbers.h"
#include "ui/sale/line_prices.h"

namespace tolvan::ui::screens {

using namespace std::string_view_literals;

std::string ticketNumberText(std::string_view prefix, double ticketNumber) {
  std::string digits = jsNumberToString(ticketNumber);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return std::string(prefix) + digits;
}

namespace {

// Reads exactly `count` digits from `at` into `out`. The digits are tested first because
// from_chars would take a leading minus sign, so that "-5" in the month's place would read as a
// number.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return std::from_chars(text.data() + at, text.data() + at + count, out).ec == std::errc();
}

}  // namespace

std::optional<std::int64_t> parseIsoUtcMillis(std::string_view iso) {
  // YYYY-MM-DDTHH:MM:SS[.fff]Z
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The shortest stamp accepted, "2025-03-01T09:30:00Z", has 20 characters, so this length test
  // also covers the fixed positions read below, up to iso[19].
  if (iso.size() < 20 || iso[4] != '-' || iso[7] != '-' || iso[10] != 'T' || iso[13] != ':' || iso[16] != ':') {
    return std::nullopt;
  }
  if (!readDigits(iso, 0, 4, year) || !readDigits(iso, 5, 2, month) || !readDigits(iso, 8, 2, day) ||
      !readDigits(iso, 11, 2, hour) || !readDigits(iso, 14, 2, minute) || !readDigits(iso, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  int millis = 0;
  if (iso[at] == '.') {
    std::size_t end = at + 1;
    while (end < iso.size() && std::isdigit(static_cast<unsigned char>(iso[end]))) ++end;
    if (end == at + 1) return std::nullopt;
    // Milliseconds: the first three digits of the fraction, padded.
    std::string ms(iso.substr(at + 1, std::min<std::size_t>(3, end - at - 1)));
    // A short fraction is filled up on the right and a long one is cut, not rounded: ".5" gives
    // 500, ".1239" gives 123.
    ms.resize(3, '0');
    millis = std::stoi(ms);
    at = end;
  }
  // The length is compared first: when the digits run to the end of the text, `at` equals
  // iso.size() and iso[at] must not be read.
  if (at + 1 != iso.size() || iso[at] != 'Z') return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone and shift the
  // result.
  const std::time_t seconds = timegm(&tm);
  return static_cast<std::int64_t>(seconds) * 1000 + millis;
}

void renderReceipt(view::View& v, const SaleRecord& record, const Settings& settings, const T& t) {
  const std::string& currency = settings.get("currency");
  auto money = [&](double amount) { return formatMoney(amount, currency); };
  // Exactly "0" switches the surcharge rows off; an empty value or other text leaves them on.
  const bool showSurcharge = settings.get("ticket_show_surcharge") != "0";

  v.el("div", "receipt").id("receipt").children([&] {
    const std::string& storeName = settings.get("store_name");
    v.el("h3").id("receipt-store").text(storeName.empty() ? t("common.ticket") : storeName);
    if (const std::string& header = settings.get("ticket_header"); !header.empty()) {
      v.el("p", "center muted").id("receipt-header").text(header);
    }
    v.el("p", "center muted").id("receipt-number").text(ticketNumberText(settings.get("ticket_prefix"), record.ticketNumber));
    const auto millis = parseIsoUtcMillis(record.createdAt);
    v.el("p", "center muted").id("receipt-date").text(millis ? formatDateTime(*millis) : record.createdAt);

    v.el("table").children([&] {
      v.el("tbody").children([&] {
        for (std::size_t i = 0; i < record.lines.size(); ++i) {
          const OrderLine& line = record.lines[i];
          const std::string index = std::to_string(i);
          v.el("tr").id("receipt-line-" + index).children([&] {
            v.el("td").text(jsNumberToString(line.qty) + "× " + line.name);
            v.el("td").text(money(line.lineTotal));
          });
          const double discount = discountPercent(line.listPrice, line.unitPrice);
          const double surcharge = surchargePercent(line.listPrice, line.unitPrice);
          // A repriced line gets a second row. With list price 10, unit price 8 and quantity 2 it
          // shows 20.00 struck through and 20 % off, under the line total of 16.00; a surcharge
          // also needs the setting.
          if (discount > 0 || (surcharge > 0 && showSurcharge)) {
            v.el("tr", "receipt-discount").id("receipt-line-" + index + "-price").children([&] {
              v.el("td").attr("colspan", "2"sv).children([&] {
                v.el("s").text(money(line.listPrice * line.qty));
                v.text(" ");
                v.text(discount > 0 ? t("discount.badge", {{"pct", discount}})
                                    : t("discount.surcharge_badge", {{"pct", surcharge}}));
              });
            });
          }
        }
      });
    });
    v.el("hr");

    auto row = [&](std::string_view id, std::string_view classes, const std::string& label, const std::string& amount,
                   bool bold) {
      v.el("div", classes).id(id).children([&] {
        if (bold) {
          v.el("b").text(label);
          v.el("b").text(amount);
        } else {
          v.el("span").text(label);
          v.el("span").text(amount);
        }
      });
    };
    if (record.pointsSpent > 0) {
      row("receipt-points", "line-item", t("loyalty.receipt_line", {{"points", record.pointsSpent}}),
          "\u2212" + money(record.pointsDiscount), false);
    }
    if (record.taxTotal > 0) row("receipt-vat", "line-item", t("common.vat"), money(record.taxTotal), false);
    row("receipt-total", "line-item grand", t("common.total"), money(record.total), true);

    v.el("p").text(t("checkout.payment"));
    for (std::size_t i = 0; i < record.payments.size(); ++i) {
      const PaymentPart& part = record.payments[i];
      // The text key is built from the method's name: "cash" looks up "checkout.method_cash", so a
      // new method needs a text under its own key.
      row("receipt-payment-" + std::to_string(i), "line-item", t("checkout.method_" + part.method), money(part.amount),
          false);
    }
    // Presence decides here, unlike the points and tax rows above: a change of 0 is printed, an
    // absent one is not.
    if (record.changeDue) row("receipt-change", "line-item", t("checkout.change"), money(*record.changeDue), false);

    if (const std::string& footer = settings.get("ticket_footer"); !footer.empty()) {
      v.el("p", "center muted").id("receipt-footer").attr("data-style", "margin-top: 10px"sv).text(footer);
    }
  });
}

}  // namespace tolvan::ui::screens
