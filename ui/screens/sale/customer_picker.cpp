/*
 * Runs the customer search and the creation as coroutines on the UI loop, and draws whichever of
 * the two modes is current. The state sits in a shared_ptr held by the picker, while handlers and
 * coroutines keep weak pointers, so what arrives after the picker is gone finds nothing to change.
 * Handlers change the state and mark the page dirty, and the next render reads it back. A picked
 * or created row leaves through onSelect, and the picker's mode stays as it was.
 */
#include "ui/screens/sale/customer_picker.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/core/db.h"
#include "ui/screens/sale/overlay.h"

namespace tolvan::ui::screens {

using namespace std::string_view_literals;
using view::Event;
using view::View;

bool canCreateCustomer(const CustomerForm& form) {
  return !form.first_name.empty() || !form.email.empty() || !form.phone.empty();
}

struct CustomerPicker::State {
  State(UiLoop& l, Host& h, view::PageSession& p, OnSelect s, std::function<void()> c)
      : loop(l), host(h), page(p), onSelect(std::move(s)), onClose(std::move(c)) {}

  UiLoop& loop;
  Host& host;
  view::PageSession& page;
  OnSelect onSelect;
  std::function<void()> onClose;

  std::string search;
  std::vector<CustomerRow> results;
  // Number of the latest search started; an answer that carries a lower number is stale.
  std::uint64_t generation = 0;
  bool createMode = false;
  CustomerForm form = EMPTY_CUSTOMER_FORM;
  bool creating = false;
  // The focus flags are requests for one render, which clears them. This one starts true so that
  // the first render puts the cursor in the search field.
  bool focusSearch = true;
  bool focusForm = false;
  // Kept here because the Overlay is built anew in each render, while a press and the click that
  // ends it can fall on either side of one.
  OverlayPress press;
};

namespace {

using Picker = CustomerPicker::State;

// The text is taken by value so that it lives in the coroutine across the waits. The host comes as
// a pointer of its own because the state may be gone by then; it must outlive the search.
Task<void> runSearch(std::weak_ptr<Picker> weak, Host* host, std::string text, std::uint64_t generation) {
  // Tells a failed search from one that found nobody: none keeps the old results, an empty vector
  // replaces them.
  std::optional<std::vector<CustomerRow>> rows;
  try {
    DatabaseHandle db = co_await getDb(*host);
    rows = co_await searchCustomers(db, text);
  } catch (...) {
    // A failed search leaves the results as they were.
  }
  // Locked only after the last wait, so a running search does not keep a dropped picker alive.
  auto s = weak.lock();
  // Only the answer to the text still in the field counts.
  if (!s || !rows || s->generation != generation || s->search != text) co_return;
  s->results = std::move(*rows);
  s->page.markDirty();
}

// The number is needed besides the text. The constructor's search is 1; typing "a", "ab" and "a"
// again starts 2, 3 and 4. A late answer to search 2 matches the text in the field, but 2 is not
// 4, so it is dropped.
void startSearch(const std::shared_ptr<Picker>& s) {
  const std::uint64_t generation = ++s->generation;
  s->loop.spawn(runSearch(s, &s->host, s->search, generation));
}

// The creation goes on when the picker is gone; its answer still reaches the
// owner's onSelect, which the flow holds by itself.
Task<void> runCreate(std::weak_ptr<Picker> weak, Host* host, CustomerForm form, CustomerPicker::OnSelect onSelect) {
  // Stays empty when the database or the creation throws, and then onSelect is not called.
  std::optional<CustomerRow> row;
  try {
    DatabaseHandle db = co_await getDb(*host);
    row = co_await createLocalCustomer(db, std::move(form));
  } catch (...) {
    // Nothing set; the picker stays in create mode with the form as typed.
  }
  // Clearing the flag after a failure too lets the user try again. The lock ends with this block,
  // so this coroutine holds no reference to the state while onSelect runs.
  if (auto s = weak.lock()) {
    s->creating = false;
    s->page.markDirty();
  }
  if (row && onSelect) onSelect(*row);
}

// A handler that reaches the picker only while it lives.
template <class F>
view::Handler live(const std::weak_ptr<Picker>& weak, F f) {
  // The locked pointer is held until f returns, so the state stays valid even when f calls
  // onSelect or onClose and the owner drops the picker there.
  return [weak, f = std::move(f)](const Event& e) {
    if (auto s = weak.lock()) f(*s, e);
  };
}

// The member pointer says which text of the form the field shows and edits. The reference s serves
// this render only; the handler gets the state again through weak.
void formField(View& v, const T& t, const std::weak_ptr<Picker>& weak, const Picker& s, const char* id,
               const char* labelKey, std::string_view type, std::string CustomerForm::*member) {
  v.el("div", "field", [&] {
    v.el("label").attr("for", id).text(t(labelKey));
    v.el("input", "touch-field")
        .id(id)
        .attr("type", type)
        .attr("autocomplete", "off"sv)
        .value(s.form.*member)
        .on("input", std::string("customer-form:") + id, live(weak, [member](Picker& s, const Event& e) {
              // An input event that arrives after Back must not change the kept form.
              if (!s.createMode) return;
              s.form.*member = e.value;
              s.page.markDirty();
            }));
  });
}

void renderSearchMode(View& v, const T& t, const std::shared_ptr<Picker>& sp) {
  const Picker& s = *sp;
  std::weak_ptr<Picker> weak = sp;
  v.el("input", "touch-field")
      .id("customer-search")
      .attr("type", "search"sv)
      .attr("autocomplete", "off"sv)
      .attr("placeholder", t("customerpicker.search"))
      .value(s.search)
      .on("input", "customer-picker:search", [weak](const Event& e) {
        // Locks by itself instead of using live(), because startSearch needs the shared pointer
        // and not just a reference.
        auto s = weak.lock();
        // An event that repeats the current text would only run the same search again.
        if (!s || s->createMode || e.value == s->search) return;
        s->search = e.value;
        startSearch(s);
        s->page.markDirty();
      });
  v.el("div", "list").id("customer-results").children([&] {
    // Each click handler takes its own copy of the row, since a new answer may replace the results
    // before the click comes.
    for (const CustomerRow& row : s.results) {
      v.el("button", "pick")
          .key("customer-" + std::to_string(row.id))
          .attr("type", "button"sv)
          .on("click", "customer-pick:" + std::to_string(row.id), live(weak, [row](Picker& s, const Event&) {
                if (s.createMode || !s.onSelect) return;
                s.onSelect(row);
              }))
          .children([&] {
            v.text(customerLabel(row));
            // The unsynced note goes to rows with a negative id; an id of 0 or more gets the label
            // alone.
            if (row.id < 0) {
              v.text(" ");
              v.el("span", "muted").text(t("customerpicker.new_unsynced"));
            }
          });
    }
    // This also shows before the first answer is in, because the results start empty.
    if (s.results.empty()) v.el("span", "muted").id("customer-none").text(t("common.no_results"));
  });
  v.el("div", "cart-actions").attr("style", "margin-top: 12px"sv).children([&] {
    v.el("button", "btn touch")
        .id("customer-close")
        .attr("type", "button"sv)
        .text(t("common.close"))
        .on("click", "customer-picker:close", live(weak, [](Picker& s, const Event&) {
              if (s.onClose) s.onClose();
            }));
    v.el("button", "btn touch primary")
        .id("customer-new")
        .attr("type", "button"sv)
        .attr("style", "flex: 1"sv)
        .text(t("customers.new"))
        .on("click", "customer-picker:new", live(weak, [](Picker& s, const Event&) {
              if (s.createMode) return;
              s.createMode = true;
              s.focusForm = true;
              s.page.markDirty();
            }));
  });
}

void renderCreateMode(View& v, const T& t, const std::shared_ptr<Picker>& sp) {
  const Picker& s = *sp;
  std::weak_ptr<Picker> weak = sp;
  formField(v, t, weak, s, "customer-first", "common.first_name", "text", &CustomerForm::first_name);
  formField(v, t, weak, s, "customer-last", "common.last_name", "text", &CustomerForm::last_name);
  formField(v, t, weak, s, "customer-email", "common.email", "email", &CustomerForm::email);
  formField(v, t, weak, s, "customer-phone", "common.phone", "tel", &CustomerForm::phone);
  v.el("div", "cart-actions", [&] {
    v.el("button", "btn touch")
        .id("customer-back")
        .attr("type", "button"sv)
        .text(t("common.back"))
        .on("click", "customer-picker:back", live(weak, [](Picker& s, const Event&) {
              if (!s.createMode) return;
              s.createMode = false;  // the form keeps what was typed
              s.focusSearch = true;
              s.page.markDirty();
            }));
    v.el("button", "btn touch primary")
        .id("customer-create")
        .attr("type", "button"sv)
        .attr("style", "flex: 1"sv)
        .disabled(!canCreateCustomer(s.form) || s.creating)
        .text(t("customerpicker.create_select"))
        .on("click", "customer-picker:create", [weak](const Event&) {
          auto s = weak.lock();
          // Checked again here: a disabled button in the page is no guard, and a
          // second tap while the first creation runs would make a second customer.
          if (!s || !s->createMode || s->creating || !canCreateCustomer(s->form)) return;
          // Set before the spawn, so the check above already turns away the next tap. runCreate
          // clears it at its end, with or without a row.
          s->creating = true;
          s->page.markDirty();
          // The form and onSelect are copied into the coroutine: later typing does not change the
          // customer being created, and the callback survives the picker.
          s->loop.spawn(runCreate(s, &s->host, s->form, s->onSelect));
        });
  });
}

}  // namespace

CustomerPicker::CustomerPicker(UiLoop& loop, Host& host, view::PageSession& page, OnSelect onSelect,
                               std::function<void()> onClose)
    : state_(std::make_shared<State>(loop, host, page, std::move(onSelect), std::move(onClose))) {
  startSearch(state_);
}

CustomerPicker::~CustomerPicker() = default;

void CustomerPicker::render(View& v, const T& t) {
  const std::shared_ptr<State>& s = state_;
  // The backdrop's handler stays in the page after this render, so it holds the state weakly, as
  // the buttons do.
  std::function<void()> close = [weak = std::weak_ptr<State>(s)] {
    if (auto s = weak.lock(); s && s->onClose) s->onClose();
  };
  Overlay{.name = "customer-picker", .wide = false, .press = &s->press, .onBackdrop = close}.render(v, [&] {
    v.el("h2").text(t("customerpicker.title"));
    if (s->createMode) renderCreateMode(v, t, s);
    else renderSearchMode(v, t, s);
  });
  // Focus goes only to a field drawn in this render, hence the check of the mode beside each flag.
  if (s->focusSearch && !s->createMode) v.focus({.elementId = "customer-search"});
  if (s->focusForm && s->createMode) v.focus({.elementId = "customer-first"});
  // Both flags are cleared whatever the mode. After New and Back within one render interval both
  // are set; the search field gets the focus and the form's request is dropped.
  s->focusSearch = false;
  s->focusForm = false;
}

}  // namespace tolvan::ui::screens
