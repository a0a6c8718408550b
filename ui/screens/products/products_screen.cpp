/*
 * Draws the product list with its search and pager, and beside it the editor for one product.
 * Everything drawn comes from one shared state: event handlers change it, mark the page dirty and,
 * where data is needed, spawn a coroutine on the loop. The screen owns the state, while handlers
 * and coroutines hold it weakly, so a result that arrives after the screen is gone is dropped.
 * List reads may overlap and are told apart by a generation number, whereas loading and saving a
 * product share one busy flag and so exclude each other.
 */
#include "ui/screens/products/products_screen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/core/db.h"
#include "ui/core/i18n.h"
#include "ui/core/numbers.h"
#include "ui/screens/products/products_ops.h"
#include "ui/screens/sale/receipt.h"

namespace tolvan::ui::screens {

using namespace std::string_view_literals;
using view::Event;
using view::View;

// Shared by rendering, handlers and coroutines. Code that changes something visible calls
// markDirty afterwards.
struct ProductsScreen::State {
  explicit State(ProductsContext c) : ctx(c), online(c.page.online()) {}

  ProductsContext ctx;
  // Taken from the page at construction and then kept current by the handler the constructor
  // registers.
  bool online;

  // The list.
  std::string search;
  // Counts from 0; the pager shows it plus one.
  std::int64_t pageIndex = 0;
  std::vector<ProductListItem> items;
  bool hasMore = false;
  std::uint64_t reloads = 0;
  // Number of the latest list read. A read that finishes with an older number is ignored.
  std::uint64_t listGeneration = 0;

  // The editor.
  std::optional<ProductListItem> open;
  // The values being edited; meaningful only while a product is open.
  ProductForm form = EMPTY_PRODUCT_FORM;

  // Set while a product is being loaded or saved. Both edit and save refuse to start while it is
  // set, so only one of these flows runs at a time.
  bool busy = false;
  std::optional<std::string> error;
  std::optional<std::string> notice;

