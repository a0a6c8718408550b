// The application shell: the root of every render. It owns the stores, does the
// start-up work in order, and shows what fills the window: the language sheet, the
// setup form or the top bar with its tabs.
#pragma once

#include "ui/core/host.h"
#include "ui/core/ui_loop.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"

namespace tolvan::ui::shell {

// What the shell and its screens share for one run.
struct AppContext {
  UiLoop& loop;
  Host& host;
  view::PageSession& page;
};

class AppShell {
 public:
  explicit AppShell(AppContext context);
  ~AppShell();

  // The start-up work (settings, fiscal check, expiry sweep, scheduler ...).
  Task<void> start();
  void render(view::View& v);
  // Saves what must survive a controlled exit (the open tickets) and ends the
  // background work that holds the loop's timers (the sync scheduler's checks, the
  // ticket saving), so call it while the loop still runs.
  Task<void> saveBeforeExit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan::ui::shell
