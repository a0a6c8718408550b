/*
 * Draws the categories tab from one shared State and runs its reads and writes as coroutines on
 * the UI loop. An event handler checks the state, changes it or spawns a flow, and marks the page
 * dirty so that the next render shows the result. Writes go through runWrite, which clears the
 * busy flag, records the outcome and, on success, reads the list again. Flows and handlers hold
 * the state weakly and lock it only when they need it, so one that outlives the screen finds
 * nothing to change. Code that changes what is drawn must call markDirty itself.
 */
#include "ui/screens/categories/categories_screen.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/core/db.h"
#include "ui/core/i18n.h"
#include "ui/core/numbers.h"
#include "ui/core/sheet.h"
#include "ui/screens/categories/categories_ops.h"

namespace tolvan::ui::screens {

using namespace std::string_view_literals;
using view::Event;
using view::View;

// The screen holds the lasting strong reference; flows, handlers and the page's callback keep weak
// ones. That is why it sits behind a shared_ptr instead of being plain members.
struct CategoriesScreen::State {
  explicit State(CategoriesContext c) : ctx(c), online(c.page.online()) {}

  // Holds references, so the loop, host, page and settings must outlive the screen. Flows carry
  // the host's address on their own and need it even after the screen is gone.
  CategoriesContext ctx;
  bool online;

  // The list.
  std::string search;
  // Replaced as a whole by readList, so a reference or pointer into it must not be kept past the
  // render or handler that took it.
  std::vector<CategoryRow> rows;
  std::uint64_t reloads = 0;
  // Number of the newest list read; an answer carrying any other number is discarded.
  std::uint64_t listGeneration = 0;

  // The creation form and the editor share the form; at most one is open.
  bool formOpen = false;
  // Id of the row whose editor is open. Comparing it with an id is false while it is empty, so the
  // checks below need no separate test for "no editor".
  std::optional<std::int64_t> editing;
  // Emptied when the creation form opens and filled from the row when an editor opens, so text
  // typed in one never shows up in the other.
  CategoryForm form = EMPTY_CATEGORY_FORM;

  // The row chosen for deletion: the sheet is open while there is one.
  std::optional<CategoryRow> chosen;

  // One flag for creating, saving and deleting alike: while any of them runs, none of the others
  // can start.
  bool busy = false;
  std::optional<std::string> error;
  std::optional<std::string> notice;

  void markDirty() { ctx.page.markDirty(); }
  const Settings& settings() const { return ctx.settings.state().data; }
  bool configured() const { return isStoreConfigured(settings()); }
  // A till row such as -5 passes even when offline; a store row such as 1 passes only when the
  // page is online and the store configured.
  bool canEdit(std::int64_t id) const { return isLocalId(id) || (online && configured()); }
  // Null when the id is not among the rows now listed, for instance because the search has
  // filtered it out. The pointer is good only until the rows are replaced.
  const CategoryRow* row(std::int64_t id) const {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const CategoryRow& r) { return r.id == id; });
    return it == rows.end() ? nullptr : &*it;
  }
};