  void markDirty() { ctx.page.markDirty(); }
  const Settings& settings() const { return ctx.settings.state().data; }
  // Used for drawing the button and again when it is clicked. The test for an open product is also
  // what lets save read *open.
  bool canSave() const { return !busy && online && isStoreConfigured(settings()) && open.has_value(); }
};

namespace {

using Screen = ProductsScreen::State;

// ---- flows -------------------------------------------------------------------

Task<void> readPage(std::weak_ptr<Screen> weak, Host* host, std::string search, std::int64_t page,
                    std::uint64_t generation) {
  // Stays empty when the read fails, which the check after the try block uses to leave the list
  // alone.
  std::optional<ProductPage> read;
  try {
    DatabaseHandle db = co_await getDb(*host);
    read = co_await listProductsPage(db, std::move(search), static_cast<double>(page));
  } catch (...) {
    // The previous items stay.
  }
  auto s = weak.lock();
  // Typing "t" and then "té" starts reads 1 and 2. If read 1 finishes last, its number no longer
  // matches and its rows do not replace those of read 2.
  if (!s || !read || s->listGeneration != generation) co_return;
  s->items = std::move(read->items);
  s->hasMore = read->hasMore;
  s->markDirty();
}

// Reads the list again for the current search, page and reload counter.
void queryList(const std::shared_ptr<Screen>& s) {
  // The number is raised before spawning, so any read still under way becomes outdated at once.
  const std::uint64_t generation = ++s->listGeneration;
  s->ctx.loop.spawn(readPage(s, &s->ctx.host, s->search, s->pageIndex, generation));
}

// Loads the editor's values without holding the screen alive: the state is locked only after the
// last await. The host is reached through a plain pointer, so it must outlive the flow.
Task<void> openProduct(std::weak_ptr<Screen> weak, Host* host, ProductListItem item) {
  std::optional<ProductForm> form;
  std::string failure;
  try {
    DatabaseHandle db = co_await getDb(*host);
    // The item is passed as a copy because it is still needed below, when it becomes the open
    // product.
    form = co_await loadProductForm(db, item);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  auto s = weak.lock();
  if (!s) co_return;
  // Form and open product change together and only on success. A failed load leaves the editor as
  // it was, with the error shown.
  if (form) {
    s->form = std::move(*form);
    s->open = std::move(item);
  } else {
    s->error = useT(s->ctx.settings)("products.load_failed", {{"message", failure}});
  }
  // Has to run after success and failure alike; otherwise no product could be opened or saved
  // again.
  s->busy = false;
  s->markDirty();
}

// Works on its own copies of item and form, so typing during the save does not change what is
// sent. If the screen closes meanwhile the save still runs to its end, and only the display update
// is skipped.
Task<void> saveOpenProduct(std::weak_ptr<Screen> weak, Host* host, ProductListItem item, ProductForm form) {
  // Copied before item is moved away. The notice uses this earlier name: after renaming "Té" to
  // "Té verde" it still speaks of "Té".
  const std::string nameBefore = item.name;
  std::optional<ProductListItem> saved;
  std::string failure;
  try {
    saved = co_await saveProduct(*host, std::move(item), std::move(form));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  auto s = weak.lock();
  if (!s) co_return;
  if (saved) {
    s->open = std::move(*saved);
    s->notice = useT(s->ctx.settings)("products.saved", {{"name", nameBefore}});
    ++s->reloads;
    // A new name or price changes the list, and a new name can move the product to another page,
    // so the current page is read again.
    queryList(s);
  } else {
    s->error = std::move(failure);
  }
  s->busy = false;
  s->markDirty();
}

// ---- events ------------------------------------------------------------------

// A handler that reaches the screen only while it lives.
template <class F>
view::Handler live(const std::weak_ptr<Screen>& weak, F f) {
  // The lock is held during the call, so the state cannot be destroyed while f works on it. If the
  // screen is gone, the event does nothing.
  return [weak, f = std::move(f)](const Event& e) {
    if (auto s = weak.lock()) f(*s, e);
  };
}

// Finds the product by id in the list as it is now. If the list has changed since the button was
// drawn and the id is no longer there, the click is ignored.
void edit(const std::shared_ptr<Screen>& s, std::int64_t id) {
  if (s->busy) return;
  auto it = std::find_if(s->items.begin(), s->items.end(), [&](const ProductListItem& i) { return i.id == id; });
  if (it == s->items.end()) return;
  s->busy = true;
  s->error.reset();
  s->notice.reset();
  // *it is copied into the coroutine, which may outlast the list entry it came from.
  s->ctx.loop.spawn(openProduct(s, &s->ctx.host, *it));
  s->markDirty();
}

void save(const std::shared_ptr<Screen>& s) {
  if (!s->canSave()) return;
  // Price problems are caught before any request: the returned code is appended to
  // "products.error." to pick the message, and the editor stays open with its values.
  if (std::optional<std::string> code = validatePrices(s->form)) {
    s->error = useT(s->ctx.settings)("products.error." + *code);
    s->markDirty();
    return;
  }
  // Set before spawning, so a second click finds canSave false and cannot send the same change
  // twice.
  s->busy = true;
  s->error.reset();
  s->ctx.loop.spawn(saveOpenProduct(s, &s->ctx.host, *s->open, s->form));
  s->markDirty();
}

// The quantity field's text as a number: empty gives 0, and so does anything
// that is not a finite number.
double typedQuantity(const std::string& text) {
  const double q = jsToNumber(text);
  return std::isfinite(q) ? q : 0;
}

// ---- rendering ---------------------------------------------------------------

void renderMessages(View& v, const Screen& s, const char* prefix) {
  if (s.error) v.el("p", "error").id(std::string(prefix) + "-error").text(*s.error);
  if (s.notice) v.el("p", "ok").id(std::string(prefix) + "-notice").text(*s.notice);
}

void hint(View& v, const std::string& text) { v.el("div", "muted").attr("data-style", "margin-top: 4px"sv).text(text); }

// Handlers created here can be called after this function has returned, so they capture the weak
// pointer and copied values, not the references used for drawing.
void renderList(View& v, const std::shared_ptr<Screen>& sp, const T& t) {
  Screen& s = *sp;
  std::weak_ptr<Screen> weak = sp;
  const Settings& settings = s.settings();
  const bool configured = isStoreConfigured(settings);
  const std::string currency = settings.get("currency");

  v.el("section", "panel product-panel").id("product-list-panel").children([&] {
    v.el("h2").text(t("products.title"));
    // This message and the next share one id, which works because their conditions exclude each
    // other: an unconfigured store hides the offline message.
    if (configured && !s.online) v.el("p", "error").id("products-status").text(t("products.offline"));
    if (!configured) v.el("p", "error").id("products-status").text(t("sync.configure_first"));
    v.el("p", "muted").text(t("products.intro"));
    v.el("div", "field", [&] {
      v.el("input")
          .id("products-search")
          .attr("type", "search"sv)
          .attr("autocomplete", "off"sv)
          .attr("placeholder", t("products.search"))
          .value(s.search)
          .on("input", "products:search", [weak](const Event& e) {
            auto s = weak.lock();
            // An event that repeats the current text must not send the user back to the first page
            // or start another read.
            if (!s || e.value == s->search) return;
            s->search = e.value;
            // A page number belongs to one search. Kept at 3 with 50 rows a page, it would start
            // the new search at row 150 and might show nothing.
            s->pageIndex = 0;
            queryList(s);
            s->markDirty();
          });
    });
    // While the editor is open it shows the messages itself, so they appear in one place only.
    if (!s.open) renderMessages(v, s, "products");

    v.el("ul", "list product-list").id("product-list").children([&] {
      for (const ProductListItem& item : s.items) {
        const std::string key = std::to_string(item.id);
        const bool active = s.open && s.open->id == item.id;
        v.el("li").cls("active", active).key("product-" + key).children([&] {
          v.el("span", "product-name").text(item.name);
          if (!item.sku.empty()) v.el("span", "muted").text(item.sku);
          v.el("span", "muted")
              .attr("data-style", "margin-left: auto"sv)
              .text(formatMoney(item.price, currency));
          // Managed stock shows a count, with 0 standing in for an unknown one; otherwise the
          // status picks a text such as products.status.instock.
          v.el("span", "muted").text(item.manageStock
                                         ? t("products.units", {{"n", item.stockQuantity.value_or(0)}})
                                         : t("products.status." + item.stockStatus));
          // The click handler needs its own copy of the id, because item refers into a list that a
          // later read replaces.
          const std::int64_t id = item.id;
          v.el("button", "btn")
              .id("product-edit-" + key)
              .attr("type", "button"sv)
              .disabled(s.busy)
              .text(t("products.edit"))
              .on("click", "products:edit:" + key, [weak, id](const Event&) {
                // Locks directly instead of using live, because edit takes the shared pointer it
                // needs to start a coroutine.
                if (auto s = weak.lock()) edit(s, id);
              });
        });
      }
      if (s.items.empty()) v.el("li", "muted").id("products-none").text(t("products.none"));
    });

    // Also shown on a last page beyond the first, where nothing follows but the way back is still
    // needed.
    if (s.pageIndex > 0 || s.hasMore) {
      v.el("div", "row").id("products-pager").attr("data-style", "margin-top: 10px"sv).children([&] {
        v.el("button", "btn")
            .id("products-prev")
            .attr("type", "button"sv)
            .disabled(s.pageIndex == 0)
            .text(t("common.prev"))
            .on("click", "products:prev", [weak](const Event&) {
              auto s = weak.lock();
              // Checked again on the click, since the state may have changed after the button was
              // drawn. It also keeps the index from going below 0.
              if (!s || s->pageIndex == 0) return;
              --s->pageIndex;
              queryList(s);
              s->markDirty();
            });
        v.el("span", "muted").id("products-page").text(t("products.page", {{"n", s.pageIndex + 1}}));
        v.el("div", "spacer");
        v.el("button", "btn")
            .id("products-next")
            .attr("type", "button"sv)
            .disabled(!s.hasMore)
            .text(t("common.next"))
            .on("click", "products:next", [weak](const Event&) {
              auto s = weak.lock();
              // hasMore describes the last page that arrived, so the index does not advance beyond
              // a page known to be the last.
              if (!s || !s->hasMore) return;
              ++s->pageIndex;
              queryList(s);
              s->markDirty();
            });
      });
    }
  });
}

std::string lastSyncText(const T& t, const std::string& lastSync) {
  if (lastSync.empty()) return t("products.never_synced");
  const std::optional<std::int64_t> millis = parseIsoUtcMillis(lastSync);
  // A time that cannot be parsed is shown as it is stored.
  return t("products.from_sync", {{"when", millis ? formatDateTime(*millis) : lastSync}});
}

// Draws nothing unless a product is open. Fields show the form, while the title, SKU and type come
// from the open item, so the title changes after a save and not while typing.
void renderEditor(View& v, const std::shared_ptr<Screen>& sp, const T& t) {
  Screen& s = *sp;
  if (!s.open) return;
  std::weak_ptr<Screen> weak = sp;
  const ProductListItem& item = *s.open;
  const ProductForm& f = s.form;

  v.el("section", "panel product-edit-panel").id("product-editor").children([&] {
    v.el("div", "row", [&] {
      v.el("h2").id("product-editor-title").attr("data-style", "flex: 1"sv).text(item.name);
      v.el("button", "btn")
          .id("product-close")
          .attr("type", "button"sv)
          .disabled(s.busy)
          .text(t("common.close"))
          .on("click", "product:close", live(weak, [](Screen& s, const Event&) {
                // Closing is refused during a save, because its result would set the open product
                // again.
                if (s.busy) return;
                s.open.reset();
                s.markDirty();
              }));
    });
    if (!item.sku.empty()) v.el("p", "muted").id("product-editor-sku").text(item.sku);
    v.el("p", "muted").id("product-from-sync").text(lastSyncText(t, s.settings().get("last_sync_at")));
    renderMessages(v, s, "product");

    // Types without their own name get a note instead of the name and description fields.
    if (hasOwnName(item.type)) {
      v.el("div", "field", [&] {
        v.el("label").attr("for", "product-name"sv).text(t("products.name"));
        v.el("input")
            .id("product-name")
            .attr("type", "text"sv)
            .attr("autocomplete", "off"sv)
            .value(f.name)
            .on("input", "product:name", live(weak, [](Screen& s, const Event& e) { s.form.name = e.value; }));
      });
      v.el("div", "field", [&] {
        v.el("label").attr("for", "product-short-description"sv).text(t("products.short_description"));
        v.el("textarea")
            .id("product-short-description")
            .attr("rows", "3"sv)
            .value(f.shortDescription)
            .on("input", "product:short-description",
                live(weak, [](Screen& s, const Event& e) { s.form.shortDescription = e.value; }));
        hint(v, t("products.short_description_hint"));
      });
    } else {
      v.el("p", "muted").id("product-variation-note").text(t("products.variation_note"));
    }

    // Builds both price fields; the member pointer says which string of the form the input writes
    // to. The event name puts "product:" before the id, giving for instance
    // "product:product-regular-price".
    auto priceField = [&](const char* id, const char* label, const char* hintKey, const std::string& value,
                          std::string ProductForm::*member) {
      v.el("div", "field", [&] {
        v.el("label").attr("for", id).text(t(label));
        v.el("input")
            .id(id)
            .attr("type", "text"sv)
            .attr("inputmode", "decimal"sv)
            .attr("autocomplete", "off"sv)
            .value(value)
            .on("input", std::string("product:") + id,
                live(weak, [member](Screen& s, const Event& e) { s.form.*member = e.value; }));
        hint(v, t(hintKey));
      });
    };
    priceField("product-regular-price", "products.regular_price", "products.price_hint", f.regularPrice,
               &ProductForm::regularPrice);
    priceField("product-sale-price", "products.sale_price", "products.sale_price_hint", f.salePrice,
               &ProductForm::salePrice);

    v.el("div", "field", [&] {
      v.el("label", "check", [&] {
        v.el("input")
            .id("product-manage-stock")
            .attr("type", "checkbox"sv)
            .checked(f.manageStock)
            .on("change", "product:manage-stock", live(weak, [](Screen& s, const Event& e) {
                  s.form.manageStock = e.checked;
                  // A redraw is needed because this box decides whether the quantity or the status
                  // field is shown.
                  s.markDirty();
                }));
        v.text(t("products.manage_stock"));
      });
      hint(v, t("products.manage_stock_hint"));
    });

    if (f.manageStock) {
      v.el("div", "field", [&] {
        v.el("label").attr("for", "product-quantity"sv).text(t("products.quantity"));
        v.el("div", "row", [&] {
          // Both buttons share this code and differ in the step, -1 or +1. The step applies to the
          // quantity in the form at the time of the click, not the one last drawn.
          auto step = [&](const char* id, const char* text, double by) {
            v.el("button", "btn")
                .id(id)
                .attr("type", "button"sv)
                .disabled(s.busy)
                .text(text)
                .on("click", std::string("product:") + id, live(weak, [by](Screen& s, const Event&) {
                      if (s.busy) return;
                      s.form.quantity = stepQuantity(s.form.quantity, by);
                      s.markDirty();
                    }));
          };
          step("product-qty-minus", "\u2212", -1);
          v.el("input")
              .id("product-quantity")
              .attr("type", "number"sv)
              .attr("min", "0"sv)
              .attr("step", "1"sv)
              .value(jsNumberToString(f.quantity))
              .on("input", "product:quantity", live(weak, [](Screen& s, const Event& e) {
                    // Stores the number without asking for a redraw. Clearing the field to type a
                    // new number therefore sets 0 in the form, but this handler does not cause a 0
                    // to be written back into the input.
                    s.form.quantity = typedQuantity(e.value);
                  }));
          step("product-qty-plus", "+", 1);
        });
      });
    } else {
      v.el("div", "field", [&] {
        v.el("label").attr("for", "product-status"sv).text(t("products.status_label"));
        v.el("select")
            .id("product-status")
            .value(f.status)
            .on("change", "product:status", live(weak, [](Screen& s, const Event& e) {
                  // Only a value from the list of known statuses is taken over; any other leaves
                  // the form unchanged.
                  for (const char* status : STOCK_STATUSES) {
                    if (e.value == status) s.form.status = e.value;
                  }
                  s.markDirty();
                }))
            .children([&] {
              for (const char* status : STOCK_STATUSES) {
                v.el("option")
                    .attr("value", status)
                    .attr("selected", f.status == status)
                    .text(t(std::string("products.status.") + status));
              }
            });
      });
    }

    v.el("button", "btn primary")
        .id("product-save")
        .attr("type", "button"sv)
        .disabled(!s.canSave())
        .text(s.busy ? t("common.saving") : t("common.save"))
        .on("click", "product:save", [weak](const Event&) {
          // save checks canSave again, so a click on a button drawn before the state changed
          // starts nothing.
          if (auto s = weak.lock()) save(s);
        });
  });
}

}  // namespace

// The page gets a handler that holds the state weakly, so the registration does not keep the state
// alive. The first list read is started here, and until it arrives the list is drawn empty.
ProductsScreen::ProductsScreen(ProductsContext context) : state_(std::make_shared<State>(context)) {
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

// Replaces the handler with an empty one, so the page keeps no callback of a screen that is gone.
ProductsScreen::~ProductsScreen() { state_->ctx.page.onOnlineChange({}); }

// The text lookup is built afresh on each render from the current settings, and both panels use
// the same one.
void ProductsScreen::render(View& v) {
  const T t = useT(state_->ctx.settings);
  v.el("div", "product-cols").id("products").children([&] {
    renderList(v, state_, t);
    renderEditor(v, state_, t);
  });
}

}  // namespace tolvan::ui::screens
