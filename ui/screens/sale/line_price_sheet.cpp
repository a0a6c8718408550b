/*
 * Turns a preset or a typed text into a unit price and sets it on the ticket at most once. The
 * text is kept as typed and read by manualLinePrice both when drawing and when applying, so the
 * hint and the stored price follow the same rule. Apply, a preset and closing each raise done_
 * before calling out; whichever comes first wins, and later events change nothing.
 */
#include "ui/screens/sale/line_price_sheet.h"

#include <cmath>

#include "ui/core/numbers.h"
#include "ui/core/sheet.h"
#include "ui/sale/line_prices.h"
#include "ui/screens/sale/decimal_text.h"

namespace tolvan::ui::screens {

using namespace std::string_view_literals;
using view::Event;

std::optional<double> manualLinePrice(double listPrice, std::string_view text) {
  const double typed = readDecimal(text);
  // Tested before the clamp, so that NaN or an infinity is refused instead of being turned into a
  // price.
  if (!std::isfinite(typed)) return std::nullopt;
  return clampUnitPrice(listPrice, typed);
}

// The id and list price are copied and no reference to the line is kept; render is handed the line
// anew each time.
LinePriceSheet::LinePriceSheet(TicketStore& tickets, view::PageSession& page, const TicketLine& line,
                               std::function<void()> onClose)
    : tickets_(tickets),
      page_(page),
      productId_(line.productId),
      listPrice_(line.listPrice),
      onClose_(std::move(onClose)),
      priceText_(toFixed2(line.unitPrice)) {}

void LinePriceSheet::apply() {
  if (done_) return;
  const std::optional<double> price = manualLinePrice(listPrice_, priceText_);
  if (!price) return;  // the message under the field says why
  // Raised before the store and the owner are called, so an event those calls may set off is
  // already turned away.
  done_ = true;
  tickets_.setUnitPrice(productId_, *price);
  if (onClose_) onClose_();
}

// The percentage comes off the list price, not the current unit price, so a second preset would
// replace the first instead of adding to it. The typed text plays no part, even when it is
// unreadable.
void LinePriceSheet::setPreset(double percent) {
  if (done_) return;
  done_ = true;
  tickets_.setUnitPrice(productId_, priceAfterDiscount(listPrice_, percent));
  if (onClose_) onClose_();
}

void LinePriceSheet::render(view::View& v, const T& t, std::string_view currency, const TicketLine& line) {
  // Read once per render, so the field's invalid mark, the message or hint, and the Apply button
  // agree.
  const std::optional<double> manual = manualLinePrice(line.listPrice, priceText_);
  // Taken from the line's stored price and not from the typed text: the chips show what the ticket
  // holds, the hint what Apply would give.
  const double current = discountPercent(line.listPrice, line.unitPrice);
  // Shared by the sheet's own dismissal and Cancel; done_ keeps the owner from being told twice.
  auto close = [this] {
    if (done_) return;
    done_ = true;
    if (onClose_) onClose_();
  };

  Sheet{.name = "line-price", .open = true, .dismissible = true, .onClose = close}.render(v, [&] {
    v.el("p", "sheet-title").id("line-price-title").text(line.name);
    v.el("p", "sheet-sub").text(t("discount.list_price", {{"price", formatMoney(line.listPrice, currency)}}));
    v.el("div", "discount-presets").id("discount-presets").children([&] {
      auto chip = [&](double percent, const std::string& label) {
        // An exact comparison: a discount that equals no preset lights no chip.
        const bool active = current == percent;
        const std::string pct = jsNumberToString(percent);
        v.el("button", "chip")
            .cls("active", active)
            .id("preset-" + pct)
            .attr("type", "button"sv)
            .attr("aria-pressed", active ? "true"sv : "false"sv)
            .text(label)
            .on("click", "line-price:preset-" + pct, [this, percent](const Event&) { setPreset(percent); });
      };
      chip(0, t("discount.none"));
      for (double percent : DISCOUNT_PRESETS) chip(percent, "\u2212" + jsNumberToString(percent) + "%");
    });
    v.el("div", "field", [&] {
      v.el("label").attr("for", "line-price-input"sv).text(t("discount.manual"));
      v.el("input", "touch-field")
          .id("line-price-input")
          .attr("type", "text"sv)
          .attr("inputmode", "decimal"sv)
          .attr("autocomplete", "off"sv)
          .attr("aria-invalid", manual ? "false"sv : "true"sv)
          .value(priceText_)
          .on("input", "line-price:input",
              [this](const Event& e) {
                if (done_) return;
                priceText_ = e.value;
                page_.markDirty();
              })
          .on("keyup", "line-price:enter", [this](const Event& e) {
            if (e.key != "Enter" || done_) return;
            priceText_ = e.value;  // the text of the moment Enter was released
            apply();
            // Needed when apply refuses the text: the sheet stays open and must be drawn again
            // with the message.
            page_.markDirty();
          });
    });
    if (!manual) {
      v.el("p", "error").id("line-price-error").text(t("common.invalid_amount"));
    } else {
      const double d = discountPercent(line.listPrice, *manual);
      const double s = surchargePercent(line.listPrice, *manual);
      // Uses the clamped price, so the total is the one Apply leads to: "8" at quantity 3 shows
      // 24.
      const std::string total = formatMoney(*manual * line.qty, currency);
      std::string hint = d > 0   ? t("discount.resulting", {{"pct", d}, {"total", total}})
                         : s > 0 ? t("discount.resulting_up", {{"pct", s}, {"total", total}})
                                 : t("discount.resulting_none");
      v.el("p", "muted").id("line-price-hint").text(hint);
    }
    v.el("div", "cart-actions").attr("style", "margin-top: 18px"sv).children([&] {
      v.el("button", "btn touch")
          .id("line-price-cancel")
          .attr("type", "button"sv)
          .attr("style", "flex: 1"sv)
          .text(t("common.cancel"))
          .on("click", "line-price:cancel", [close](const Event&) { close(); });
      v.el("button", "btn touch primary")
          .id("line-price-apply")
          .attr("type", "button"sv)
          .attr("style", "flex: 1"sv)
          .disabled(!manual)
          .text(t("discount.apply"))
          .on("click", "line-price:apply", [this](const Event&) { apply(); });
    });
  });
  // Done once, with the text selected so that typing replaces the starting price. Repeating it on
  // later renders would select the text again under the user's typing.
  if (focusPrice_) {
    focusPrice_ = false;
    v.focus({.elementId = "line-price-input", .select = true});
  }
}

}  // namespace tolvan::ui::screens