namespace {

using Screen = CategoriesScreen::State;

// ---- flows -------------------------------------------------------------------

Task<void> readList(std::weak_ptr<Screen> weak, Host* host, std::string search, std::uint64_t generation) {
  // Optional so that a failed read (no value) differs from a search that matches nothing (an empty
  // list, which does replace the rows).
  std::optional<std::vector<CategoryRow>> rows;
  try {
    DatabaseHandle db = co_await getDb(*host);
    rows = co_await listCategories(db, std::move(search));
  } catch (...) {
    // The previous rows stay.
  }
  // Locked only after the awaits, so a slow read does not keep a closed screen alive.
  auto s = weak.lock();
  // With "beb" sent as generation 2 and "rop" as 3, a late answer for "beb" finds 3 here and is
  // dropped, whichever of the two finishes first.
  if (!s || !rows || s->listGeneration != generation) co_return;
  s->rows = std::move(*rows);
  s->markDirty();
}

// Reads the list again for the current search.
void queryList(const std::shared_ptr<Screen>& s) {
  // Raised before the read is spawned, which at once makes every read still under way out of date.
  const std::uint64_t generation = ++s->listGeneration;
  s->ctx.loop.spawn(readList(s, &s->ctx.host, s->search, generation));
}

// Run after a successful write. The new generation also discards a read begun before the write,
// which could otherwise bring back the old rows.
void reload(const std::shared_ptr<Screen>& s) {
  ++s->reloads;
  queryList(s);
}

using Then = std::function<void(const std::shared_ptr<Screen>&)>;

// Runs one write of the screen: busy until it ends; then, while the screen
// lives, `ended` whatever the outcome, and `done` on success or the failure's
// text as the error.
Task<void> runWrite(std::weak_ptr<Screen> weak, Task<void> write, Then done, Then ended = {}) {
  // Carries the failure out of the handlers, so that success and failure share the steps below.
  std::optional<std::string> failure;
  try {
    co_await std::move(write);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  auto s = weak.lock();
  // The write itself has already run to its end here; only its effects on the screen are skipped.
  if (!s) co_return;
  s->busy = false;
  // Comes before `done`, so `done` cannot rely on state that `ended` resets; confirmDelete keeps
  // its own copy of the row for this reason.
  if (ended) ended(s);
  if (failure) {
    // The form or editor is left as it is, with the typed text in place, so the user can try
    // again. The list is not read again.
    s->error = std::move(failure);
  } else {
    done(s);
    reload(s);
  }
  s->markDirty();
}

Task<void> createOne(std::weak_ptr<Screen> weak, Host* host, CategoryForm form) {
  // Whether the page is online is asked once the settings have been read; the
  // screen follows the page's flag for as long as it lives.
  OnlineNow online = [weak] {
    auto s = weak.lock();
    // A screen that is gone counts as offline, so a creation that asks after the tab was left is
    // made at the till.
    return s && s->online;
  };
  co_await createCategory(*host, std::move(form), std::move(online));
}

// Takes the form by value so that the coroutine owns it until the write ends, whatever is typed
// into the shared form meanwhile.
Task<void> updateOne(Host* host, std::int64_t id, CategoryForm form) {
  co_await updateCategory(*host, id, std::move(form));
}

// ---- events ------------------------------------------------------------------

// A handler that reaches the screen only while it lives.
template <class F>
view::Handler live(const std::weak_ptr<Screen>& weak, F f) {
  // The lock lasts for the whole call, so the state cannot vanish halfway through `f`.
  return [weak, f = std::move(f)](const Event& e) {
    if (auto s = weak.lock()) f(s, e);
  };
}

void toggleCreationForm(const std::shared_ptr<Screen>& s) {
  if (s->formOpen) {
    s->formOpen = false;  // what was typed stays until the form opens again
  } else {
    // The form is shared, so an open editor must close before the fields are emptied for a new
    // category.
    s->editing.reset();
    s->formOpen = true;
    s->form = EMPTY_CATEGORY_FORM;
    s->error.reset();
    s->notice.reset();
  }
  s->markDirty();
}

void openEditor(const std::shared_ptr<Screen>& s, std::int64_t id) {
  const CategoryRow* row = s->row(id);
  // Checked again although the button is disabled in these cases: the row may have left the list,
  // or the page gone offline, between the render and the click. Busy is deliberately absent from
  // the test, since an editor may open while another row is being saved.
  if (row == nullptr || !s->canEdit(id)) return;
  s->formOpen = false;
  s->editing = id;
  s->form = CategoryForm{row->name, row->slug, row->description};
  s->error.reset();
  s->notice.reset();
  s->markDirty();
}

void create(const std::shared_ptr<Screen>& s) {
  // The same conditions that disable the Create button. A name of blanks only, such as " \t ",
  // trims to nothing and is refused.
  if (!s->formOpen || s->busy || jsTrim(s->form.name).empty()) return;
  // Set before the flow is spawned, so a second click finds it and starts no second write.
  s->busy = true;
  s->error.reset();
  s->ctx.loop.spawn(runWrite(s, createOne(s, &s->ctx.host, s->form), [](const std::shared_ptr<Screen>& s) {
    s->formOpen = false;
    s->notice = useT(s->ctx.settings)("categories.created");
  }));
  s->markDirty();
}

void save(const std::shared_ptr<Screen>& s) {
  if (!s->editing || s->busy) return;
  s->busy = true;
  s->error.reset();
  // Fixed now because `editing` may name another row by the time the save ends: save row 1, open
  // -5 meanwhile, and the completion still compares against 1.
  const std::int64_t id = *s->editing;
  s->ctx.loop.spawn(runWrite(s, updateOne(&s->ctx.host, id, s->form), [id](const std::shared_ptr<Screen>& s) {
    // An editor of another row, opened while this one saved, keeps what is typed in it.
    if (s->editing == id) s->editing.reset();
    s->notice = useT(s->ctx.settings)("categories.saved");
  }));
  s->markDirty();
}

void confirmDelete(const std::shared_ptr<Screen>& s) {
  if (!s->chosen || s->busy) return;
  s->busy = true;
  s->error.reset();
  // Copied because the sheet's choice is reset before the success step runs, and that step still
  // needs the id and the name for the notice.
  const CategoryRow row = *s->chosen;
  // The sheet closes when the deletion ends, whatever its outcome; the editor
  // closes with it only when the row is gone.
  s->ctx.loop.spawn(runWrite(
      s, deleteCategory(s->ctx.host, row.id),
      [row](const std::shared_ptr<Screen>& s) {
        if (s->editing == row.id) s->editing.reset();
        s->notice = useT(s->ctx.settings)("categories.deleted", {{"name", row.name}});
      },
      [](const std::shared_ptr<Screen>& s) { s->chosen.reset(); }));
  s->markDirty();
}

// ---- rendering ---------------------------------------------------------------

// The name, slug and description fields over the shared form, under `prefix`.
void renderFields(View& v, const T& t, const std::shared_ptr<Screen>& sp, const std::string& prefix) {
  // The member pointer lets one lambda draw all three inputs and lets each handler write to its
  // own field of the form.
  auto field = [&](const char* which, const char* label, std::string CategoryForm::*member, bool area) {
    // For example "category-new-slug" against "category-editor-slug": the prefix keeps the element
    // ids and event names of the form and the editor apart.
    const std::string id = prefix + "-" + which;
    v.el("div", "field", [&] {
      v.el("label").attr("for", id).text(t(label));
      view::El input = area ? v.el("textarea").attr("rows", "2"sv) : v.el("input").attr("type", "text"sv);
      input.id(id)
          .attr("autocomplete", "off"sv)
          .value(sp->form.*member)
          .on("input", "categories:" + id, live(sp, [member](const std::shared_ptr<Screen>& s, const Event& e) {
                // An input event that arrives after both have closed is ignored, so it cannot
                // alter the leftover form.
                if (!s->formOpen && !s->editing) return;
                s->form.*member = e.value;
                s->markDirty();
              }));
      if (member == &CategoryForm::slug) {
        v.el("div", "muted").attr("data-style", "margin-top: 4px"sv).text(t("categories.slug_hint"));
      }
    });
  };
  field("name", "categories.name", &CategoryForm::name, false);
  field("slug", "categories.slug", &CategoryForm::slug, false);
  field("description", "categories.description", &CategoryForm::description, true);
}

void renderCreationForm(View& v, const T& t, const std::shared_ptr<Screen>& sp) {
  const Screen& s = *sp;
  v.el("div", "category-form").id("category-form").children([&] {
    renderFields(v, t, sp, "category-new");
    // Judged from the settings copy at render time. The creation decides again when it runs, so a
    // change in between can make the outcome differ from the hint.
    if (!(s.online && s.configured())) {
      v.el("p", "muted").id("categories-local-hint").text(t("categories.local_hint"));
    }
    v.el("div", "row").attr("data-style", "margin-bottom: 12px"sv).children([&] {
      v.el("button", "btn primary")
          .id("category-create")
          .attr("type", "button"sv)
          .disabled(s.busy || jsTrim(s.form.name).empty())
          .text(s.busy ? t("common.saving") : t("categories.create"))
          .on("click", "categories:create", live(sp, [](const std::shared_ptr<Screen>& s, const Event&) { create(s); }));
      v.el("button", "btn")
          .id("category-new-cancel")
          .attr("type", "button"sv)
          .disabled(s.busy)
          .text(t("common.cancel"))
          .on("click", "categories:new-cancel", live(sp, [](const std::shared_ptr<Screen>& s, const Event&) {
                // Repeats the button's disabled state for a click already on its way when the
                // write began.
                if (s->busy || !s->formOpen) return;
                s->formOpen = false;
                s->markDirty();
              }));
    });
  });
}

void renderEditor(View& v, const T& t, const std::shared_ptr<Screen>& sp, const CategoryRow& row) {
  const Screen& s = *sp;
  renderFields(v, t, sp, "category-editor");
  v.el("div", "row", [&] {
    v.el("button", "btn primary")
        .id("category-save")
        .attr("type", "button"sv)
        .disabled(s.busy)
        .text(s.busy ? t("common.saving") : t("common.save"))
        .on("click", "categories:save", live(sp, [](const std::shared_ptr<Screen>& s, const Event&) { save(s); }));
    v.el("button", "btn")
        .id("category-editor-cancel")
        .attr("type", "button"sv)
        .disabled(s.busy)
        .text(t("common.cancel"))
        .on("click", "categories:editor-cancel", live(sp, [](const std::shared_ptr<Screen>& s, const Event&) {
              if (s->busy || !s->editing) return;
              s->editing.reset();
              s->markDirty();
            }));
    v.el("div", "spacer");
    // The handler keeps the id, not the row: `row` refers into the list, which may be replaced
    // before the click.
    const std::int64_t id = row.id;
    v.el("button", "btn danger")
        .id("category-delete")
        .attr("type", "button"sv)
        .disabled(s.busy)
        .text(t("categories.delete"))
        .on("click", "categories:delete", live(sp, [id](const std::shared_ptr<Screen>& s, const Event&) {
              const CategoryRow* row = s->row(id);
              // Drops a click from an editor that has since closed or moved to another row, so the
              // sheet only opens for the row being edited.
              if (s->busy || s->editing != id || row == nullptr) return;
              // A copy, so the sheet keeps its name and product count even if the list is read
              // again while it is open.
              s->chosen = *row;
              s->markDirty();
            }));
  });
}

void renderRow(View& v, const T& t, const std::shared_ptr<Screen>& sp, const CategoryRow& row) {
  const Screen& s = *sp;
  const std::string key = std::to_string(row.id);
  const bool editing = s.editing == row.id;
  v.el("li").cls("editing", editing).key("category-" + key).children([&] {
    // The editor takes the place of the row's whole content, including its Edit button.
    if (editing) {
      renderEditor(v, t, sp, row);
      return;
    }
    v.el("span").text(row.name);
    v.el("span", "muted").text("/" + row.slug);
    if (isLocalId(row.id)) v.el("span", "muted").text(t("categories.unsynced"));
    v.el("span", "muted")
        .attr("data-style", "margin-left: auto"sv)
        .text(t("categories.products", {{"n", row.productCount}}));
    const std::int64_t id = row.id;
    v.el("button", "btn")
        .id("category-edit-" + key)
        .attr("type", "button"sv)
        .disabled(!s.canEdit(row.id))
        .text(t("categories.edit"))
        .on("click", "categories:edit:" + key,
            live(sp, [id](const std::shared_ptr<Screen>& s, const Event&) { openEditor(s, id); }));
  });
}

void renderDeleteSheet(View& v, const T& t, const std::shared_ptr<Screen>& sp) {
  const Screen& s = *sp;
  std::weak_ptr<Screen> weak = sp;
  // Shared by the sheet's own closing and its Cancel button. It does nothing when no row is
  // chosen, so being called twice is harmless.
  auto forget = [weak] {
    auto s = weak.lock();
    if (!s || !s->chosen) return;
    s->chosen.reset();
    s->markDirty();
  };
  // Rendered on every pass, open or not; whether it is open follows from `chosen` alone, so no
  // separate flag can disagree with it.
  Sheet{.name = "category-delete", .open = s.chosen.has_value(), .dismissible = true, .onClose = forget}.render(v, [&] {
    if (!s.chosen) return;
    const CategoryRow& row = *s.chosen;
    v.el("p", "sheet-title").id("category-delete-title").text(t("categories.delete_title"));
    v.el("p", "sheet-sub").id("category-delete-name").text(row.name);
    // A till row gets a warning of its own; for a store row the warning includes the number of
    // products in the category.
    v.el("p", "sheet-foot")
        .id("category-delete-warning")
        .attr("data-style", "margin-top: 14px"sv)
        .text(isLocalId(row.id) ? t("categories.delete_warning_local")
                                : t("categories.delete_warning", {{"n", row.productCount}}));
    v.el("div", "cart-actions").attr("data-style", "margin-top: 18px"sv).children([&] {
      v.el("button", "btn touch")
          .id("category-delete-cancel")
          .attr("type", "button"sv)
          .attr("data-style", "flex: 1"sv)
          .text(t("common.cancel"))
          .on("click", "categories:delete-cancel", [forget](const Event&) { forget(); });
      v.el("button", "btn touch danger")
          .id("category-delete-confirm")
          .attr("type", "button"sv)
          .attr("data-style", "flex: 1"sv)
          .disabled(s.busy)
          .text(s.busy ? t("categories.deleting") : t("categories.delete"))
          .on("click", "categories:delete-confirm",
              live(sp, [](const std::shared_ptr<Screen>& s, const Event&) { confirmDelete(s); }));
    });
  });
}

}  // namespace

// The state must exist before the callback is registered and the first read spawned, as both take
// weak pointers to it.
CategoriesScreen::CategoriesScreen(CategoriesContext context) : state_(std::make_shared<State>(context)) {
  std::weak_ptr<State> weak = state_;
  state_->ctx.page.onOnlineChange([weak](bool online) {
    auto s = weak.lock();
    if (!s) return;
    s->online = online;
    s->markDirty();
  });
  queryList(state_);
  state_->markDirty();
}

// Replaces the callback with an empty one while the state, and with it the reference to the page,
// still exists.
CategoriesScreen::~CategoriesScreen() { state_->ctx.page.onOnlineChange({}); }

void CategoriesScreen::render(View& v) {
  const std::shared_ptr<State>& sp = state_;
  const Screen& s = *sp;
  const T t = useT(s.ctx.settings);
  const bool configured = s.configured();
  v.el("section", "panel").id("categories").attr("data-style", "max-width: 720px"sv).children([&] {
    v.el("div", "row", [&] {
      v.el("h2").text(t("categories.title"));
      v.el("div", "spacer");
      v.el("button", "btn primary")
          .id("categories-new")
          .attr("type", "button"sv)
          .text(s.formOpen ? t("common.cancel") : t("categories.new"))
          .on("click", "categories:new",
              live(sp, [](const std::shared_ptr<Screen>& s, const Event&) { toggleCreationForm(s); }));
    });
    // This line and the next share an id, so their conditions exclude each other: without a
    // configured store only the second shows, online or not.
    if (configured && !s.online) v.el("p", "error").id("categories-status").text(t("categories.offline"));
    if (!configured) v.el("p", "error").id("categories-status").text(t("sync.configure_first"));
    v.el("p", "muted").text(t("categories.intro"));
    if (s.formOpen) renderCreationForm(v, t, sp);
    v.el("div", "field", [&] {
      v.el("input")
          .id("categories-search")
          .attr("type", "search"sv)
          .attr("autocomplete", "off"sv)
          .attr("placeholder", t("common.search"))
          .value(s.search)
          .on("input", "categories:search", live(sp, [](const std::shared_ptr<Screen>& s, const Event& e) {
                // An event that leaves the text unchanged would only start a needless read and
                // discard the one under way.
                if (e.value == s->search) return;
                s->search = e.value;
                queryList(s);
                s->markDirty();
              }));
    });
    if (s.error) v.el("p", "error").id("categories-error").text(*s.error);
    if (s.notice) v.el("p", "ok").id("categories-notice").text(*s.notice);
    v.el("ul", "list category-list").id("category-list").children([&] {
      for (const CategoryRow& row : s.rows) renderRow(v, t, sp, row);
      // Also shown until the first read answers, since the rows start out empty.
      if (s.rows.empty()) v.el("li", "muted").id("categories-none").text(t("categories.none"));
    });
    renderDeleteSheet(v, t, sp);
  });
}

}  // namespace tolvan::ui::screens
