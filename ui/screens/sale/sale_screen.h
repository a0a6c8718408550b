// The sale screen, the till's main screen: on the left the catalogue (the scan
// field, the name search, the filters and the product tiles), on the right the
// panel of the active ticket (its tabs, lines, totals, customer, and the clear
// and charge buttons). It hosts the variation chooser, the customer picker, the
// misc-item and line price sheets and the checkout.
//
// The screen keeps no sale state: the tickets live in TicketStore, the settings
// in SettingsStore, the catalogue in the database. Its own state (texts,
// filters, open overlays) lives as long as the object: the shell makes one when
// the "sale" tab is shown and drops it when another tab is chosen, and answers
// that arrive after that are dropped.
//
// Scanning. A keyup of Enter in the scan field carries the field's text of that
// moment; the page empties the field itself at once (data-clear-on-enter), so a
// scanner's next code starts in an empty field while the lookup runs. Codes are
// queued and looked up one at a time, in the order they came, so every scanned
// code is added, none lost, none merged with the next, and the lines follow the
// order of the scans.
//
// Queries the screen starts carry a generation: the grid's answer is taken only
// for the latest filter (its image work included), the chooser's only for the
// product still chosen.
#pragma once

#include <functional>
#include <memory>

#include "ui/core/host.h"
#include "ui/core/settings.h"
#include "ui/core/ui_loop.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"
#include "ui/sale/tickets.h"

namespace tolvan::ui::screens {

struct SaleContext {
  UiLoop& loop;
  Host& host;
  view::PageSession& page;
  SettingsStore& settings;
  TicketStore& tickets;
  // Writes the open tickets now (the shell's TicketPersistence::flush); the
  // checkout calls it right after a sale is recorded. May be empty.
  std::function<Task<void>()> saveTickets;
};

class SaleScreen {
 public:
  // Mounts the screen: loads the category options, queries the unfiltered grid,
  // and asks for the focus in the scan field in the first render.
  explicit SaleScreen(SaleContext context);
  ~SaleScreen();
  SaleScreen(const SaleScreen&) = delete;
  SaleScreen& operator=(const SaleScreen&) = delete;

  void render(view::View& v);

  struct State;  // shared with the flows the screen starts

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvan::ui::screens
