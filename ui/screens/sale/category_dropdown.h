// The category filter of the sale grid: a chip naming the chosen category (or
// "All") that opens a panel with a filter field and the matching categories.
//
// Choosing an entry reports it and closes the panel, emptying the filter. A
// pointer press outside the drop-down, or Escape anywhere, closes the panel and
// keeps the filter for the next opening. The host forwards Escape: it calls
// escape() for a keydown that reaches it while isOpen().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/core/catalogue_types.h"
#include "ui/core/i18n.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"

namespace tolvan::ui::screens {

// The categories whose name contains the filter, in list order: the filter
// without blanks at its ends, both sides lower-cased over all of Unicode (not
// only A to Z). A blank filter matches every category.
std::vector<const CategoryOption*> matchingCategories(const std::vector<CategoryOption>& categories,
                                                      std::string_view filter);

class CategoryDropdown {
 public:
  using OnChange = std::function<void(std::optional<std::int64_t>)>;

  explicit CategoryDropdown(view::PageSession& page) : page_(page) {}

  void render(view::View& v, const T& t, const std::vector<CategoryOption>& categories,
              std::optional<std::int64_t> value, OnChange onChange);

  bool isOpen() const { return open_; }
  // Closes the panel when a keydown of Escape reached the host.
  void keyDown(const view::Event& e);

 private:
  void setOpen(bool open);

  view::PageSession& page_;
  bool open_ = false;
  std::string filter_;
  bool focusFilter_ = false;
};

}  // namespace tolvan::ui::screens
