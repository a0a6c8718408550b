// The line price sheet: changes the unit price of one line of the active
// ticket, by a discount preset taken off the list price or by a typed price.
//
// Mounted only while open, for one line; the price text starts as the line's
// unit price with two decimals. The typed price is read by readDecimal ("2,50"
// or "2.50") and clamped (clampUnitPrice): below 0 gives 0, and it is rounded to
// cents; an empty field reads as 0 and makes the line free. A text that is not
// a number is refused with a message and changes nothing; it is never read as 0
// nor as the list price.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ui/core/i18n.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"
#include "ui/sale/tickets.h"

namespace tolvan::ui::screens {

// The unit price the manual field gives, or none when its text is not a number.
std::optional<double> manualLinePrice(double listPrice, std::string_view text);

class LinePriceSheet {
 public:
  LinePriceSheet(TicketStore& tickets, view::PageSession& page, const TicketLine& line, std::function<void()> onClose);

  std::int64_t productId() const { return productId_; }
  // Applied or closed: the sheet takes no more events, and the owner drops it.
  bool done() const { return done_; }
  // `line` is the active ticket's line of productId().
  void render(view::View& v, const T& t, std::string_view currency, const TicketLine& line);

 private:
  void apply();
  void setPreset(double percent);

  TicketStore& tickets_;
  view::PageSession& page_;
  std::int64_t productId_;
  double listPrice_;
  std::function<void()> onClose_;
  std::string priceText_;
  bool focusPrice_ = true;
  bool done_ = false;  // applied or closed: later events of this sheet change nothing
};

}  // namespace tolvan::ui::screens
