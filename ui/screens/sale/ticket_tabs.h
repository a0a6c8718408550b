// The strip of open tickets at the top of the ticket panel: one tab per ticket
// (the customer's label, else "Ticket n" by position), a close button on each
// while more than one is open, and the add button, disabled at
// MAX_OPEN_TICKETS. Closing a ticket with lines asks first, in a sheet.
//
// It works on TicketStore alone. Every handler checks its condition again when
// the event arrives and names its ticket by id, never by position.
#pragma once

#include <optional>
#include <string>

#include "ui/core/i18n.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"
#include "ui/sale/tickets.h"

namespace tolvan::ui::screens {

class TicketTabs {
 public:
  TicketTabs(TicketStore& tickets, view::PageSession& page) : tickets_(tickets), page_(page) {}

  void render(view::View& v, const T& t);

  // The ticket whose closing waits for the cashier's confirmation.
  const std::optional<std::string>& closeCandidate() const { return closeCandidate_; }

 private:
  void askClose(const std::string& ticketId);
  void confirmClose();
  void cancelClose();

  TicketStore& tickets_;
  view::PageSession& page_;
  std::optional<std::string> closeCandidate_;
};

}  // namespace tolvan::ui::screens
