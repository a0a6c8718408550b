/*
 * Draws the strip of open tickets and handles their closing in two steps. A click on a close
 * button reaches askClose, which either closes the ticket at once or stores its id in
 * closeCandidate_. While that id is set, render also draws the sheet, whose buttons lead to
 * confirmClose or cancelClose. The tickets themselves stay in TicketStore, so the pending id is
 * the one piece of state kept here, and each change to it marks the page dirty.
 */
#include "ui/screens/sale/ticket_tabs.h"

#include <algorithm>

#include "ui/core/sheet.h"

namespace tolvan::ui::screens {

using namespace std::string_view_literals;
using view::Event;

namespace {

// The pointer goes into state.carts, so use it before anything changes the store.
const Ticket* findTicket(const OpenTickets& state, std::string_view id) {
  auto it = std::find_if(state.carts.begin(), state.carts.end(), [&](const Ticket& c) { return c.id == id; });
  return it == state.carts.end() ? nullptr : &*it;
}

}  // namespace

void TicketTabs::askClose(const std::string& ticketId) {
  const OpenTickets& state = tickets_.state();
  const Ticket* ticket = findTicket(state, ticketId);
  // The last ticket stays open, and a second question is refused while one is pending, so the
  // sheet cannot switch tickets under the cashier.
  if (ticket == nullptr || state.carts.size() <= 1 || closeCandidate_) return;
  if (ticket->lines.empty()) {
    tickets_.close(ticketId);  // nothing to lose: customer and points go with it
    return;
  }
  closeCandidate_ = ticketId;
  page_.markDirty();
}

void TicketTabs::confirmClose() {
  if (!closeCandidate_) return;
  // The id is copied out and the candidate cleared before the store is called, so the question is
  // already settled when the ticket closes.
  const std::string id = *std::exchange(closeCandidate_, std::nullopt);
  // The ticket may have gone while the sheet was open; then this just takes the sheet away.
  if (findTicket(tickets_.state(), id) != nullptr) tickets_.close(id);
  page_.markDirty();
}

void TicketTabs::cancelClose() {
  if (!closeCandidate_) return;
  closeCandidate_.reset();
  page_.markDirty();
}

void TicketTabs::render(view::View& v, const T& t) {
  const OpenTickets& state = tickets_.state();
  const bool closable = state.carts.size() > 1;
  v.el("div", "cart-tabs").id("cart-tabs").children([&] {
    int position = 0;
    for (const Ticket& ticket : state.carts) {
      ++position;
      // The handlers run after this loop has ended, so they capture their own copy of the id.
      const std::string id = ticket.id;
      // Tickets with a customer are counted too: if the first has one, the second still shows n =
      // 2.
      const std::string label = ticket.customer ? ticket.customer->label : t("cart.tab", {{"n", position}});
      v.el("div", "cart-tab").cls("active", ticket.id == state.activeId).key("ticket-" + id).children([&] {
        v.el("button", "cart-tab-name")
            .id("ticket-name-" + id)
            .attr("type", "button"sv)
            .attr("title", label)
            .text(label)
            .on("click", "ticket-select:" + id, [this, id](const Event&) { tickets_.select(id); });
        if (closable) {
          v.el("button", "cart-tab-close")
              .id("ticket-close-" + id)
              .attr("type", "button"sv)
              .attr("title", t("cart.close"))
              .attr("aria-label", t("cart.close"))
              .text("\u2715")
              .on("click", "ticket-close:" + id, [this, id](const Event&) { askClose(id); });
        }
      });
    }
    v.el("button", "cart-tab-add")
        .id("ticket-add")
        .attr("type", "button"sv)
        .attr("title", t("cart.new"))
        .attr("aria-label", t("cart.new"))
        .disabled(state.carts.size() >= MAX_OPEN_TICKETS)
        .text("\uFF0B")
        .on("click", "ticket-add", [this](const Event&) { tickets_.open(); });  // open() refuses a seventh
  });

  if (!closeCandidate_) return;
  const Ticket* candidate = findTicket(state, *closeCandidate_);
  // A candidate that has left the store counts as 0 lines; the sheet stays until it is answered.
  const std::size_t lines = candidate ? candidate->lines.size() : 0;
  Sheet{.name = "close-ticket", .open = true, .dismissible = true, .onClose = [this] { cancelClose(); }}.render(
      v, [&] {
        v.el("p", "sheet-title").text(t("cart.close_title"));
        v.el("p", "sheet-sub").id("close-ticket-warning").text(t("cart.close_warning", {{"n", static_cast<int>(lines)}}));
        v.el("div", "cart-actions").attr("style", "margin-top: 18px"sv).children([&] {
          v.el("button", "btn touch")
              .id("close-ticket-cancel")
              .attr("type", "button"sv)
              .attr("style", "flex: 1"sv)
              .text(t("common.cancel"))
              .on("click", "close-ticket:cancel", [this](const Event&) { cancelClose(); });
          v.el("button", "btn touch primary")
              .id("close-ticket-confirm")
              .attr("type", "button"sv)
              .attr("style", "flex: 1"sv)
              .text(t("cart.close_confirm"))
              .on("click", "close-ticket:confirm", [this](const Event&) { confirmClose(); });
        });
      });
}

}  // namespace tolvan::ui::screens
