/*
 * Holds the open tickets, edits them and saves them as JSON text in the settings. Edits of the
 * active ticket pass through changeActive, which first makes sure there is one; hydrate swaps in
 * the stored tickets and enables saving. From then on a change restarts a timer in Saver, and when
 * it runs out the text goes to a single writer loop; flush reaches the same loop without the
 * delay. Saver is shared by the subscription, the timer handler and the writer, so a running write
 * can outlast its TicketPersistence. Its fields have no lock, so changes, flush and the executor's
 * handlers must not run at the same time.
 */
#include "ui/sale/tickets.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ui/core/clock.h"
#include "ui/core/json_text.h"
#include "ui/core/numbers.h"

namespace tolvan::ui {

namespace {

constexpr const char* kOpenCartsKey = "open_carts";

bool isPositiveFinite(double x) { return std::isfinite(x) && x > 0; }

// The pointer leads into state.carts and is valid only until that vector is changed or replaced.
Ticket* findTicket(OpenTickets& state, std::string_view id) {
  auto it = std::find_if(state.carts.begin(), state.carts.end(), [&](const Ticket& t) { return t.id == id; });
  return it == state.carts.end() ? nullptr : &*it;
}

// One ticket without lines, customer or points. Its id does not count, since a fresh ticket with
// another id serves just as well.
bool isPristine(const OpenTickets& state) {
  if (state.carts.size() != 1) return false;
  const Ticket& only = state.carts.front();
  return only.lines.empty() && !only.customer && only.redeemedPoints == 0;
}

// --- Writing the stored form ---

Json nullableNumber(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// Absent values are written as null; parseLine reads null and a missing member alike.
Json lineJson(const TicketLine& line) {
  Json out = Json::object();
  out["productId"] = line.productId;
  out["name"] = line.name;
  out["sku"] = line.sku ? Json(*line.sku) : Json(nullptr);
  out["unitPrice"] = line.unitPrice;
  out["listPrice"] = line.listPrice;
  out["qty"] = line.qty;
  out["stock"] = nullableNumber(line.stock);
  out["taxRate"] = nullableNumber(line.taxRate);
  return out;
}

Json ticketJson(const Ticket& ticket) {
  Json lines = Json::array();
  for (const auto& line : ticket.lines) lines.push_back(lineJson(line));
  Json customer(nullptr);
  if (ticket.customer) {
    customer = Json::object();
    customer["id"] = ticket.customer->id;
    customer["label"] = ticket.customer->label;
  }
  Json out = Json::object();
  out["id"] = ticket.id;
  out["lines"] = std::move(lines);
  out["customer"] = std::move(customer);
  out["redeemedPoints"] = ticket.redeemedPoints;
  return out;
}

// --- Reading the stored form ---

const Json* memberOf(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts 5 and 5.0 as 5 and refuses 5.5, text and anything outside int64.
std::optional<std::int64_t> wholeNumberOf(const Json* value) {
  if (!value) return std::nullopt;
  // Must come before the is_number_integer test, which also holds for unsigned values: 2^63 would
  // otherwise be converted to a negative id.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double x = value->get<double>();
    // Whole and inside the range of int64 (2^63 itself is not).
    if (!std::isfinite(x) || std::trunc(x) != x || x < -0x1p63 || x >= 0x1p63) return std::nullopt;
    return static_cast<std::int64_t>(x);
  }
  return std::nullopt;
}

std::optional<double> finiteNumberOf(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double x = value->get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

// The pointer leads into the JSON value, so copy the string before that value goes away.
const std::string* textOf(const Json* value) {
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// A member that may be null: a finite number, null or missing (none), or wrong.
struct Nullable {
  // False marks a value of the wrong kind, which makes parseLine drop the line; true with no value
  // means null or missing.
  bool ok = false;
  std::optional<double> value;
};

Nullable nullableNumberOf(const Json* value) {
  if (!value || value->is_null()) return {true, std::nullopt};
  if (auto x = finiteNumberOf(value)) return {true, x};
  return {};
}

// A line is restored whole or not at all. One with a missing price or a qty of 0 is dropped rather
// than given a default, while sku, stock and taxRate may be absent but not of a wrong type.
std::optional<TicketLine> parseLine(const Json& stored) {
  if (!stored.is_object()) return std::nullopt;
  TicketLine line;
  auto productId = wholeNumberOf(memberOf(stored, "productId"));
  const std::string* name = textOf(memberOf(stored, "name"));
  auto unitPrice = finiteNumberOf(memberOf(stored, "unitPrice"));
  auto listPrice = finiteNumberOf(memberOf(stored, "listPrice"));
  auto qty = finiteNumberOf(memberOf(stored, "qty"));
  if (!productId || !name || !unitPrice || !listPrice || !qty || !(*qty > 0)) return std::nullopt;

  const Json* sku = memberOf(stored, "sku");
  if (sku && !sku->is_null() && !sku->is_string()) return std::nullopt;
  const Nullable stock = nullableNumberOf(memberOf(stored, "stock"));
  const Nullable taxRate = nullableNumberOf(memberOf(stored, "taxRate"));
  if (!stock.ok || !taxRate.ok) return std::nullopt;

  line.productId = *productId;
  line.name = *name;
  if (sku && sku->is_string()) line.sku = sku->get<std::string>();
  line.unitPrice = *unitPrice;
  line.listPrice = *listPrice;
  line.qty = *qty;
  line.stock = stock.value;
  line.taxRate = taxRate.value;
  return line;
}

// An unreadable customer costs the ticket only its customer, and with it the redeemed points; the
// lines stay.
std::optional<TicketCustomer> parseCustomer(const Json* stored) {
  if (!stored || !stored->is_object()) return std::nullopt;
  auto id = wholeNumberOf(memberOf(*stored, "id"));
  const std::string* label = textOf(memberOf(*stored, "label"));
  if (!id || !label) return std::nullopt;
  return TicketCustomer{*id, *label};
}

// A stored value read as a number the way the web platform converts one.
double numberFrom(const Json* value) {
  if (!value) return 0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return jsToNumber(value->get_ref<const std::string&>());
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  return 0;
}

// Rounds down before testing the sign: 12.7 gives 12, 0.5 gives 0, and negative, infinite or NaN
// values give 0.
double restoredPoints(const Json* value) {
  const double x = std::floor(numberFrom(value));
  return std::isfinite(x) && x > 0 ? x : 0.0;
}

// Without a text id and an array of lines the ticket is refused. Bad lines are skipped one by one,
// so a ticket may come back with fewer lines or with none.
std::optional<Ticket> parseTicket(const Json& stored) {
  if (!stored.is_object()) return std::nullopt;
  const std::string* id = textOf(memberOf(stored, "id"));
  const Json* lines = memberOf(stored, "lines");
  if (!id || !lines || !lines->is_array()) return std::nullopt;

  Ticket ticket;
  ticket.id = *id;
  for (const Json& storedLine : *lines) {
    auto line = parseLine(storedLine);
    if (!line) continue;
    // The first line of a productId wins. Edits look lines up by that id, so a second one could
    // not be reached on its own.
    const bool repeated = std::any_of(ticket.lines.begin(), ticket.lines.end(),
                                      [&](const TicketLine& kept) { return kept.productId == line->productId; });
    if (!repeated) ticket.lines.push_back(std::move(*line));
  }
  ticket.customer = parseCustomer(memberOf(stored, "customer"));
  ticket.redeemedPoints = ticket.customer ? restoredPoints(memberOf(stored, "redeemedPoints")) : 0.0;
  return ticket;
}

}  // namespace

// --- Free functions ---

Ticket freshTicket() {
  Ticket ticket;
  ticket.id = randomUuid();
  return ticket;
}

OpenTickets initialTickets() {
  OpenTickets state;
  state.carts.push_back(freshTicket());
  state.activeId = state.carts.front().id;
  return state;
}

// Falls back to the first ticket when activeId matches none. The reference leads into state, so it
// must not be kept across a change.
const Ticket& activeTicketOf(const OpenTickets& state) {
  // Static, so that the reference returned for an empty state stays valid.
  static const Ticket kNone;
  for (const auto& ticket : state.carts) {
    if (ticket.id == state.activeId) return ticket;
  }
  return state.carts.empty() ? kNone : state.carts.front();
}

// An untouched state becomes an empty text, which parseTickets reads as nothing stored. Saving it
// also replaces the text of tickets that have since been closed or cleared.
std::string serializeTickets(const OpenTickets& state) {
  if (isPristine(state)) return "";
  Json carts = Json::array();
  for (const auto& ticket : state.carts) carts.push_back(ticketJson(ticket));
  Json out = Json::object();
  out["carts"] = std::move(carts);
  out["activeId"] = state.activeId;
  return toJsonText(out);
}

// Gives either a state with at least one ticket and an activeId that names one of them, or none.
// Malformed JSON yields a discarded value here instead of an exception.
std::optional<OpenTickets> parseTickets(std::string_view stored) {
  if (stored.empty()) return std::nullopt;
  const Json root = Json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const Json* carts = memberOf(root, "carts");
  if (!carts || !carts->is_array()) return std::nullopt;

  OpenTickets state;
  for (const Json& storedTicket : *carts) {
    // Counts tickets kept, not tickets read, so refused or repeated ones take no place from later
    // ones.
    if (state.carts.size() == MAX_OPEN_TICKETS) break;
    auto ticket = parseTicket(storedTicket);
    if (!ticket || findTicket(state, ticket->id)) continue;
    state.carts.push_back(std::move(*ticket));
  }
  if (state.carts.empty()) return std::nullopt;

  const std::string* activeId = textOf(memberOf(root, "activeId"));
  // The stored active ticket may have been refused, repeated or cut off by the limit; then the
  // first one kept becomes active.
  state.activeId = activeId && findTicket(state, *activeId) ? *activeId : state.carts.front().id;
  return state;
}

// --- TicketStore ---

TicketStore::TicketStore() : Store(initialTickets()) {}

// Runs the edit within one update, after repairing the state: no tickets gives a fresh one, and an
// activeId without a ticket moves to the first. The edit may rely on a valid ticket but must not
// keep the reference.
template <class F>
void TicketStore::changeActive(F&& change) {
  update([&](OpenTickets& state) {
    if (state.carts.empty()) state = initialTickets();
    Ticket* active = findTicket(state, state.activeId);
    if (!active) {
      active = &state.carts.front();
      state.activeId = active->id;
    }
    change(*active);
  });
}

namespace {

TicketLine* findLine(Ticket& ticket, std::int64_t productId) {
  auto it = std::find_if(ticket.lines.begin(), ticket.lines.end(),
                         [&](const TicketLine& line) { return line.productId == productId; });
  return it == ticket.lines.end() ? nullptr : &*it;
}

void eraseLine(Ticket& ticket, std::int64_t productId) {
  std::erase_if(ticket.lines, [&](const TicketLine& line) { return line.productId == productId; });
}

}  // namespace

// Bad numbers are refused before changeActive, so they cause no update. For a product already on
// the ticket only the quantity grows: adding 2 to 3 gives 5, and a unit price changed by hand
// stays.
void TicketStore::add(const GridProduct& row, double qty) {
  if (!isPositiveFinite(qty) || !std::isfinite(row.price)) return;
  changeActive([&](Ticket& ticket) {
    if (TicketLine* line = findLine(ticket, row.id)) {
      line->qty += qty;
      return;
    }
    TicketLine line;
    line.productId = row.id;
    line.name = row.name;
    line.sku = row.sku;
    line.unitPrice = row.price;
    line.listPrice = row.price;
    line.qty = qty;
    line.stock = row.stock_quantity;
    line.taxRate = row.tax_rate;
    ticket.lines.push_back(std::move(line));
  });
}

// Appends a line on each call, even for a name already present; lines are told apart by the id
// derived from the ticket's lines.
void TicketStore::addCustom(std::string_view name, double price, double qty) {
  if (!isPositiveFinite(qty) || !std::isfinite(price)) return;
  changeActive([&](Ticket& ticket) {
    TicketLine line;
    line.productId = nextCustomLineId(ticket.lines);
    line.name = std::string(jsTrim(name));
    line.sku = std::nullopt;
    line.unitPrice = price;
    line.listPrice = price;
    line.qty = qty;
    line.stock = std::nullopt;
    line.taxRate = std::nullopt;
    ticket.lines.push_back(std::move(line));
  });
}

// Sets the quantity rather than adding to it. Zero or less removes the line, so no line is left
// with a quantity that parseLine would refuse on the next start.
void TicketStore::setQty(std::int64_t productId, double qty) {
  if (std::isnan(qty) || std::isinf(qty)) return;
  changeActive([&](Ticket& ticket) {
    if (qty <= 0) {
      eraseLine(ticket, productId);
    } else if (TicketLine* line = findLine(ticket, productId)) {
      line->qty = qty;
    }
  });
}

// The clamp is given the list price, not the current unit price, so repeated edits do not shift
// its reference.
void TicketStore::setUnitPrice(std::int64_t productId, double price) {
  changeActive([&](Ticket& ticket) {
    if (TicketLine* line = findLine(ticket, productId)) line->unitPrice = clampUnitPrice(line->listPrice, price);
  });
}

void TicketStore::remove(std::int64_t productId) {
  changeActive([&](Ticket& ticket) { eraseLine(ticket, productId); });
}

// Points belong to a customer, so any call resets them, even one with the same customer. Call
// setRedeemedPoints afterwards.
void TicketStore::setCustomer(std::optional<TicketCustomer> customer) {
  changeActive([&](Ticket& ticket) {
    ticket.customer = std::move(customer);
    ticket.redeemedPoints = 0;
  });
}

// Goes through all tickets, as the customer may be on one that is not active. The points stay,
// because only the id changes, say from -3 to 57.
void TicketStore::renumberCustomer(std::int64_t oldId, std::int64_t newId) {
  // Looks first, so that an id held by no ticket sets off no update and no save.
  const bool held = select([&](const OpenTickets& state) {
    return std::any_of(state.carts.begin(), state.carts.end(),
                       [&](const Ticket& t) { return t.customer && t.customer->id == oldId; });
  });
  if (!held) return;
  update([&](OpenTickets& state) {
    for (Ticket& ticket : state.carts) {
      if (ticket.customer && ticket.customer->id == oldId) ticket.customer->id = newId;
    }
  });
}

// Rounds down, so 12.9 redeems 12; without a customer the result is 0 whatever was asked.
void TicketStore::setRedeemedPoints(double points) {
  if (!std::isfinite(points)) return;
  changeActive([&](Ticket& ticket) {
    const double whole = std::floor(points);
    ticket.redeemedPoints = ticket.customer && whole > 0 ? whole : 0.0;
  });
}

// The ticket keeps its id, so it stays active and in its place.
void TicketStore::clear() {
  changeActive([](Ticket& ticket) {
    ticket.lines.clear();
    ticket.customer = std::nullopt;
    ticket.redeemedPoints = 0;
  });
}

void TicketStore::open() {
  if (state().carts.size() >= MAX_OPEN_TICKETS) return;
  update([](OpenTickets& state) {
    state.carts.push_back(freshTicket());
    state.activeId = state.carts.back().id;
  });
}

// An unknown id is ignored, which keeps activeId naming an open ticket.
void TicketStore::select(std::string_view ticketId) {
  const auto& carts = state().carts;
  const bool known = std::any_of(carts.begin(), carts.end(), [&](const Ticket& t) { return t.id == ticketId; });
  if (!known) return;
  update([&](OpenTickets& state) { state.activeId = std::string(ticketId); });
}

void TicketStore::close(std::string_view ticketId) {
  const auto& carts = state().carts;
  if (carts.size() <= 1) {
    setState(initialTickets());
    return;
  }
  auto it = std::find_if(carts.begin(), carts.end(), [&](const Ticket& t) { return t.id == ticketId; });
  if (it == carts.end()) return;
  // An index is carried into update rather than the iterator, as the state handed over there need
  // not be the same vector object.
  const auto index = static_cast<std::size_t>(it - carts.begin());
  update([&](OpenTickets& state) {
    // Must be read before the erase, while index still names the closed ticket. Closing the active
    // ticket at 2 activates the one at 1; closing it at 0 activates the new first one.
    const bool wasActive = state.carts[index].id == state.activeId;
    state.carts.erase(state.carts.begin() + static_cast<std::ptrdiff_t>(index));
    if (wasActive) state.activeId = state.carts[index == 0 ? 0 : index - 1].id;
  });
}

// Saving is enabled even when nothing can be restored, in which case the current tickets stay. As
// it is set before setState, subscribers told of the restored state already see it on.
void TicketStore::hydrate(std::string_view stored) {
  savesEnabled_ = true;
  if (auto restored = parseTickets(stored)) setState(std::move(*restored));
}

// --- Persistence ---

struct TicketPersistence::Saver {
  Saver(TicketStore& t, SettingsStore& s, boost::asio::any_io_executor ex, std::chrono::milliseconds d)
      : tickets(t), settings(s), executor(ex), delay(d), timer(ex), idle(ex) {
    idle.expires_at(boost::asio::steady_timer::time_point::max());
  }

  // Both stores are held by reference. The settings store must live until the last write has
  // ended, which can be after the TicketPersistence is gone.
  TicketStore& tickets;
  SettingsStore& settings;
  boost::asio::any_io_executor executor;
  std::chrono::milliseconds delay;
  boost::asio::steady_timer timer;  // the pending save
  boost::asio::steady_timer idle;   // never expires; cancelled to wake those waiting for a write to end
  // Raised by each change and each cancel; a timer handler writes only if its own number is still
  // the current one.
  std::uint64_t timerGeneration = 0;
  std::string latest;         // the text of the newest write asked for
  std::uint64_t asked = 0;    // writes asked for so far
  std::uint64_t written = 0;  // of those, the ones carried out (or failed)
  bool writing = false;

  void cancelPending() {
    ++timerGeneration;  // a wait that has already completed must not write either
    timer.cancel();
  }

  // The number returned lets a caller wait until written has reached it. An older text not yet
  // picked up is simply replaced.
  std::uint64_t ask(std::string text) {
    latest = std::move(text);
    return ++asked;
  }

  // The one writer: writes the newest text until no newer one is asked for.
  static Task<void> writeOut(std::shared_ptr<Saver> self) {
    if (self->writing) co_return;  // the running writer picks the newest text up
    self->writing = true;
    while (self->written < self->asked) {
      // Taken together with the text, before the wait. If requests 2 and 3 arrive while 1 is being
      // saved, the next round writes the text of 3 and marks 3 as done; 2 is never written by
      // itself.
      const std::uint64_t seq = self->asked;
      SettingsPatch patch;
      patch.emplace_back(kOpenCartsKey, self->latest);
      try {
        Task<void> save = self->settings.save(std::move(patch));
        co_await std::move(save);
      } catch (...) {
        // Dropped: the next change writes the whole state again.
      }
      // Set after a failure too, or the loop would retry without end and flush would never return.
      self->written = seq;
    }
    self->writing = false;
    // Wakes every waiting flush. Cancelling leaves the expiry time alone, so the timer can be
    // waited on again.
    self->idle.cancel();
  }

  // Each change starts the delay afresh: with 300 ms, changes at 0 and 100 lead to one save at
  // 400. The text is made now, so the handler does not need the ticket store when it fires.
  static void changed(const std::shared_ptr<Saver>& self, const OpenTickets& state) {
    if (!self->tickets.savesEnabled()) return;
    const std::uint64_t generation = ++self->timerGeneration;
    self->timer.expires_after(self->delay);
    self->timer.async_wait([self, generation, text = serializeTickets(state)](boost::system::error_code ec) mutable {
      // The error code covers waits that were cancelled in time; the generation covers a handler
      // already queued with success when a newer change or a cancel came.
      if (ec || generation != self->timerGeneration) return;
      self->ask(std::move(text));
      boost::asio::co_spawn(self->executor, writeOut(self), boost::asio::detached);
    });
  }
};

TicketPersistence::TicketPersistence(TicketStore& tickets, SettingsStore& settings,
                                     boost::asio::any_io_executor executor, std::chrono::milliseconds delay)
    : saver_(std::make_shared<Saver>(tickets, settings, std::move(executor), delay)) {
  subscription_ = tickets.subscribe([saver = saver_](const OpenTickets& state) { Saver::changed(saver, state); });
}

// Only the pointer moves; the Saver stays where it is, so the subscription, timer and running
// writes go on undisturbed.
TicketPersistence::TicketPersistence(TicketPersistence&& other) noexcept
    : saver_(std::move(other.saver_)), subscription_(std::move(other.subscription_)) {}

TicketPersistence& TicketPersistence::operator=(TicketPersistence&& other) noexcept {
  if (this != &other) {
    // Ends the old saver's subscription and pending save before its pointer is replaced.
    shutdown();
    saver_ = std::move(other.saver_);
    subscription_ = std::move(other.subscription_);
  }
  return *this;
}

TicketPersistence::~TicketPersistence() { shutdown(); }

// Ends the subscription only: a save already waiting on the timer still runs, and flush still
// works.
void TicketPersistence::stop() { subscription_.reset(); }

// Drops a save that is still waiting but lets a running write finish, so await flush first if the
// last changes must be kept. A second call finds no saver and does nothing more.
void TicketPersistence::shutdown() {
  subscription_.reset();
  if (!saver_) return;
  auto saver = std::move(saver_);
  // Copied out first, because the saver itself is moved into the handler. The timer is cancelled
  // on the executor, where its handlers run.
  const auto executor = saver->executor;
  boost::asio::dispatch(executor, [saver = std::move(saver)] { saver->cancelPending(); });
}

Task<void> TicketPersistence::flush() {
  // A copy of its own keeps the Saver alive if the TicketPersistence is moved or destroyed during
  // the wait.
  std::shared_ptr<Saver> self = saver_;
  if (!self || !self->tickets.savesEnabled()) co_return;
  self->cancelPending();
  const std::uint64_t seq = self->ask(serializeTickets(self->tickets.state()));
  // A running writer will pick up the text just asked for; otherwise this call does the writing
  // itself.
  if (!self->writing) {
    Task<void> write = Saver::writeOut(self);
    co_await std::move(write);
  }
  // Checks the count again after each wake-up, since the wake-up alone does not say which write
  // has ended. as_tuple turns the cancellation into a value instead of an exception.
  while (self->written < seq) {
    auto wait = self->idle.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await std::move(wait);
  }
}

TicketPersistence persistTickets(TicketStore& tickets, SettingsStore& settings, boost::asio::any_io_executor executor,
                                 std::chrono::milliseconds delay) {
  return TicketPersistence(tickets, settings, std::move(executor), delay);
}

}  // namespace tolvan::ui
