/*
 * Runs the sale screen: the catalogue grid, the scan field, the variation chooser and the ticket
 * panel, with the sheets and overlays over them. Handlers change the shared State or the tickets
 * store, and render() draws the page anew from both. Lookups run as coroutines that hold the State
 * weakly and lock it again after waiting; those for the grid and the chooser also compare a
 * generation number, so late answers are dropped. render() has to call reconcile() first, since
 * that makes and drops the picker and the price sheet and clears stale drafts.
 */
#include "ui/screens/sale/sale_screen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/core/catalogue.h"
#include "ui/core/db.h"
#include "ui/core/i18n.h"
#include "ui/core/numbers.h"
#include "ui/customers/customers.h"
#include "ui/sale/line_prices.h"
#include "ui/sale/ticket_totals.h"
#include "ui/screens/sale/category_dropdown.h"
#include "ui/screens/sale/checkout_modal.h"
#include "ui/screens/sale/customer_picker.h"
#include "ui/screens/sale/line_price_sheet.h"
#include "ui/screens/sale/misc_item_sheet.h"
#include "ui/screens/sale/overlay.h"
#include "ui/screens/sale/product_tile.h"
#include "ui/screens/sale/ticket_tabs.h"
#include "ui/sync/image_cache.h"

namespace tolvan::ui::screens {

using namespace std::string_view_literals;
using view::Event;
using view::View;

namespace {

using ImageMap = std::map<std::int64_t, std::string>;

CheckoutContext checkoutContext(const SaleContext& c) {
  return CheckoutContext{c.loop, c.host, c.page, c.tickets, c.settings, c.saveTickets};
}

// A quantity typed into a line that does not read as a number, kept with the
// ticket and line it was typed into.
struct QtyDraft {
  std::string ticketId;
  std::int64_t productId = 0;
  std::string text;
};

}  // namespace

// Held by a shared_ptr in SaleScreen, while handlers and coroutines keep weak pointers and lock
// them when they run. The flows carry the Host as a plain pointer, so the host must outlive them.
struct SaleScreen::State {
  explicit State(SaleContext c)
      : ctx(std::move(c)),
        tabs(ctx.tickets, ctx.page),
        dropdown(ctx.page),
        misc(ctx.tickets, ctx.page,
             [this] {
               miscOpen = false;
               ctx.page.markDirty();
             }),
        checkout(checkoutContext(ctx)) {}

  // Must stay ahead of tabs, dropdown, misc and checkout: members are initialised in the order of
  // their declaration, and these four are built from ctx after `c` has been moved into it.
  SaleContext ctx;

  // Catalogue.
  std::vector<CategoryOption> categories;
  std::optional<std::int64_t> category;
  std::string search;
  bool onSale = false;
  bool featured = false;
  std::vector<GridProduct> gridRows;
  // Number of the latest grid query. If "te" starts query 5 and "tea" query 6, the answer to 5
  // finds 6 here and is dropped, even when it arrives last.
  std::uint64_t gridGeneration = 0;
  // Shared by the grid and the chooser. Entries are added and not taken out, so a row shown again
  // needs no second lookup.
  ImageMap imageSrc;

  // Scanning.
  std::string scanText;
  std::optional<std::string> noMatchCode;  // the scan message names this code
  std::deque<std::string> scanQueue;
  // True from the scan that starts drainScans() until the queue is found empty, which keeps a
  // second drain from running beside it.
  bool scanning = false;

  // The variation chooser.
  std::optional<GridProduct> chooserProduct;
  std::vector<GridProduct> chooserRows;
  // Tells an answer with no variations from one still awaited; after a failed lookup it stays
  // false, so "no variations" is not claimed.
  bool chooserLoaded = false;
  std::uint64_t chooserGeneration = 0;
  OverlayPress chooserPress;

  // Pickers and sheets.
  bool pickerOpen = false;
  // pickerOpen is what the handlers set; the object follows it in the next render, in reconcile().
  // pricedLine and priceSheet are paired the same way.
  std::unique_ptr<CustomerPicker> picker;
  bool miscOpen = false;
  std::optional<std::int64_t> pricedLine;
  std::unique_ptr<LinePriceSheet> priceSheet;
  std::vector<QtyDraft> qtyDrafts;

  // Asks the next render to put the focus in the scan field, once. It starts true, so the first
  // render does so.
  bool focusScan = true;

  TicketTabs tabs;
  CategoryDropdown dropdown;
  MiscItemSheet misc;
  CheckoutModal checkout;

