/*
 * Draws the customer list, the new-customer form and the chosen customer's history and points, and
 * runs the reads and the insert behind them. Event handlers change the shared State and spawn
 * coroutines; each coroutine holds State weakly, does its work, then locks it, stores the result
 * and marks the page dirty so that render draws from State again. Since answers can arrive late or
 * out of order, reads carry a number taken at their start and drop their result if State's number
 * has moved on.
 */
#include "ui/screens/customers/customers_screen.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/core/db.h"
#include "ui/core/i18n.h"
#include "ui/core/numbers.h"
#include "ui/customers/customers.h"
#include "ui/customers/ledger.h"
#include "ui/customers/loyalty_link.h"
#include "ui/screens/customers/customer_history.h"
#include "ui/screens/sale/customer_picker.h"

namespace tolvan::ui::screens {

using namespace std::string_view_literals;
using view::Event;
using view::View;

namespace {

// Goes from idle to loading on a click and to done when the request ends, with or without an
// error. Choosing or closing a customer sets it back to idle.
enum class WebState { idle, loading, done };

}  // namespace

// Everything the screen remembers between two renders. It is held by a shared pointer so that
// handlers and coroutines can keep weak references and find out whether the screen still exists.
struct CustomersScreen::State {
  explicit State(CustomersContext c) : ctx(c) {}

  CustomersContext ctx;

  // The list.
  std::string search;
  std::vector<CustomerRow> rows;
  // Number of the latest search. An answer that carries an older number is dropped.
  std::uint64_t searchGeneration = 0;

  // The new-customer form.
  bool formOpen = false;
  CustomerForm form = EMPTY_CUSTOMER_FORM;
  bool created = false;   // the notice shows
  bool creating = false;  // an insert runs: a second tap must not make a second customer

  // The customer shown, its history and its points card.
  std::optional<CustomerRow> selected;
  std::uint64_t selection = 0;  // raised on every change of the selection
  // Empty while the till's sales are being read, which renderOrders shows as loading; a history
  // with no orders is a different state.
  std::optional<CustomerHistory> history;
  WebState web = WebState::idle;
  // 0 stands both for a balance not read yet and for no points; the card shows the same text for
  // the two.
  std::int64_t balance = 0;
  // Empty until a read succeeds. `entries` and `pointsError` are filled together by
  // runPointsHistory and cleared together by refreshPoints.
  std::optional<std::vector<PointsHistoryEntry>> entries;
  std::optional<std::string> pointsError;
  // Kept apart from `selection` because a settings change reads the points again while the same
  // customer stays selected, and must not invalidate a running history read.
  std::uint64_t pointsGeneration = 0;

  Subscription settingsSubscription;

