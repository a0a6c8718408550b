// The Customers tab: on the left the local customers (a search on every
// keystroke, and a form that makes a customer at the till), on the right, for
// the customer chosen, the points card and the order history, whose store
// orders are fetched only when the user asks for them.
//
// The shell makes the screen when the tab is chosen and drops it when another
// is; nothing it holds survives that. Every read it starts belongs to the state
// that started it: a search's rows count only for the text still in the field,
// a history and a points card only for the customer (and settings copy) still
// shown, and a store answer only for the selection that asked for it.
#pragma once

#include <memory>

#include "ui/core/host.h"
#include "ui/core/settings.h"
#include "ui/core/ui_loop.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"

namespace tolvan::ui::screens {

struct CustomersContext {
  UiLoop& loop;
  Host& host;
  view::PageSession& page;
  SettingsStore& settings;  // the `currency` and loyalty settings, kept up to date
};

class CustomersScreen {
 public:
  // Mounts the screen and starts the first search (the empty text).
  explicit CustomersScreen(CustomersContext context);
  ~CustomersScreen();
  CustomersScreen(const CustomersScreen&) = delete;
  CustomersScreen& operator=(const CustomersScreen&) = delete;

  void render(view::View& v);

  struct State;  // shared with the flows the screen starts

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvan::ui::screens
