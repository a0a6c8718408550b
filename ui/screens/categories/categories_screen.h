// The Categories tab: the local categories with their product counts, a search
// on every keystroke, a form that creates a category, an editor in the row, and
// a sheet that confirms a deletion.
//
// A creation goes to the store when, at the moment it runs, the settings read
// afresh have the store configured and the page reports being online; else the
// category is made at the till and goes up with the next sync run. The rows of
// the store can be edited only while online with the store configured (the
// settings copy); the till's own rows always.
//
// The shell makes the screen when the tab is chosen and drops it when another
// is. List reads carry a generation: an answer for an older search or reload is
// dropped, and so is every answer that arrives after the screen is gone. While
// a write runs (busy) the buttons of the form, the editor and the sheet are
// disabled, and their handlers check it again.
#pragma once

#include <memory>

#include "ui/core/host.h"
#include "ui/core/settings.h"
#include "ui/core/ui_loop.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"

namespace tolvan::ui::screens {

struct CategoriesContext {
  UiLoop& loop;
  Host& host;
  view::PageSession& page;
  SettingsStore& settings;  // the settings copy: configuration, language
};

class CategoriesScreen {
 public:
  // Reads the list at once and follows the page's online flag while it lives.
  explicit CategoriesScreen(CategoriesContext context);
  ~CategoriesScreen();
  CategoriesScreen(const CategoriesScreen&) = delete;
  CategoriesScreen& operator=(const CategoriesScreen&) = delete;

  void render(view::View& v);

  struct State;  // shared with the flows the screen starts

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvan::ui::screens