  void markDirty() { ctx.page.markDirty(); }
};

namespace {

using Screen = CustomersScreen::State;

// A handler that reaches the screen only while it lives.
template <class F>
view::Handler live(const std::weak_ptr<Screen>& weak, F f) {
  // Callers pass their shared pointer, which converts to the weak one captured here. A handler
  // kept by the view thus does not keep State alive, and does nothing once State is gone. While
  // `f` runs, `s` holds State.
  return [weak, f = std::move(f)](const Event& e) {
    if (auto s = weak.lock()) f(s, e);
  };
}

// ---- flows ---------------------------------------------------------------------

Task<void> runSearch(std::weak_ptr<Screen> weak, Host* host, std::string text, std::uint64_t generation) {
  // Stays empty when the read throws, so that a failure differs from a search that found nobody:
  // the first keeps the old rows, the second empties the list.
  std::optional<std::vector<CustomerRow>> rows;
  try {
    DatabaseHandle db = co_await getDb(*host);
    rows = co_await searchCustomers(db, text);
  } catch (...) {
    // A failed search leaves the rows as they were.
  }
  auto s = weak.lock();
  // If the user types "an" and then "ana", the answer for "an" may come last; its number is then
  // one behind and the rows for "ana" stay.
  if (!s || !rows || s->searchGeneration != generation) co_return;
  s->rows = std::move(*rows);
  s->markDirty();
}

void startSearch(const std::shared_ptr<Screen>& s) {
  // The number is raised before the coroutine starts, which makes earlier searches still running
  // out of date at once. The search text is copied into the coroutine, so further typing does not
  // change a running query.
  const std::uint64_t generation = ++s->searchGeneration;
  s->ctx.loop.spawn(runSearch(s, &s->ctx.host, s->search, generation));
}

Task<void> runCreate(std::weak_ptr<Screen> weak, Host* host, CustomerForm form) {
  // Set after the insert has been awaited, so an exception from opening the database or from
  // inserting leaves it false.
  bool made = false;
  try {
    DatabaseHandle db = co_await getDb(*host);
    co_await createLocalCustomer(db, std::move(form));
    made = true;
  } catch (...) {
    // The form stays open with what was typed, and no notice.
  }
  auto s = weak.lock();
  if (!s) co_return;
  // Cleared on success and failure alike; otherwise the Create handler would refuse each later
  // tap.
  s->creating = false;
  if (made) {
    s->created = true;
    s->form = EMPTY_CUSTOMER_FORM;
    s->formOpen = false;
    // Runs the current search again, so the new customer appears if the search text matches.
    startSearch(s);
  }
  s->markDirty();
}

Task<void> runTillHistory(std::weak_ptr<Screen> weak, Host* host, std::int64_t customerId, std::uint64_t selection) {
  std::optional<CustomerHistory> history;
  try {
    history = co_await loadTillHistory(*host, customerId);
  } catch (...) {
    // "Loading" stays on show.
  }
  auto s = weak.lock();
  // Compares the selection number, not the customer id: closing and reopening the same customer
  // raises the number, and the reopened panel waits for its own read.
  if (!s || !history || s->selection != selection) co_return;
  s->history = std::move(*history);
  s->markDirty();
}

Task<void> runWebHistory(std::weak_ptr<Screen> weak, Host* host, std::vector<HistoryOrder> orders,
                         std::int64_t customerId, std::uint64_t selection) {
  // Needs no try block, because addWebHistory reports failures in `webError`. It works on a copy
  // of the till lines, so the table stays on show during the request.
  CustomerHistory history = co_await addWebHistory(*host, std::move(orders), customerId);
  auto s = weak.lock();
  // Only for the selection that asked: another customer, or the same one chosen
  // anew, has a history of its own by now.
  if (!s || s->selection != selection) co_return;
  // Replaces the till-only history with the merged one, or with the same till lines plus an error.
  // Either way the state becomes done and the button goes; another attempt needs the customer
  // chosen anew.
  s->history = std::move(history);
  s->web = WebState::done;
  s->markDirty();
}

Task<void> runBalance(std::weak_ptr<Screen> weak, Host* host, std::int64_t customerId, std::uint64_t generation) {
  std::optional<std::int64_t> balance;
  try {
    DatabaseHandle db = co_await getDb(*host);
    balance = co_await cachedLoyaltyBalance(db, customerId);
  } catch (...) {
    // The balance stays at 0.
  }
  auto s = weak.lock();
  // `balance` is tested as an optional here, so a balance of 0 that was read still counts as an
  // answer.
  if (!s || !balance || s->pointsGeneration != generation) co_return;
  s->balance = *balance;
  s->markDirty();
}

// Takes the settings by value, so a reload of the settings during the request does not change what
// it works with.
Task<void> runPointsHistory(std::weak_ptr<Screen> weak, Host* host, Settings settings, std::int64_t customerId,
                            std::uint64_t generation) {
  std::optional<PointsHistory> history;
  try {
    history = co_await pointsHistory(*host, std::move(settings), customerId);
  } catch (...) {
    // The table is left out.
  }
  auto s = weak.lock();
  if (!s || !history || s->pointsGeneration != generation) co_return;
  s->entries = std::move(history->entries);
  s->pointsError = std::move(history->error);
  s->markDirty();
}

// Reads the points card again for the customer and settings copy shown now.
void refreshPoints(const std::shared_ptr<Screen>& s) {
  // Raised before the early return below, so that closing the customer or switching loyalty off
  // also makes running reads out of date. Without that, a late answer could fill the card again
  // after it was cleared.
  const std::uint64_t generation = ++s->pointsGeneration;
  s->balance = 0;
  s->entries.reset();
  s->pointsError.reset();
  const Settings& settings = s->ctx.settings.state().data;
  if (!s->selected || !isLoyaltyActive(settings)) return;
  const std::int64_t id = s->selected->id;
  // Two separate reads, so the cached balance can show even when the points history is slow or
  // fails.
  s->ctx.loop.spawn(runBalance(s, &s->ctx.host, id, generation));
  s->ctx.loop.spawn(runPointsHistory(s, &s->ctx.host, settings, id, generation));
}

// The single way to change the customer shown; no row closes the panel. The number is raised
// first, the old history is dropped so that it cannot show under the new name, and `selected` is
// set before refreshPoints, which reads it. The row is kept as a copy, so the panel stays open
// when a later search no longer lists the customer.
void select(const std::shared_ptr<Screen>& s, std::optional<CustomerRow> row) {
  const std::uint64_t selection = ++s->selection;
  s->selected = std::move(row);
  s->history.reset();
  s->web = WebState::idle;
  if (s->selected) s->ctx.loop.spawn(runTillHistory(s, &s->ctx.host, s->selected->id, selection));
  refreshPoints(s);
  s->markDirty();
}

// ---- the customer panel ----------------------------------------------------------

void formField(View& v, const T& t, const std::shared_ptr<Screen>& sp, const char* id, const char* labelKey,
               std::string_view type, std::string CustomerForm::*member) {
  // Builds a label and an input tied together by `id`. The member pointer says which text of the
  // form the input shows and writes, so one function serves the four fields.
  v.el("div", "field", [&] {
    v.el("label").attr("for", id).text(t(labelKey));
    v.el("input")
        .id(id)
        .attr("type", type)
        .attr("autocomplete", "off"sv)
        .value(sp->form.*member)
        .on("input", std::string("customers-form:") + id, live(sp, [member](const std::shared_ptr<Screen>& s, const Event& e) {
              // An input event that arrives after the form was closed must not alter the text kept
              // for the next opening.
              if (!s->formOpen) return;
              s->form.*member = e.value;
              s->markDirty();
            }));
  });
}

void renderForm(View& v, const T& t, const std::shared_ptr<Screen>& sp) {
  formField(v, t, sp, "customers-first", "common.first_name", "text", &CustomerForm::first_name);
  formField(v, t, sp, "customers-last", "common.last_name", "text", &CustomerForm::last_name);
  formField(v, t, sp, "customers-email", "common.email", "email", &CustomerForm::email);
  formField(v, t, sp, "customers-phone", "common.phone", "tel", &CustomerForm::phone);
  v.el("div", "row", [&] {
    v.el("button", "btn primary")
        .id("customers-create")
        .attr("type", "button"sv)
        .disabled(!canCreateCustomer(sp->form))
        .text(t("common.create"))
        .on("click", "customers:create", live(sp, [](const std::shared_ptr<Screen>& s, const Event&) {
              // The button's disabled state dates from the last render, so the conditions are
              // tested again on the current state. A second tap before the insert ends stops at
              // `creating`, which is set before the coroutine is spawned.
              if (!s->formOpen || s->creating || !canCreateCustomer(s->form)) return;
              s->creating = true;
              // The form is copied into the coroutine; State keeps its own text in case the insert
              // fails.
              s->ctx.loop.spawn(runCreate(s, &s->ctx.host, s->form));
            }));
  });
}

void renderCustomerRow(View& v, const T& t, const std::shared_ptr<Screen>& sp, const CustomerRow& row) {
  const std::string id = std::to_string(row.id);
  const bool active = sp->selected && sp->selected->id == row.id;
  v.el("li").key("customer-" + id).cls("active", active).children([&] {
    v.el("button", "pick customer-row")
        .cls("active", active)
        .id("customer-row-" + id)
        .attr("type", "button"sv)
        .attr("aria-pressed", active ? "true"sv : "false"sv)
        .on("click", "customers:row:" + id, live(sp, [row](const std::shared_ptr<Screen>& s, const Event&) {
              // A tap on the customer already open closes the panel. The handler captures the row
              // by value, because a later search replaces the vector that `row` refers to.
              const bool again = s->selected && s->selected->id == row.id;
              select(s, again ? std::nullopt : std::optional<CustomerRow>(row));
            }))
        .children([&] {
          v.el("span").text(customerLabel(row));
          // A negative id marks a customer made at this till that the store does not know yet.
          if (row.id < 0) v.el("span", "muted").text(t("customers.unsynced"));
          v.el("span", "muted").attr("style", "margin-left: auto"sv).text(row.email + " " + row.phone);
        });
  });
}

void renderCustomerPanel(View& v, const T& t, const std::shared_ptr<Screen>& sp) {
  Screen& s = *sp;
  v.el("section", "panel customer-panel").id("customer-panel").children([&] {
    v.el("div", "row", [&] {
      v.el("h2").text(t("customers.title"));
      v.el("button", "btn primary")
          .id("customers-new")
          .attr("type", "button"sv)
          .attr("style", "margin-left: auto"sv)
          .text(s.formOpen ? t("common.cancel") : t("customers.new"))
          .on("click", "customers:new", live(sp, [](const std::shared_ptr<Screen>& s, const Event&) {
                s->formOpen = !s->formOpen;  // closing keeps what was typed
                s->markDirty();
              }));
    });
    if (s.created) v.el("p", "ok").id("customers-notice").text(t("customers.created"));
    if (s.formOpen) renderForm(v, t, sp);
    v.el("input")
        .id("customers-search")
        .attr("type", "search"sv)
        .attr("autocomplete", "off"sv)
        .attr("placeholder", t("common.search"))
        .value(s.search)
        .on("input", "customers:search", live(sp, [](const std::shared_ptr<Screen>& s, const Event& e) {
              // An event that repeats the present text starts no new search.
              if (e.value == s->search) return;
              s->search = e.value;
              startSearch(s);
              s->markDirty();
            }));
    v.el("ul", "list customer-list").id("customer-list").children([&] {
      for (const CustomerRow& row : s.rows) renderCustomerRow(v, t, sp, row);
      // Also shows before the first search has answered, since the rows start out empty.
      if (s.rows.empty()) v.el("li", "muted").id("customers-none").text(t("customers.none"));
    });
  });
}

// ---- the history panel -----------------------------------------------------------

void renderPointsCard(View& v, const T& t, const Screen& s, std::int64_t customerId) {
  v.el("div", "loyalty-card").id("loyalty-card").children([&] {
    v.el("p").id("loyalty-balance").children([&] {
      v.el("strong").text(t("loyalty.points_title"));
      v.text(" ");
      // A balance below zero is worded like no points at all.
      v.text(s.balance > 0 ? t("loyalty.points_balance", {{"points", s.balance}}) : t("loyalty.points_none"));
    });
    if (customerId < 0) v.el("p", "muted").id("loyalty-unsynced").text(t("loyalty.unsynced_customer"));
    if (s.pointsError) v.el("p", "muted").id("loyalty-unavailable").text(t("loyalty.history_unavailable"));
    // An empty points history draws no table, the same as one not read yet.
    if (s.entries && !s.entries->empty()) {
      v.el("div", "history-scroll", [&] {
        v.el("table", "history-table").id("loyalty-table").children([&] {
          for (const PointsHistoryEntry& e : *s.entries) {
            v.el("tr", "", [&] {
              v.el("td").text(localDateText(e.created_at));
              v.el("td", "muted").text(t("loyalty.type." + e.type));
              v.el("td", "muted").text(e.description);
              // The plus sign is added for gains, while a loss brings its own minus: 5 shows as
              // "+5" and -3 as "-3".
              v.el("td", "history-amount").text((e.points > 0 ? "+" : "") + jsNumberToString(e.points));
            });
          }
        });
      });
    }
  });
}

void renderOrders(View& v, const T& t, const Screen& s, std::int64_t customerId, const std::string& currency) {
  // Stays this way if the read of the till's sales fails, since runTillHistory then leaves the
  // history empty.
  if (!s.history) {
    v.el("p", "muted").id("history-loading").text(t("history.loading"));
    return;
  }
  const CustomerHistory& h = *s.history;
  if (customerId < 0) v.el("p", "muted").id("history-unsynced").text(t("history.unsynced_customer"));
  // Shows a fixed translated sentence; the message held in `webError` is not displayed.
  if (h.webError) v.el("p", "muted").id("history-web-unavailable").text(t("history.web_unavailable"));
  if (h.orders.empty()) {
    v.el("p", "muted").id("history-none").text(t("history.none"));
    return;
  }
  v.el("div", "history-scroll", [&] {
    v.el("table", "history-table").id("history-table").children([&] {
      // Row ids come from the position, because neither the reference nor the store id is sure to
      // be present and unique.
      for (std::size_t i = 0; i < h.orders.size(); ++i) {
        const HistoryOrder& o = h.orders[i];
        v.el("tr").id("history-row-" + std::to_string(i)).children([&] {
          v.el("td").text(localDateText(o.createdAt));
          v.el("td").text(o.ref);
          v.el("td", "muted").text(t("history.source." + o.source));
          v.el("td", "muted").text(o.status);
          v.el("td", "history-amount").text(formatMoney(o.total, currency));
        });
      }
    });
  });
  // Count and total cover the lines listed above, not the customer's whole past: at first up to 50
  // till sales, later also the store orders merged in.
  v.el("p", "muted history-summary")
      .id("history-summary")
      .text(t("history.summary", {{"n", static_cast<std::int64_t>(h.orders.size())},
                                  {"total", formatMoney(sumOrderTotals(h.orders), currency)}}));
}

void renderHistoryPanel(View& v, const T& t, const std::shared_ptr<Screen>& sp, const std::string& currency) {
  const Screen& s = *sp;
  // Requires a selected customer; render checks that before calling.
  const CustomerRow& customer = *s.selected;
  v.el("section", "panel history-panel").id("history-panel").children([&] {
    v.el("div", "row", [&] {
      v.el("h2").id("history-title").text(customerLabel(customer));
      v.el("button", "btn")
          .id("history-close")
          .attr("type", "button"sv)
          .attr("style", "margin-left: auto"sv)
          .text(t("common.close"))
          .on("click", "customers:close", live(sp, [](const std::shared_ptr<Screen>& s, const Event&) {
                if (s->selected) select(s, std::nullopt);
              }));
    });
    if (isLoyaltyActive(s.ctx.settings.state().data)) renderPointsCard(v, t, s, customer.id);
    renderOrders(v, t, s, customer.id, currency);
    // The button is for customers with a positive id, whom the store can look up, and disappears
    // once a request has ended.
    if (customer.id > 0 && s.web != WebState::done) {
      const bool loading = s.web == WebState::loading;
      v.el("button", "btn")
          .id("history-web")
          .attr("type", "button"sv)
          .disabled(loading)
          .text(loading ? t("history.loading_web") : t("history.load_web"))
          .on("click", "customers:web", live(sp, [](const std::shared_ptr<Screen>& s, const Event&) {
                // Needs the till's history to have arrived, because its lines are what the store's
                // are merged into. Testing for idle stops a second request while one is running.
                if (!s->selected || s->selected->id <= 0 || !s->history || s->web != WebState::idle) return;
                s->web = WebState::loading;
                s->ctx.loop.spawn(
                    runWebHistory(s, &s->ctx.host, s->history->orders, s->selected->id, s->selection));
                s->markDirty();
              }));
    }
  });
}

}  // namespace

// Subscribes to the settings, then starts a first search with the empty text. The subscription is
// stored inside State, so its callback holds State weakly; a shared pointer there could keep State
// alive through itself.
CustomersScreen::CustomersScreen(CustomersContext context) : state_(std::make_shared<State>(context)) {
  std::weak_ptr<State> weak = state_;
  // A reload of the settings copy (after a sync run or any save) reads the
  // points card again, and a change of currency or language shows at once.
  state_->settingsSubscription = state_->ctx.settings.subscribe([weak](const SettingsState&) {
    auto s = weak.lock();
    if (!s) return;
    refreshPoints(s);
    s->markDirty();
  });
  startSearch(state_);
  state_->markDirty();
}

// Releases the screen's shared pointer. Coroutines still running then fail to lock State and end
// without touching it.
CustomersScreen::~CustomersScreen() = default;

// Draws from State alone and starts no reads. Translations and currency are fetched on each call,
// which is why marking the page dirty is enough to show a changed setting.
void CustomersScreen::render(View& v) {
  const std::shared_ptr<State>& sp = state_;
  const T t = useT(sp->ctx.settings);
  const std::string currency = sp->ctx.settings.state().data.get("currency");
  v.el("div", "customer-cols").id("customers").children([&] {
    renderCustomerPanel(v, t, sp);
    if (sp->selected) renderHistoryPanel(v, t, sp, currency);
  });
}

}  // namespace tolvan::ui::screens
