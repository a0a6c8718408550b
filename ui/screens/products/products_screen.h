// The Products tab: pages through the sellable products of the local catalogue
// (simple products and variations, 50 a page), opens one in an editor filled
// from its local row, and saves its prices, stock and (but for a variation) its
// name and short description straight to the store.
//
// Opening needs neither the store nor a connection; saving needs the store
// configured (the settings copy) and the page online. The screen keeps all its
// state itself and lives only while its tab is shown. Page reads carry a
// generation: an answer for an older search, page or reload is dropped, and so
// is every answer that arrives after the screen is gone. While an open or a
// save runs (busy) the buttons that would start another are disabled, and their
// handlers check it again.
#pragma once

#include <memory>

#include "ui/core/host.h"
#include "ui/core/settings.h"
#include "ui/core/ui_loop.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"

namespace tolvan::ui::screens {

struct ProductsContext {
  UiLoop& loop;
  Host& host;
  view::PageSession& page;
  SettingsStore& settings;
};

class ProductsScreen {
 public:
  // Reads the first page at once and follows the page's online flag while it lives.
  explicit ProductsScreen(ProductsContext context);
  ~ProductsScreen();
  ProductsScreen(const ProductsScreen&) = delete;
  ProductsScreen& operator=(const ProductsScreen&) = delete;

  void render(view::View& v);

  struct State;  // shared with the flows the screen starts

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvan::ui::screens
