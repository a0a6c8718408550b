/*
 * Keeps the three fields as typed text and reads them through readMiscItem, both to draw the
 * errors and the Add button and to check the entry when it is added. The sheet does not close
 * itself: adding and cancelling call onClose_, and the owner then renders it with open false.
 * open_ remembers the last render, which lets the handlers ignore late events and lets render
 * notice an opening.
 */
#include "ui/screens/sale/misc_item_sheet.h"

#include <cmath>

#include "ui/core/numbers.h"
#include "ui/core/sheet.h"

namespace tolvan::ui::screens {

using namespace std::string_view_literals;
using view::Event;

MiscItemEntry readMiscItem(std::string_view description, std::string_view priceText, std::string_view qtyText) {
  MiscItemEntry e;
  e.price = readDecimal(priceText);
  e.qty = readDecimal(qtyText);
  // An infinity counts as unreadable as well as NaN; it would otherwise pass the range checks
  // below.
  e.priceUnreadable = !std::isfinite(e.price);
  e.qtyUnreadable = !std::isfinite(e.qty);
  // A price of 0 is allowed, a quantity of 0 is not. A price of -1 is readable but out of range:
  // the entry is invalid while priceUnreadable stays false. A description of blanks counts as
  // empty.
  e.valid = !jsTrim(description).empty() && !e.priceUnreadable && e.price >= 0 && !e.qtyUnreadable && e.qty > 0;
  return e;
}

void MiscItemSheet::add() {
  if (!open_) return;
  const MiscItemEntry entry = readMiscItem(description_, price_, qty_);
  // Enter comes here without the Add button, so its disabled state cannot stand in for this check.
  if (!entry.valid) return;
  tickets_.addCustom(description_, entry.price, entry.qty);
  if (onClose_) onClose_();
}

void MiscItemSheet::render(view::View& v, const T& t, bool open) {
  // Must be worked out before open_ is overwritten, since it compares this render with the last
  // one.
  const bool opening = open && !open_;
  open_ = open;
  // The reset comes before the entry is read, so the first drawing shows the fresh fields. It runs
  // only on the change from closed to open; a render while typing keeps the texts.
  if (opening) {
    description_.clear();
    price_.clear();
    qty_ = "1";
  }
  const MiscItemEntry entry = readMiscItem(description_, price_, qty_);
  // The handlers made here point at this object's own strings, so the sheet must stay at its
  // address while they are in use.
  auto edit = [this](std::string* field) {
    return [this, field](const Event& e) {
      if (!open_) return;
      *field = e.value;
      page_.markDirty();
    };
  };
  // Serves the price and quantity fields; the description field has no Enter handler.
  auto enterAdds = [this](const Event& e) {
    if (e.key != "Enter") return;
    // The key carries the field's text of that moment: read that, not an
    // older copy.
    add();
  };

  std::function<void()> close = onClose_;
  Sheet{.name = "misc-item", .open = open, .dismissible = true, .onClose = close}.render(v, [&] {
    if (!open) return;  // a closed sheet holds nothing: every opening starts afresh
    v.el("p", "sheet-title").text(t("custom.title"));
    v.el("p", "sheet-sub").text(t("custom.hint"));
    v.el("div", "field", [&] {
      v.el("label").attr("for", "misc-name"sv).text(t("custom.name"));
      v.el("input", "touch-field")
          .id("misc-name")
          .attr("type", "text"sv)
          .attr("autocomplete", "off"sv)
          .attr("placeholder", t("custom.name_ph"))
          .value(description_)
          .on("input", "misc:name", edit(&description_));
    });
    // A number field: its text as typed, an error under it while it reads as no number.
    auto numberField = [&](const char* id, const char* label, std::string* text, bool unreadable,
                           const char* error) {
      const std::string name(id);
      const std::string handler = "misc:" + name.substr(name.find('-') + 1);  // "misc:price"
      v.el("div", "field", [&] {
        v.el("label").attr("for", name).text(t(label));
        v.el("input", "touch-field")
            .id(name)
            .attr("type", "text"sv)
            .attr("inputmode", "decimal"sv)
            .attr("autocomplete", "off"sv)
            .attr("aria-invalid", unreadable ? "true"sv : "false"sv)
            .value(*text)
            .on("input", handler, edit(text))
            .on("keyup", handler + "-enter", [this, enterAdds, text](const Event& e) {
              // The text must be stored before enterAdds runs, because add() reads the member and
              // not the event. If the field says "12" while the member still holds "1", the other
              // order would add 1.
              if (e.key == "Enter" && open_) *text = e.value;
              enterAdds(e);
            });
        if (unreadable) v.el("p", "error").id(name + "-error").text(t(error));
      });
    };
    v.el("div", "custom-row", [&] {
      numberField("misc-price", "custom.price", &price_, entry.priceUnreadable, "common.invalid_amount");
      numberField("misc-qty", "custom.qty", &qty_, entry.qtyUnreadable, "common.invalid_quantity");
    });
    v.el("div", "cart-actions").attr("style", "margin-top: 18px"sv).children([&] {
      v.el("button", "btn touch")
          .id("misc-cancel")
          .attr("type", "button"sv)
          .attr("style", "flex: 1"sv)
          .text(t("common.cancel"))
          .on("click", "misc:cancel", [this](const Event&) {
            // A click that arrives after the sheet was rendered closed must not call the owner
            // again.
            if (open_ && onClose_) onClose_();
          });
      v.el("button", "btn touch primary")
          .id("misc-add")
          .attr("type", "button"sv)
          .attr("style", "flex: 1"sv)
          .disabled(!entry.valid)
          .text(t("custom.add"))
          .on("click", "misc:add", [this](const Event&) { add(); });
    });
  });
  // Only the opening render moves the focus; doing it each time would pull the cursor out of the
  // price field while the user types.
  if (opening) v.focus({.elementId = "misc-name"});
}

}  // namespace tolvan::ui::screens
