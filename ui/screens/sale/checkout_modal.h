// The checkout: the overlay that charges the active ticket, in two stages.
//
// - "pay": the ticket's total (with the points the customer redeems), payment by
//   one method or split over cash, card and other, the cash handed over and the
//   change. Confirm hands a SaleInput to `createOrder`.
// - "receipt": the recorded sale as a receipt (ui/screens/sale/receipt.h), with
//   Print and "New sale".
//
// The sale screen owns one CheckoutModal for as long as it lives, calls open()
// from its charge button and render(v) at the end of every render of its own (a
// closed checkout renders nothing). The checkout marks the page dirty itself
// whenever its own state changes.
//
// What it guarantees, whatever events the page sends:
// - One sale at a time, recorded once. While a confirmation is being recorded,
//   Confirm, Cancel and the backdrop do nothing; every handler checks this in C++.
// - A recorded sale never comes back. As soon as `createOrder` answers, the sold
//   ticket is closed in TicketStore and the open tickets are saved
//   (`saveTickets`) before the receipt shows, so a program that ends on the
//   receipt stage never finds the sold ticket open at the next start. Until then
//   the checkout stays on show, "Saving…", from a copy of the ticket as
//   confirmed; the receipt is drawn from the SaleRecord alone. This holds even if
//   the checkout is destroyed while the recording runs: the stores (which outlive
//   every screen) are updated all the same.
//   The sale screen therefore sees the sold ticket go (its left neighbour, or a
//   fresh ticket, becomes active) while the checkout still covers it; it must not
//   close or reopen the checkout because the active ticket changed, and must not
//   close a ticket itself on "New sale".
// - One amount for the sale (saleAmounts): the total rounded to the cent once is
//   what the heading shows, what the payment settles and gives change from, and
//   what is recorded and printed.
// - Money fields are text fields (inputmode decimal) read by readDecimal: "2,50"
//   and "2.50" are the same amount, and text that is not a plain decimal
//   ("0x7fffffff", "1e3") blocks Confirm. It is never read as "the exact amount".
// - Escape never closes the overlay; the backdrop closes it only in the "pay"
//   stage and never while recording. The receipt stage is left by "New sale".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/core/host.h"
#include "ui/core/settings.h"
#include "ui/core/ui_loop.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"
#include "ui/sale/tickets.h"

namespace tolvan::ui::screens {

struct CheckoutContext {
  UiLoop& loop;
  Host& host;
  view::PageSession& page;
  TicketStore& tickets;
  SettingsStore& settings;
  // Writes the open tickets now and waits for it: the shell's
  // TicketPersistence::flush. Called right after a sale is recorded. May be empty
  // (tests without persistence); the ticket save timer then writes it later.
  std::function<Task<void>()> saveTickets;
};

class CheckoutModal {
 public:
  enum class Stage { Pay, Receipt };

  // Element ids the checkout renders, for the page and for tests.
  static constexpr const char* kTenderedFieldId = "checkout-tendered";
  static constexpr const char* kPointsFieldId = "checkout-points";

  explicit CheckoutModal(CheckoutContext context);
  ~CheckoutModal();
  CheckoutModal(const CheckoutModal&) = delete;
  CheckoutModal& operator=(const CheckoutModal&) = delete;

  // Opens the checkout on the active ticket with every field at its start value
  // and starts reading the customer's points balance. Does nothing while open.
  // A ticket without lines cannot be confirmed.
  void open();
  bool isOpen() const;
  Stage stage() const;
  // A confirmation is being recorded.
  bool recording() const;

  // Called after "New sale" closed the checkout. The sold ticket is already
  // gone; the sale screen only puts the focus in its scan field in its next render.
  void onDone(std::function<void()> listener);
  // Called after Cancel or the backdrop closed the checkout in the "pay" stage.
  void onClose(std::function<void()> listener);

  // The overlay, when open. Asks the page to focus the tendered field when it
  // first shows it; call this after the sale screen's own focus requests.
  void render(view::View& v);

  struct State;  // opaque; shared with the flows the checkout starts

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvan::ui::screens
