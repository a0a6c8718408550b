// The misc-item sheet: adds a one-off line that is not in the catalogue (a
// description, a price and a quantity) to the active ticket.
//
// Stays mounted with the sale screen and follows its `open` property; every
// opening starts from an empty description, an empty price and quantity "1".
// Prices and quantities are read by readDecimal ("2,50" or "2.50"); a text
// that is not a number is never taken as 0: it keeps Add disabled and says why.
#pragma once

#include <functional>
#include <string>

#include "ui/core/i18n.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"
#include "ui/sale/tickets.h"

namespace tolvan::ui::screens {

// The entry as the sheet reads it.
struct MiscItemEntry {
  double price = 0;  // NaN when the price text is not a number
  double qty = 0;    // NaN when the quantity text is not a number
  bool priceUnreadable = false;
  bool qtyUnreadable = false;
  bool valid = false;
};
MiscItemEntry readMiscItem(std::string_view description, std::string_view priceText, std::string_view qtyText);

class MiscItemSheet {
 public:
  MiscItemSheet(TicketStore& tickets, view::PageSession& page, std::function<void()> onClose)
      : tickets_(tickets), page_(page), onClose_(std::move(onClose)) {}

  void render(view::View& v, const T& t, bool open);

 private:
  void add();

  TicketStore& tickets_;
  view::PageSession& page_;
  std::function<void()> onClose_;
  bool open_ = false;  // as of the last render
  std::string description_;
  std::string price_;
  std::string qty_ = "1";
};

}  // namespace tolvan::ui::screens
