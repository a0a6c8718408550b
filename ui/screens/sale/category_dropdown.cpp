/*
 * Draws a chip that names the chosen category and, while open, a panel of entries narrowed by a
 * typed filter. The open flag, the filter text and a pending focus request stay in the object
 * between renders, whereas the chosen category comes in with the render call and a new choice goes
 * out through the callback. Handlers change that state and mark the page dirty; the next render
 * shows the result.
 */
#include "ui/screens/sale/category_dropdown.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "ui/core/numbers.h"

namespace tolvan::ui::screens {

using namespace std::string_view_literals;
using view::Event;

namespace {

// The root locale keeps the result independent of the machine's language: under Turkish rules "I"
// would become a dotless letter and stop matching "i".
icu::UnicodeString lowerCase(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  return s;
}

}  // namespace

std::vector<const CategoryOption*> matchingCategories(const std::vector<CategoryOption>& categories,
                                                      std::string_view filter) {
  // With the filter " BEB " the needle is "beb", which is found in "Bebidas". The returned
  // pointers point into the caller's vector, so they hold only while it is unchanged.
  const icu::UnicodeString needle = lowerCase(jsTrim(filter));
  std::vector<const CategoryOption*> out;
  for (const CategoryOption& c : categories) {
    if (needle.isEmpty() || lowerCase(c.name).indexOf(needle) >= 0) out.push_back(&c);
  }
  return out;
}

void CategoryDropdown::setOpen(bool open) {
  if (open_ == open) return;
  open_ = open;
  // Opening asks for the focus once; closing before the next render withdraws the request, since
  // the field will not be drawn.
  focusFilter_ = open;
  page_.markDirty();
}

void CategoryDropdown::keyDown(const Event& e) {
  if (open_ && e.key == "Escape") setOpen(false);
}

void CategoryDropdown::render(view::View& v, const T& t, const std::vector<CategoryOption>& categories,
                              std::optional<std::int64_t> value, OnChange onChange) {
  const CategoryOption* chosen = nullptr;
  // An id that is not in the list leaves the chip inactive and reading "All".
  if (value) {
    auto it = std::find_if(categories.begin(), categories.end(), [&](const CategoryOption& c) { return c.id == *value; });
    if (it != categories.end()) chosen = &*it;
  }
  auto choose = [this, onChange](std::optional<std::int64_t> id) {
    if (!open_) return;  // an entry of a panel that has closed since
    // The state is settled before the callback runs, so the callback already finds the panel
    // closed.
    open_ = false;
    filter_.clear();
    page_.markDirty();
    if (onChange) onChange(id);
  };

  view::El container = v.el("div", "dropdown").id("category-dropdown");
  if (open_) {
    // Only while open: a press outside closes the panel, keeping the filter.
    container.on("outside", "category:outside", [this](const Event&) { setOpen(false); });
  }
  container.children([&] {
    v.el("button", "chip")
        .cls("active", chosen != nullptr)
        .id("category-chip")
        .attr("type", "button"sv)
        .attr("aria-expanded", open_ ? "true"sv : "false"sv)
        .attr("aria-haspopup", "listbox"sv)
        .text((chosen ? chosen->name : t("sale.all")) + " \u25BE")
        .on("click", "category:toggle", [this](const Event&) { setOpen(!open_); });
    if (!open_) return;
    v.el("div", "dropdown-panel").id("category-panel").children([&] {
      v.el("input", "touch-field")
          .id("category-filter")
          .attr("type", "text"sv)
          .attr("placeholder", t("sale.search_category"))
          .attr("autocomplete", "off"sv)
          .value(filter_)
          .on("input", "category:filter", [this](const Event& e) {
            if (!open_) return;
            filter_ = e.value;
            page_.markDirty();
          });
      const std::vector<const CategoryOption*> shown = matchingCategories(categories, filter_);
      v.el("div", "list").attr("role", "listbox"sv).children([&] {
        v.el("button", "pick")
            .key("category-all")
            .attr("type", "button"sv)
            .text(t("sale.all"))
            .on("click", "category:all", [choose](const Event&) { choose(std::nullopt); });
        for (const CategoryOption* c : shown) {
          // The handler runs after this render has ended, so it takes the id by value and not the
          // pointer.
          const std::int64_t id = c->id;
          v.el("button", "pick")
              .key("category-" + std::to_string(id))
              .attr("type", "button"sv)
              .text(c->name)
              .on("click", "category:" + std::to_string(id), [choose, id](const Event&) { choose(id); });
        }
        if (shown.empty()) v.el("span", "muted").id("category-none").text(t("common.no_results"));
      });
    });
  });
  if (focusFilter_) {
    focusFilter_ = false;
    v.focus({.elementId = "category-filter"});
  }
}

}  // namespace tolvan::ui::screens