  Subscription ticketsSubscription;
  Subscription settingsSubscription;

  void markDirty() { ctx.page.markDirty(); }

  // One of the three overlays covers the window: nothing under it is worked.
  bool overlayOpen() const { return chooserProduct.has_value() || pickerOpen || checkout.isOpen(); }
  // Anything modal: an overlay or a sheet.
  bool modalOpen() const {
    // The handlers of the grid tiles, the lines and the ticket's buttons test this themselves,
    // since an event can still reach them from a page drawn before the sheet or overlay opened.
    return overlayOpen() || miscOpen || pricedLine.has_value() || tabs.closeCandidate().has_value();
  }

  GridFilter filter() const {
    GridFilter f;
    f.categoryId = category;
    f.search = search;
    f.matchSku = true;
    f.onSale = onSale;
    f.featured = featured;
    return f;
  }
};

namespace {

using Screen = SaleScreen::State;

// ---- image addresses ----------------------------------------------------------

// The page addresses of the rows' cached images, one row after the other; none
// at all when one of them fails. Rows whose address is known already are
// skipped: a product's address never changes while the program runs.
Task<std::optional<ImageMap>> resolveImages(Host* host, std::vector<std::int64_t> ids,
                                            std::function<bool()> stillWanted) {
  // An empty map and nullopt differ: having nothing to resolve is a success, while a failure or a
  // superseded request gives nullopt. With no ids the image directory is not even asked for.
  ImageMap out;
  if (ids.empty()) co_return out;
  try {
    const std::string dir = co_await productImageDir(*host);
    for (std::int64_t id : ids) {
      // Asked before each path, so a superseded request stops at the next row. The addresses found
      // so far are given up, and idsToResolve() lists their ids again when the rows are next
      // shown.
      if (!stillWanted()) co_return std::nullopt;
      const std::string path = co_await productImagePath(*host, dir, id);
      out[id] = assetAddress(path);
    }
  } catch (...) {
    co_return std::nullopt;
  }
  co_return out;
}

std::vector<std::int64_t> idsToResolve(const std::vector<GridProduct>& rows, const ImageMap& known) {
  std::vector<std::int64_t> ids;
  for (const GridProduct& row : rows) {
    if (row.image_url && !known.contains(row.id)) ids.push_back(row.id);
  }
  return ids;
}

// ---- flows ---------------------------------------------------------------------

Task<void> loadCategories(std::weak_ptr<Screen> weak, Host* host) {
  // Stays empty when the lookup throws, which the test after the lock tells from an answer with no
  // categories: a failure leaves the present list in place.
  std::optional<std::vector<CategoryOption>> options;
  try {
    DatabaseHandle db = co_await getDb(*host);
    options = co_await listCategoryOptions(db);
  } catch (...) {
    // The drop-down offers no categories.
  }
  auto s = weak.lock();
  if (!s || !options) co_return;
  s->categories = std::move(*options);
  s->markDirty();
}

// Works in two steps so that rows appear without waiting for their images: it stores the rows and
// marks the page dirty, then resolves the addresses still unknown and marks it again.
Task<void> runGrid(std::weak_ptr<Screen> weak, Host* host, GridFilter filter, std::uint64_t generation) {
  std::optional<std::vector<GridProduct>> rows;
  try {
    DatabaseHandle db = co_await getDb(*host);
    rows = co_await listGridProducts(db, std::move(filter));
  } catch (...) {
    // The grid stays as it was.
  }
  std::vector<std::int64_t> ids;
  {
    // The block ends the strong reference before the next wait; held across it, it would keep the
    // State of a closed screen alive.
    auto s = weak.lock();
    if (!s || !rows || s->gridGeneration != generation) co_return;
    s->gridRows = std::move(*rows);
    ids = idsToResolve(s->gridRows, s->imageSrc);
    s->markDirty();
  }
  std::function<bool()> stillWanted = [weak, generation] {
    auto s = weak.lock();
    return s && s->gridGeneration == generation;
  };
  std::optional<ImageMap> images = co_await resolveImages(host, std::move(ids), stillWanted);
  auto s = weak.lock();
  // The generation is tested again, because another query may have started while the addresses
  // were being resolved.
  if (!s || !images || s->gridGeneration != generation || images->empty()) co_return;
  for (auto& [id, src] : *images) s->imageSrc[id] = std::move(src);
  s->markDirty();
}

void queryGrid(const std::shared_ptr<Screen>& s) {
  // Raising the number first makes each earlier query stale. The filter is read here, once, so the
  // filter fields have to be set before the call.
  const std::uint64_t generation = ++s->gridGeneration;
  s->ctx.loop.spawn(runGrid(s, &s->ctx.host, s->filter(), generation));
}

// The same two steps as runGrid(), counted by chooserGeneration. Closing the chooser raises that
// number too, so an answer for a closed chooser stores no rows and its image lookup stops.
Task<void> loadVariations(std::weak_ptr<Screen> weak, Host* host, std::int64_t parentId, std::uint64_t generation) {
  std::optional<std::vector<GridProduct>> rows;
  try {
    DatabaseHandle db = co_await getDb(*host);
    rows = co_await listVariations(db, parentId);
  } catch (...) {
    // The chooser keeps the rows it had.
  }
  std::vector<std::int64_t> ids;
  {
    auto s = weak.lock();
    if (!s || !rows || s->chooserGeneration != generation || !s->chooserProduct) co_return;
    s->chooserRows = std::move(*rows);
    s->chooserLoaded = true;
    ids = idsToResolve(s->chooserRows, s->imageSrc);
    s->markDirty();
  }
  std::function<bool()> stillWanted = [weak, generation] {
    auto s = weak.lock();
    return s && s->chooserGeneration == generation;
  };
  std::optional<ImageMap> images = co_await resolveImages(host, std::move(ids), stillWanted);
  auto s = weak.lock();
  if (!s || !images || s->chooserGeneration != generation || images->empty()) co_return;
  for (auto& [id, src] : *images) s->imageSrc[id] = std::move(src);
  s->markDirty();
}

// Looks the queued codes up one at a time, in the order they were scanned.
Task<void> drainScans(std::weak_ptr<Screen> weak, Host* host) {
  for (;;) {
    std::string code;
    {
      auto s = weak.lock();
      if (!s) co_return;
      if (s->scanQueue.empty()) {
        // Cleared with no wait after the test for an empty queue, so a code pushed later finds the
        // flag false and starts a new drain; none is left lying in the queue.
        s->scanning = false;
        co_return;
      }
      code = std::move(s->scanQueue.front());
      s->scanQueue.pop_front();
    }
    bool answered = false;
    std::optional<GridProduct> found;
    try {
      DatabaseHandle db = co_await getDb(*host);
      found = co_await findProductByCode(db, code);
      answered = true;
    } catch (...) {
      // A failed lookup adds nothing and leaves the message as it was.
    }
    auto s = weak.lock();
    if (!s) co_return;
    // The code has already left the queue, so a failed lookup is not tried again; the next code
    // gets its turn.
    if (!answered) continue;
    // The message follows the last answered code: an unknown A shows its message, and a known B
    // after it clears it again.
    if (found) {
      s->ctx.tickets.add(*found);
      s->noMatchCode.reset();
    } else {
      s->noMatchCode = code;
    }
    s->markDirty();
  }
}

void scan(const std::shared_ptr<Screen>& s, const std::string& value) {
  const std::string code(jsTrim(value));
  if (code.empty()) return;  // the field keeps its blanks
  // The page has emptied the field as it sent this text.
  s->scanText.clear();
  s->scanQueue.push_back(code);
  if (!s->scanning) {
    // Set before the drain is spawned, so that a second code arriving before it has run joins the
    // queue and starts no drain of its own.
    s->scanning = true;
    s->ctx.loop.spawn(drainScans(s, &s->ctx.host));
  }
}

void openChooser(const std::shared_ptr<Screen>& s, const GridProduct& row) {
  s->chooserProduct = row;
  // The last product's tiles must not show under the new title while the variations load.
  s->chooserRows.clear();
  s->chooserLoaded = false;
  s->chooserPress = {};
  const std::uint64_t generation = ++s->chooserGeneration;
  s->ctx.loop.spawn(loadVariations(s, &s->ctx.host, row.id, generation));
  s->markDirty();
}

void closeChooser(Screen& s) {
  if (!s.chooserProduct) return;
  s.chooserProduct.reset();
  s.chooserRows.clear();
  // Makes a load still running stale, and with it the tiles of the chooser drawn last, whose taps
  // compare the same number.
  ++s.chooserGeneration;
  s.markDirty();
}

// Returns the first line with this product; the code relies on one line per product and ticket.
// The pointer leads into the ticket's own lines, so it is good only until they change.
const TicketLine* findLine(const Ticket& ticket, std::int64_t productId) {
  auto it = std::find_if(ticket.lines.begin(), ticket.lines.end(),
                         [&](const TicketLine& l) { return l.productId == productId; });
  return it == ticket.lines.end() ? nullptr : &*it;
}

// A handler that reaches the screen only while it lives.
template <class F>
view::Handler live(const std::weak_ptr<Screen>& weak, F f) {
  return [weak, f = std::move(f)](const Event& e) {
    if (auto s = weak.lock()) f(s, e);
  };
}

// ---- the catalogue -------------------------------------------------------------

void renderCatalog(View& v, const std::shared_ptr<Screen>& sp, const T& t, const std::string& currency) {
  Screen& s = *sp;
  std::weak_ptr<Screen> weak = sp;
  v.el("section", "catalog").id("catalog").children([&] {
    v.el("div", "scan-row", [&] {
      // Typing causes no render but has to be stored all the same: a later render writes
      // s.scanText back into the field, and an old value there would overwrite what was typed.
      v.el("input", "touch-field")
          .id("scan")
          .attr("type", "text"sv)
          .attr("autocomplete", "off"sv)
          .attr("spellcheck", "false"sv)
          .attr("placeholder", t("sale.scan_placeholder"))
          .attr("data-clear-on-enter", true)
          .attr("style", "flex: 1"sv)
          .value(s.scanText)
          .on("input", "sale:scan-text", live(weak, [](const std::shared_ptr<Screen>& s, const Event& e) {
                s->scanText = e.value;  // no render needed: the page shows what is typed
              }))
          .on("keyup", "sale:scan", live(weak, [](const std::shared_ptr<Screen>& s, const Event& e) {
                if (e.key == "Enter") scan(s, e.value);
              }));
      v.el("input", "touch-field")
          .id("search")
          .attr("type", "search"sv)
          .attr("autocomplete", "off"sv)
          .attr("placeholder", t("sale.search_placeholder"))
          .attr("style", "flex: 1"sv)
          .value(s.search)
          .on("input", "sale:search", live(weak, [](const std::shared_ptr<Screen>& s, const Event& e) {
                if (e.value == s->search) return;
                s->search = e.value;
                queryGrid(s);
                s->markDirty();
              }));
    });
    if (s.noMatchCode) v.el("p", "error").id("scan-message").text(t("sale.no_match", {{"code", *s.noMatchCode}}));

    v.el("div", "filters").id("filters").children([&] {
      s.dropdown.render(v, t, s.categories, s.category, [weak](std::optional<std::int64_t> id) {
        auto s = weak.lock();
        if (!s || s->category == id) return;
        s->category = id;
        queryGrid(s);
        s->markDirty();
      });
      // One function serves both filters: the pointer to member says which flag to flip, and the
      // flag is read when the click arrives, not as it was drawn.
      auto toggle = [&](const char* id, const char* label, bool on, bool Screen::*flag) {
        v.el("button", "chip")
            .cls("active", on)
            .id(id)
            .attr("type", "button"sv)
            .attr("aria-pressed", on ? "true"sv : "false"sv)
            .text(t(label))
            .on("click", std::string("sale:") + id, live(weak, [flag](const std::shared_ptr<Screen>& s, const Event&) {
                  s.get()->*flag = !(s.get()->*flag);
                  queryGrid(s);
                  s->markDirty();
                }));
      };
      toggle("filter-on-sale", "sale.on_sale", s.onSale, &Screen::onSale);
      toggle("filter-featured", "sale.featured", s.featured, &Screen::featured);
      v.el("div", "spacer");
      v.el("button", "chip")
          .id("misc-open")
          .attr("type", "button"sv)
          .text(t("custom.button"))
          .on("click", "sale:misc-open", live(weak, [](const std::shared_ptr<Screen>& s, const Event&) {
                if (s->modalOpen()) return;
                s->miscOpen = true;
                s->markDirty();
              }));
    });

    // The heading goes by the rows, not by the filter: one row with a sold count above 0 is
    // enough, and a missing count is taken as 0.
    const bool bestSellers = std::any_of(s.gridRows.begin(), s.gridRows.end(),
                                         [](const GridProduct& r) { return r.sold.value_or(0) > 0; });
    if (bestSellers) v.el("h3", "grid-heading").id("top-sellers").text(t("sale.top_sellers"));

    v.el("div", "grid").id("grid").children([&] {
      for (const GridProduct& row : s.gridRows) {
        auto image = s.imageSrc.find(row.id);
        // The handler gets its own copy, since the next query replaces gridRows while the page
        // drawn from the old rows can still be tapped.
        const GridProduct tapped = row;
        ProductTile{row, image == s.imageSrc.end() ? nullptr : &image->second}.render(
            v, t, currency, "tile", [weak, tapped] {
              auto s = weak.lock();
              if (!s || s->modalOpen()) return;
              if (tapped.type == "variable") openChooser(s, tapped);
              else s->ctx.tickets.add(tapped);
            });
      }
      if (s.gridRows.empty()) v.el("p", "muted").id("no-products").text(t("sale.no_products"));
    });
  });
}

void renderChooser(View& v, const std::shared_ptr<Screen>& sp, const T& t, const std::string& currency) {
  Screen& s = *sp;
  if (!s.chooserProduct) return;
  std::weak_ptr<Screen> weak = sp;
  std::function<void()> close = [weak] {
    if (auto s = weak.lock()) closeChooser(*s);
  };
  // The tiles drawn now carry this number. If the chooser of one product is number 3, closing it
  // makes the number 4, and its old tiles no longer match.
  const std::uint64_t generation = s.chooserGeneration;
  Overlay{.name = "chooser", .wide = true, .press = &s.chooserPress, .onBackdrop = close}.render(v, [&] {
    v.el("h2").id("chooser-title").text(s.chooserProduct->name);
    if (s.chooserLoaded && s.chooserRows.empty()) {
      v.el("p", "muted").id("no-variations").text(t("sale.no_variations"));
    } else {
      v.el("div", "grid").id("chooser-grid").children([&] {
        for (const GridProduct& row : s.chooserRows) {
          auto image = s.imageSrc.find(row.id);
          const GridProduct tapped = row;
          ProductTile{row, image == s.imageSrc.end() ? nullptr : &image->second}.render(
              v, t, currency, "variation", [weak, tapped, generation] {
                auto s = weak.lock();
                // A tile of a chooser that has closed (or shows another product) adds nothing.
                if (!s || !s->chooserProduct || s->chooserGeneration != generation) return;
                s->ctx.tickets.add(tapped);
                // Closing after the first tap also makes a quick second tap on the same tile add
                // nothing, as the chooser is gone by then.
                closeChooser(*s);
              });
        }
      });
    }
    v.el("div", "cart-actions", [&] {
      v.el("button", "btn touch")
          .id("chooser-close")
          .attr("type", "button"sv)
          .text(t("common.close"))
          .on("click", "chooser:close", [close](const Event&) { close(); });
    });
  });
}

// ---- the ticket panel ------------------------------------------------------------

const QtyDraft* findDraft(const Screen& s, const std::string& ticketId, std::int64_t productId) {
  for (const QtyDraft& d : s.qtyDrafts)
    if (d.ticketId == ticketId && d.productId == productId) return &d;
  return nullptr;
}

void dropDraft(Screen& s, const std::string& ticketId, std::int64_t productId) {
  std::erase_if(s.qtyDrafts, [&](const QtyDraft& d) { return d.ticketId == ticketId && d.productId == productId; });
}

// The quantity field's text: read as a number, "" as 0 (the line goes), a comma
// as the decimal mark; text that is no number changes nothing and says so.
void typeQuantity(Screen& s, std::int64_t productId, const std::string& text) {
  const Ticket& ticket = activeTicketOf(s.ctx.tickets.state());
  const std::string ticketId = ticket.id;
  if (findLine(ticket, productId) == nullptr) return;
  const double qty = readDecimal(text);
  if (!std::isfinite(qty)) {
    // Dropping the old draft first keeps at most one per ticket and line. Typing "2x" into a line
    // of 3 leaves the quantity at 3 and stores "2x" for the field to show.
    dropDraft(s, ticketId, productId);
    s.qtyDrafts.push_back(QtyDraft{ticketId, productId, text});
    s.markDirty();
    return;
  }
  dropDraft(s, ticketId, productId);
  s.ctx.tickets.setQty(productId, qty);
  s.markDirty();
}

void renderLine(View& v, const std::shared_ptr<Screen>& sp, const T& t, const std::string& currency,
                const Ticket& ticket, const TicketLine& line) {
  Screen& s = *sp;
  std::weak_ptr<Screen> weak = sp;
  const std::int64_t pid = line.productId;
  const std::string key = std::to_string(pid);
  const QtyDraft* draft = findDraft(s, ticket.id, pid);
  // Each control acts on the line as it is when the event arrives, found by its
  // product id on the active ticket.
  auto onLine = [&](auto act) {
    // `pid` and the action are copied, as the handler outlives this render. The references passed
    // to the action lead into the store's tickets, so an action reads what it needs before it
    // changes them.
    return live(weak, [pid, act](const std::shared_ptr<Screen>& s, const Event& e) {
      if (s->modalOpen()) return;
      const Ticket& active = activeTicketOf(s->ctx.tickets.state());
      const TicketLine* now = findLine(active, pid);
      if (now == nullptr) return;
      act(*s, active.id, *now, e);
    });
  };
  v.el("div", "line").key("line-" + key).children([&] {
    v.el("div", "line-name").id("line-name-" + key).text(line.name);
    v.el("div", "line-controls", [&] {
      v.el("button", "qty")
          .id("line-minus-" + key)
          .attr("type", "button"sv)
          .text("\u2212")
          .on("click", "line-minus:" + key,
              onLine([](Screen& s, const std::string& ticketId, const TicketLine& l, const Event&) {
                // The step starts from the ticket's quantity, not from the draft: with 3 on the
                // ticket and "2x" in the field, minus sets 2 and the draft goes.
                dropDraft(s, ticketId, l.productId);
                s.ctx.tickets.setQty(l.productId, l.qty - 1);
              }));
      // A draft takes the place of the number, so a render in between does not wipe what was
      // typed; the error line below the controls depends on the same draft.
      v.el("input", "qty")
          .id("line-qty-" + key)
          .attr("type", "text"sv)
          .attr("inputmode", "decimal"sv)
          .attr("autocomplete", "off"sv)
          .attr("aria-label", t("custom.qty"))
          .attr("aria-invalid", draft ? "true"sv : "false"sv)
          .value(draft ? draft->text : jsNumberToString(line.qty))
          .on("input", "line-qty:" + key,
              onLine([](Screen& s, const std::string&, const TicketLine& l, const Event& e) {
                typeQuantity(s, l.productId, e.value);
              }));
      v.el("button", "qty")
          .id("line-plus-" + key)
          .attr("type", "button"sv)
          .text("+")
          .on("click", "line-plus:" + key,
              onLine([](Screen& s, const std::string& ticketId, const TicketLine& l, const Event&) {
                dropDraft(s, ticketId, l.productId);
                s.ctx.tickets.setQty(l.productId, l.qty + 1);
              }));
      v.el("button", "line-total")
          .id("line-total-" + key)
          .attr("type", "button"sv)
          .attr("title", t("discount.open"))
          .on("click", "line-total:" + key,
              onLine([](Screen& s, const std::string&, const TicketLine& l, const Event&) {
                // Only the id is stored; reconcile() makes the sheet in the next render, which
                // markDirty() asks for.
                s.pricedLine = l.productId;
                s.markDirty();
              }))
          .children([&] {
            v.el("span", "line-amount").text(formatMoney(line.unitPrice * line.qty, currency));
            // The badge compares the unit price with the list price: 8 against 10 reads as 20 %
            // off, 5 against 4 as 25 % over.
            if (isDiscounted(line.listPrice, line.unitPrice)) {
              v.el("br");
              v.el("span", "line-discount")
                  .text(t("discount.badge", {{"pct", discountPercent(line.listPrice, line.unitPrice)}}));
            } else if (isSurcharged(line.listPrice, line.unitPrice)) {
              v.el("br");
              v.el("span", "line-surcharge")
                  .text(t("discount.surcharge_badge", {{"pct", surchargePercent(line.listPrice, line.unitPrice)}}));
            }
          });
      v.el("button", "qty")
          .id("line-remove-" + key)
          .attr("type", "button"sv)
          .attr("aria-label", t("common.close"))
          .text("\u2715")
          .on("click", "line-remove:" + key,
              onLine([](Screen& s, const std::string& ticketId, const TicketLine& l, const Event&) {
                dropDraft(s, ticketId, l.productId);
                s.ctx.tickets.remove(l.productId);
              }));
    });
    if (draft) v.el("p", "error").id("line-qty-error-" + key).text(t("common.invalid_quantity"));
  });
}

void renderCart(View& v, const std::shared_ptr<Screen>& sp, const T& t, const std::string& currency) {
  Screen& s = *sp;
  std::weak_ptr<Screen> weak = sp;
  const Settings& settings = s.ctx.settings.state().data;
  const Ticket& ticket = activeTicketOf(s.ctx.tickets.state());
  const double fallback = fallbackTaxRate(settings);
  const bool includeTax = pricesIncludeTaxSetting(settings);
  // The amounts the checkout will charge, to the cent.
  const SaleAmounts amounts = saleAmounts(amountLines(ticket.lines), fallback, includeTax);
  const double total = amounts.total;
  const double tax = amounts.taxTotal;
  const double net = amounts.subtotal;
  // Needed just to word the tax row: with one rate on the ticket the label names it, otherwise it
  // is the plain VAT text and the one amount covers them all.
  const std::vector<double> rates = distinctRates(amountLines(ticket.lines), fallback);
  const bool empty = ticket.lines.empty();

  v.el("aside", "panel cart").id("cart").children([&] {
    s.tabs.render(v, t);

    v.el("div", "lines").id("lines").children([&] {
      for (const TicketLine& line : ticket.lines) renderLine(v, sp, t, currency, ticket, line);
      if (empty) v.el("p", "muted").id("empty-cart").text(t("sale.empty_cart"));
    });

    v.el("div", "totals").id("totals").children([&] {
      if (tax > 0) {
        v.el("div", "total-row").id("total-net").children([&] {
          v.el("span").text(t("sale.net"));
          v.el("span").text(formatMoney(net, currency));
        });
        v.el("div", "total-row").id("total-tax").children([&] {
          v.el("span").text(rates.size() == 1 ? t("sale.tax", {{"rate", rates.front()}}) : t("common.vat"));
          v.el("span").text(formatMoney(tax, currency));
        });
      }
      v.el("div", "total-row total-line").id("total-total").children([&] {
        v.el("span").text(t("common.total"));
        v.el("strong").text(formatMoney(total, currency));
      });
    });

    v.el("div", "cart-actions").id("customer-row").children([&] {
      v.el("button", "btn touch")
          .id("customer-open")
          .attr("type", "button"sv)
          .attr("style", "flex: 1"sv)
          .text(ticket.customer ? t("sale.customer_named", {{"label", ticket.customer->label}}) : t("sale.add_customer"))
          .on("click", "sale:customer-open", live(weak, [](const std::shared_ptr<Screen>& s, const Event&) {
                if (s->modalOpen()) return;
                s->pickerOpen = true;
                s->markDirty();
              }));
      if (ticket.customer) {
        v.el("button", "btn touch")
            .id("customer-remove")
            .attr("type", "button"sv)
            .attr("aria-label", t("common.close"))
            .text("\u2715")
            .on("click", "sale:customer-remove", live(weak, [](const std::shared_ptr<Screen>& s, const Event&) {
                  if (s->modalOpen()) return;
                  // The active ticket may have changed since the button was drawn, so its customer
                  // is looked up again at the click.
                  if (activeTicketOf(s->ctx.tickets.state()).customer) s->ctx.tickets.setCustomer(std::nullopt);
                }));
      }
    });

    v.el("div", "cart-actions").id("sale-actions").children([&] {
      v.el("button", "btn touch")
          .id("sale-clear")
          .attr("type", "button"sv)
          .disabled(empty)
          .text(t("sale.clear"))
          .on("click", "sale:clear", live(weak, [](const std::shared_ptr<Screen>& s, const Event&) {
                // The disabled state is only as fresh as the last render; the handler therefore
                // tests the lines again.
                if (s->modalOpen() || activeTicketOf(s->ctx.tickets.state()).lines.empty()) return;
                s->ctx.tickets.clear();
              }));
      v.el("button", "btn touch primary")
          .id("sale-checkout")
          .attr("type", "button"sv)
          .attr("style", "flex: 1"sv)
          .disabled(empty)
          .text(t("sale.checkout"))
          .on("click", "sale:checkout", live(weak, [](const std::shared_ptr<Screen>& s, const Event&) {
                if (s->modalOpen() || activeTicketOf(s->ctx.tickets.state()).lines.empty()) return;
                s->checkout.open();
                s->markDirty();
              }));
    });
  });
}

// Brings the picker and the line price sheet in line with the screen's flags:
// they are made as they open and dropped here, in a render, once closed, so no
// handler of the page's current render outlives its object.
void reconcile(const std::shared_ptr<Screen>& sp) {
  Screen& s = *sp;
  std::weak_ptr<Screen> weak = sp;
  if (!s.pickerOpen) {
    s.picker.reset();
  } else if (!s.picker) {
    auto onSelect = [weak](const CustomerRow& row) {
      auto s = weak.lock();
      if (!s) return;  // the screen has gone: the customer stays made, on no ticket
      s->ctx.tickets.setCustomer(TicketCustomer{row.id, customerLabel(row)});
      s->pickerOpen = false;
      s->markDirty();
    };
    auto onClose = [weak] {
      auto s = weak.lock();
      if (!s || !s->pickerOpen) return;
      s->pickerOpen = false;
      s->markDirty();
    };
    s.picker = std::make_unique<CustomerPicker>(s.ctx.loop, s.ctx.host, s.ctx.page, onSelect, onClose);
  }

  const Ticket& ticket = activeTicketOf(s.ctx.tickets.state());
  // Looked up on the active ticket, so removing the line or switching to a ticket without it
  // closes the sheet: both the id and the object are reset below.
  const TicketLine* priced = s.pricedLine ? findLine(ticket, *s.pricedLine) : nullptr;
  if (priced == nullptr) {
    s.pricedLine.reset();
    s.priceSheet.reset();
  } else if (!s.priceSheet || s.priceSheet->productId() != priced->productId || s.priceSheet->done()) {
    // A new sheet is also needed when pricedLine has moved to another product or the old sheet is
    // done; it starts from the line as it is now.
    auto onClose = [weak] {
      auto s = weak.lock();
      if (!s) return;
      s->pricedLine.reset();
      s->markDirty();
    };
    s.priceSheet = std::make_unique<LinePriceSheet>(s.ctx.tickets, s.ctx.page, *priced, onClose);
  }

  // Drafts of lines that have gone.
  const OpenTickets& tickets = s.ctx.tickets.state();
  // Searched through the open tickets, not just the active one, so a draft survives a change of
  // tabs and goes when its line or its ticket does.
  std::erase_if(s.qtyDrafts, [&](const QtyDraft& d) {
    auto it = std::find_if(tickets.carts.begin(), tickets.carts.end(), [&](const Ticket& c) { return c.id == d.ticketId; });
    return it == tickets.carts.end() || findLine(*it, d.productId) == nullptr;
  });
}

}  // namespace

SaleScreen::SaleScreen(SaleContext context) : state_(std::make_shared<State>(std::move(context))) {
  State& s = *state_;
  // The callbacks must hold the State weakly: a shared pointer kept by the tickets store would
  // keep the State alive, and with it the subscription that would have ended the callback.
  std::weak_ptr<State> weak = state_;
  s.ticketsSubscription = s.ctx.tickets.subscribe([weak](const OpenTickets&) {
    if (auto s = weak.lock()) s->markDirty();
  });
  s.settingsSubscription = s.ctx.settings.subscribe([weak](const SettingsState&) {
    if (auto s = weak.lock()) s->markDirty();
  });
  s.checkout.onDone([weak] {
    auto s = weak.lock();
    if (!s) return;
    // The next render returns the focus to the scan field, ready for the next sale; the close
    // callback below only redraws.
    s->focusScan = true;
    s->markDirty();
  });
  s.checkout.onClose([weak] {
    if (auto s = weak.lock()) s->markDirty();
  });
  s.ctx.loop.spawn(loadCategories(state_, &s.ctx.host));
  queryGrid(state_);
  s.markDirty();
}

// Letting go of state_ is enough to end the running flows: after their present wait they can no
// longer lock it and return.
SaleScreen::~SaleScreen() = default;

void SaleScreen::render(View& v) {
  const std::shared_ptr<State>& sp = state_;
  State& s = *sp;
  reconcile(sp);
  const T t = useT(s.ctx.settings);
  const std::string currency = s.ctx.settings.state().data.get("currency");

  view::El root = v.el("div", "sale").id("sale");
  if (s.dropdown.isOpen()) {
    // Escape anywhere closes the category drop-down; only while it is open.
    root.on("keydown", "sale:keydown", [sp = std::weak_ptr<State>(sp)](const Event& e) {
      if (auto s = sp.lock()) s->dropdown.keyDown(e);
    });
  }
  root.children([&] {
    renderCatalog(v, sp, t, currency);
    renderCart(v, sp, t, currency);
    renderChooser(v, sp, t, currency);
    if (s.picker) s.picker->render(v, t);
    s.misc.render(v, t, s.miscOpen);
    if (s.priceSheet) {
      // Found anew for this render rather than kept, since a pointer into the ticket's lines need
      // not last from one render to the next.
      const TicketLine* line = findLine(activeTicketOf(s.ctx.tickets.state()), s.priceSheet->productId());
      if (line != nullptr) s.priceSheet->render(v, t, currency, *line);
    }
    if (s.focusScan) {
      // Cleared as it is used, otherwise each later render would pull the focus out of the search
      // field or a quantity.
      s.focusScan = false;
      v.focus({.elementId = "scan"});
    }
    s.checkout.render(v);
  });
}

}  // namespace tolvan::ui::screens
