// The open tickets: up to MAX_OPEN_TICKETS sales in progress, one of them
// active, held in `TicketStore`, and saved into the setting `open_carts` so
// that they come back at the next start.
//
// Every action works on plain values in memory, applies at once, never throws,
// and tells the subscribers when it produced a new state. Actions on the active
// ticket tell them even when no line matched; `open` with the tickets full,
// `select` or `close` of an unknown id, refused input and a `hydrate` that
// restores nothing tell nobody. A ticket never holds a NaN: actions refuse
// quantities and prices that are not finite.
//
// All of it lives on the interface loop; no locking.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "ui/core/catalogue_types.h"
#include "ui/core/settings.h"
#include "ui/core/store.h"
#include "ui/core/ui_loop.h"
#include "ui/sale/line_prices.h"
#include "ui/sale/ticket_types.h"

namespace tolvan::ui {

// A ticket with a new random id, no lines, no customer and no points.
Ticket freshTicket();
// One fresh ticket, active: the state at start and after the last ticket closes.
OpenTickets initialTickets();

// The ticket whose id is `activeId`, else the first one (an empty ticket for a
// state without tickets, which the store never holds).
const Ticket& activeTicketOf(const OpenTickets& state);

// The stored form of `open_carts`: the empty text for a pristine state (one
// ticket, no lines, no customer, no points); otherwise compact JSON
// {"carts":[{"id","lines":[{"productId","name","sku","unitPrice","listPrice",
// "qty","stock","taxRate"}],"customer":{"id","label"}|null,"redeemedPoints"}],
// "activeId"} with members in that order and nulls written as null.
std::string serializeTickets(const OpenTickets& state);

// The tickets of a stored `open_carts`, or nothing. Never throws: text that is
// empty or not JSON gives nothing, and whatever is malformed is dropped while
// the rest is kept:
// - a ticket needs a text "id" (not repeating an earlier kept ticket's) and an
//   array "lines"; the first MAX_OPEN_TICKETS such tickets are kept;
// - a line needs a whole-number "productId" not already on its ticket, a text
//   "name", finite "unitPrice" and "listPrice", a finite "qty" above 0, "sku"
//   text or null, "stock" and "taxRate" finite or null (a missing nullable
//   member reads as null);
// - a "customer" that is not an object with a whole-number "id" and a text
//   "label" reads as none;
// - "redeemedPoints" is read as a number (a text by the number-reading rules),
//   its whole part, at least 0; 0 when it does not read, is not finite, or the
//   ticket has no customer;
// - "activeId" names a kept ticket, else the first kept ticket is active.
// No ticket kept gives nothing.
std::optional<OpenTickets> parseTickets(std::string_view stored);

class TicketStore : public Store<OpenTickets> {
 public:
  // Starts with initialTickets() and the save switch off.
  TicketStore();

  // Reads a part of the state (Store::select, kept visible beside select(id)).
  template <class F>
    requires std::invocable<F&, const OpenTickets&>
  auto select(F&& selector) const {
    return Store::select(std::forward<F>(selector));
  }

  // --- On the active ticket ---

  // Adds `qty` of a catalogue row: to the line of the same product when there is
  // one (nothing else of that line changes, its price included), else as a new
  // line at the end priced at the row's price. A qty that is not finite and
  // above 0, or a row price that is not finite, changes nothing.
  void add(const GridProduct& row, double qty = 1);
  // Appends a custom line (id nextCustomLineId, name trimmed, no sku, no rate,
  // both prices = `price`); never merged. Refuses as `add` does.
  void addCustom(std::string_view name, double price, double qty = 1);
  // A qty of 0 or less removes the line; a finite one above 0 replaces its qty;
  // one that is not finite changes nothing.
  void setQty(std::int64_t productId, double qty);
  // The line's unit price becomes clampUnitPrice(its list price, price).
  void setUnitPrice(std::int64_t productId, double price);
  void remove(std::int64_t productId);
  // Sets the customer (or none) and puts the redeemed points back to 0, also
  // when the same customer is set again.
  void setCustomer(std::optional<TicketCustomer> customer);
  // The whole part of `points`, at least 0, with a customer; 0 without one.
  // Points that are not finite change nothing.
  void setRedeemedPoints(double points);
  // Empties the ticket (lines, customer, points); it keeps its id and place.
  void clear();

  // --- On the set of tickets ---

  // Appends a fresh ticket and makes it active, unless MAX_OPEN_TICKETS are open.
  void open();
  // A customer made at the till got the store's id: every open ticket that holds
  // `oldId` now holds `newId`, keeping its label and its redeemed points.
  void renumberCustomer(std::int64_t oldId, std::int64_t newId);
  // Makes an open ticket active; an unknown id does nothing.
  void select(std::string_view ticketId);
  // Closes a ticket. With at most one open, the state becomes initialTickets()
  // whatever the id. Otherwise an unknown id does nothing; closing the active
  // ticket activates the one to its left (the new first when the first closed).
  void close(std::string_view ticketId);
  // Turns the save switch on for good, then replaces the whole state with
  // parseTickets(stored) when that gives tickets.
  void hydrate(std::string_view stored);

  // The save switch: off until the first hydrate. Changes before it are the
  // start-up state, not the cashier's, and are never saved.
  bool savesEnabled() const { return savesEnabled_; }

 private:
  template <class F>
  void changeActive(F&& change);

  bool savesEnabled_ = false;
};

// Saves the tickets into `open_carts` through SettingsStore::save, `delay` after
// the last of a burst of changes, while the save switch is on. Each save writes
// the state as it was at the change that started its timer; saves never overlap
// and never land out of order. A failed save is dropped; the next change tries
// again with the whole state.
//
// The stores and the executor's loop must outlive this object and any save it
// has started.
class TicketPersistence {
 public:
  TicketPersistence(TicketStore& tickets, SettingsStore& settings, boost::asio::any_io_executor executor,
                    std::chrono::milliseconds delay);
  TicketPersistence(TicketPersistence&& other) noexcept;
  TicketPersistence& operator=(TicketPersistence&& other) noexcept;
  // Ends the subscription and drops a pending save (flush first to keep it).
  ~TicketPersistence();

  // Ends the subscription: later changes are not saved. A pending save still
  // fires once.
  void stop();

  // Drops the pending save and writes the current state now, waiting for it (and
  // for a save already running). For the end of the program and right after a
  // sale. Writes nothing while the save switch is off; a failed write is dropped.
  Task<void> flush();

 private:
  struct Saver;
  void shutdown();

  std::shared_ptr<Saver> saver_;
  Subscription subscription_;
};

// Starts saving `tickets`: subscribes the save rule and returns the handle that
// ends it. Called once at start, on the interface loop.
TicketPersistence persistTickets(TicketStore& tickets, SettingsStore& settings, boost::asio::any_io_executor executor,
                                 std::chrono::milliseconds delay = std::chrono::milliseconds(500));

}  // namespace tolvan::ui
