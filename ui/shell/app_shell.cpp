#include "ui/shell/app_shell.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "ui/core/i18n.h"
#include "ui/core/settings.h"
#include "ui/core/sheet.h"
#include "ui/customers/ledger.h"
#include "ui/sale/fiscal.h"
#include "ui/sale/tickets.h"
#include "ui/screens/categories/categories_screen.h"
#include "ui/screens/customers/customers_screen.h"
#include "ui/screens/products/products_screen.h"
#include "ui/screens/sale/sale_screen.h"
#include "ui/screens/sync/sync_screen.h"
#include "ui/shell/settings_screen.h"
#include "ui/shell/setup_form.h"
#include "ui/shell/updater.h"
#include "ui/sync/schedule.h"
#include "ui/sync/sync_run.h"

namespace tolvan::ui::shell {

using namespace std::string_view_literals;
using view::Event;
using view::View;

namespace {

// The tabs of the top bar, left of the spacer, in order.
constexpr std::string_view kLeftTabs[] = {"sale", "customers", "categories", "products", "sync"};

// Fixed texts, the same in every language.
constexpr const char* kBrand = "Tolvan";
constexpr const char* kLanguageLine = "Language \u00b7 Idioma";
constexpr const char* kLanguageFoot = "You can change this later in Settings \u00b7 Puedes cambiarlo despu\u00e9s en Ajustes";
constexpr const char* kLoadFailedLine =
    "The settings could not be read \u00b7 No se han podido leer los ajustes";
constexpr const char* kRetry = "Try again \u00b7 Reintentar";

// What fills the window.
enum class Mode {
  starting,     // the settings are being read
  loadFailed,   // they could not be read: the message and a retry
  setup,        // the store connection is incomplete
  working,      // the top bar and the current tab's screen
};

// Everything the shell keeps (AppShell::Impl holds it).
struct ShellState {
  explicit ShellState(AppContext c) : context(c), settings(c.host), updater(c.host) {}

  AppContext context;
  SettingsStore settings;
  TicketStore tickets;
  UpdaterStore updater;
  Subscription settingsSubscription;
  Subscription ticketsSubscription;
  Subscription updaterSubscription;

  // The background work started at start and ended by saveBeforeExit. Both hold
  // timers of the loop, so they must go while it runs.
  std::optional<SyncScheduler> scheduler;
  std::optional<TicketPersistence> persistence;

  bool started = false;
  bool loading = false;
  bool ticketsRestored = false;
  std::optional<std::string> loadError;

  std::string tab = "sale";
  bool aboutOpen = false;
  bool updateOpen = false;  // the update sheet

  // The screens shown now: only the one the window shows exists.
  std::unique_ptr<SetupForm> setup;
  std::unique_ptr<SettingsScreen> settingsScreen;
  std::unique_ptr<screens::SaleScreen> saleScreen;  // the "sale" tab
  std::unique_ptr<screens::ProductsScreen> productsScreen;  // the "products" tab
  std::unique_ptr<screens::CustomersScreen> customersScreen;  // the "customers" tab
  std::unique_ptr<screens::CategoriesScreen> categoriesScreen;  // the "categories" tab
  std::unique_ptr<screens::SyncScreen> syncScreen;  // the "sync" tab

  // Flows started by the shell hold this weakly and stop when the shell is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  Mode mode() const {
    const SettingsState& s = settings.state();
    if (!s.loaded) return loadError ? Mode::loadFailed : Mode::starting;
    if (!isStoreConfigured(s.data) || (setup && setup->holdsWindow())) return Mode::setup;
    return Mode::working;
  }

  void mountSaleScreen();
  void mountSyncScreen();
  // What the rest of the till follows when a sync run, scheduled or started by
  // hand, changes it.
  SyncHooks syncHooks();

  // Makes the screens match what the window shows: a screen that is no longer
  // shown is discarded with its unsaved input, one that comes into view is new.
  void mount(Mode m) {
    if (m != Mode::setup) setup.reset();
    if (m != Mode::working || tab != "settings") settingsScreen.reset();
    if (m != Mode::working || tab != "sale") saleScreen.reset();
    if (m != Mode::working || tab != "products") productsScreen.reset();
    if (m != Mode::working || tab != "customers") customersScreen.reset();
    if (m != Mode::working || tab != "categories") categoriesScreen.reset();
    if (m != Mode::working || tab != "sync") syncScreen.reset();
    if (m == Mode::setup && !setup) setup = std::make_unique<SetupForm>(context, settings);
    if (m == Mode::working && tab == "settings" && !settingsScreen) {
      settingsScreen = std::make_unique<SettingsScreen>(context, settings);
    }
    if (m == Mode::working && tab == "sale" && !saleScreen) mountSaleScreen();
    if (m == Mode::working && tab == "products" && !productsScreen) {
      productsScreen = std::make_unique<screens::ProductsScreen>(
          screens::ProductsContext{context.loop, context.host, context.page, settings});
    }
    if (m == Mode::working && tab == "customers" && !customersScreen) {
      customersScreen = std::make_unique<screens::CustomersScreen>(
          screens::CustomersContext{context.loop, context.host, context.page, settings});
    }
    if (m == Mode::working && tab == "categories" && !categoriesScreen) {
      categoriesScreen = std::make_unique<screens::CategoriesScreen>(
          screens::CategoriesContext{context.loop, context.host, context.page, settings});
    }
    if (m == Mode::working && tab == "sync" && !syncScreen) mountSyncScreen();
  }
};

using Shell = ShellState;

// ---- the sale tab ----------------------------------------------------------------

// Writes the open tickets now, for the checkout right after a sale is recorded.
Task<void> flushTickets(Shell* shell, std::weak_ptr<bool> alive) {
  if (alive.expired() || !shell->persistence) co_return;
  co_await shell->persistence->flush();
}

void ShellState::mountSaleScreen() {
  Shell* shell = this;
  std::weak_ptr<bool> weak = alive;
  std::function<Task<void>()> saveTickets = [shell, weak] { return flushTickets(shell, weak); };
  saleScreen = std::make_unique<screens::SaleScreen>(
      screens::SaleContext{context.loop, context.host, context.page, settings, tickets, std::move(saveTickets)});
}

// ---- the sync tab and its runs ----------------------------------------------------

SyncHooks ShellState::syncHooks() {
  // A customer made at this till and sent up gets the store's id: the open
  // tickets that hold it follow.
  SyncHooks hooks;
  hooks.customerRenumbered = [shell = this, alive = std::weak_ptr<bool>(alive)](std::int64_t oldId,
                                                                                std::int64_t newId) {
    if (!alive.expired()) shell->tickets.renumberCustomer(oldId, newId);
  };
  return hooks;
}

// A run started on the sync tab. It shares the scheduler's guard until the
// settings copy has been read again, so that no scheduled run starts on the old
// watermark meanwhile; the reading again happens even when the tab was left.
Task<screens::SyncRunOutcome> runByHand(Shell* shell, std::weak_ptr<bool> alive, screens::SyncKind kind) {
  screens::SyncRunOutcome outcome;
  if (alive.expired()) co_return outcome;
  SyncScheduler::RunHold hold = shell->scheduler ? shell->scheduler->holdRuns() : SyncScheduler::RunHold();
  Host& host = shell->context.host;
  const SyncHooks hooks = shell->syncHooks();
  try {
    // (Two co_awaits in one conditional expression are miscompiled by GCC 12.)
    if (kind == screens::SyncKind::full) {
      outcome.result = co_await runFullSync(host, hooks);
    } else {
      outcome.result = co_await runSync(host, hooks);
    }
  } catch (const std::exception& e) {
    outcome.error = failureText(e);
  } catch (...) {
    outcome.error = "unknown failure";
  }
  if (!outcome.result || alive.expired()) co_return outcome;
  try {
    co_await shell->settings.load();
  } catch (const std::exception& e) {
    outcome.error = failureText(e);
  } catch (...) {
    outcome.error = "unknown failure";
  }
  co_return outcome;
}

void ShellState::mountSyncScreen() {
  Shell* shell = this;
  std::weak_ptr<bool> weak = alive;
  std::function<Task<screens::SyncRunOutcome>(screens::SyncKind)> run = [shell, weak](screens::SyncKind kind) {
    return runByHand(shell, weak, kind);
  };
  syncScreen = std::make_unique<screens::SyncScreen>(
      screens::SyncContext{context.loop, context.host, context.page, settings, std::move(run)});
}

// The fiscal chains are checked at every start; the check logs its own verdict.
// A failure of the check itself is written to the console and goes no further.
Task<void> checkFiscalChains(Host* host) {
  try {
    co_await checkFiscalChainsAtStartup(*host);
  } catch (const std::exception& e) {
    std::cerr << "Fiscal chain check could not run: " << e.what() << "\n";
  }
}

// Reads the settings; after the first good read, restores the open tickets.
Task<void> loadSettingsAndTickets(Shell* shell, std::weak_ptr<bool> alive) {
  std::optional<std::string> error;
  try {
    co_await shell->settings.load();
  } catch (const std::exception& e) {
    error = failureText(e);
  } catch (...) {
    error = "unknown failure";
  }
  if (alive.expired()) co_return;
  shell->loading = false;
  shell->loadError = std::move(error);
  if (!shell->loadError && !shell->ticketsRestored) {
    shell->ticketsRestored = true;
    shell->tickets.hydrate(shell->settings.state().data.get("open_carts"));
  }
  shell->context.page.markDirty();
}

void startLoad(Shell* shell) {
  if (shell->loading) return;
  shell->loading = true;
  shell->loadError.reset();
  shell->context.loop.spawn(loadSettingsAndTickets(shell, shell->alive));
}

// The expiry sweep at start; its failure is dropped.
Task<void> expireAtStart(Host* host) {
  try {
    co_await expirePoints(*host);
  } catch (...) {
  }
}

// The reload after a scheduled run; its failure is dropped. The scheduler waits
// for it: until it is done the settings copy holds the old watermark.
Task<void> reloadSettings(Shell* shell, std::weak_ptr<bool> alive) {
  if (alive.expired()) co_return;
  try {
    co_await shell->settings.load();
  } catch (...) {
  }
}

Task<void> saveLanguage(SettingsStore* settings, std::string code) {
  try {
    SettingsPatch patch = {{"locale", std::move(code)}};
    co_await settings->save(std::move(patch));
  } catch (...) {
    // The settings copy keeps the language for this run; the sheet asks again at
    // the next start.
  }
}

bool languageSheetOpen(const SettingsState& s) { return s.loaded && s.data.get("locale").empty(); }

void renderIconAndTitle(View& v) {
  v.el("img", "sheet-icon")
      .attr("src", "/tolvan.png"sv)
      .attr("alt", ""sv)
      .attr("width", "72"sv)
      .attr("height", "72"sv);
  v.el("p", "sheet-title").text(kBrand);
}

void renderLanguageSheet(View& v, Shell* shell) {
  const bool open = languageSheetOpen(shell->settings.state());
  Sheet{.name = "language", .open = open, .dismissible = false}.render(v, [&] {
    renderIconAndTitle(v);
    v.el("p", "sheet-sub").text(kLanguageLine);
    v.el("div", "sheet-choices", [&] {
      for (const std::string& code : availableLocales()) {
        v.el("button", "btn touch")
            .id("language-" + code)
            .attr("type", "button"sv)
            .text(languageName(code))
            .on("click", "language:" + code, [shell, code](const Event&) {
              if (!languageSheetOpen(shell->settings.state())) return;
              shell->context.loop.spawn(saveLanguage(&shell->settings, code));
            });
      }
    });
    v.el("p", "sheet-foot").text(kLanguageFoot);
  });
}

void renderAboutSheet(View& v, Shell* shell, const T& t) {
  auto close = [shell] {
    if (!shell->aboutOpen) return;
    shell->aboutOpen = false;
    shell->context.page.markDirty();
  };
  Sheet{.name = "about", .open = shell->aboutOpen, .dismissible = true, .onClose = close}.render(v, [&] {
    renderIconAndTitle(v);
    v.el("p", "sheet-sub").id("about-version").text(t("about.version", {{"version", APP_VERSION}}));
    // A check's result shows in the top bar, not here.
    const bool checking = shell->updater.state().checking;
    v.el("div", "sheet-actions", [&] {
      v.el("button", "btn")
          .id("about-check")
          .attr("type", "button"sv)
          .disabled(checking)
          .text(checking ? t("update.checking") : t("update.check"))
          .on("click", "about:check", [shell](const Event&) {
            if (shell->updater.state().checking) return;
            shell->context.loop.spawn(shell->updater.check());
          });
    });
    v.el("div", "sheet-actions", [&] {
      v.el("button", "btn primary")
          .id("about-close")
          .attr("type", "button"sv)
          .text(t("about.close"))
          .on("click", "about:close", [close](const Event&) { close(); });
    });
  });
}

void renderLoadFailed(View& v, Shell* shell) {
  v.el("div", "setup-backdrop", [&] {
    v.el("div", "panel setup-card").id("settings-load-failed").children([&] {
      v.el("h2").text(kBrand);
      v.el("p", "error").text(kLoadFailedLine);
      v.el("p", "muted").id("settings-load-error").text(shell->loadError.value_or(""));
      v.el("div", "row", [&] {
        v.el("button", "btn")
            .id("settings-load-retry")
            .attr("type", "button"sv)
            .disabled(shell->loading)
            .text(kRetry)
            .on("click", "shell:retry-load", [shell](const Event&) {
              if (shell->mode() == Mode::loadFailed) startLoad(shell);
            });
      });
    });
  });
}

void renderTopBar(View& v, Shell* shell, const T& t) {
  auto tabButton = [&](std::string_view id) {
    const std::string tab(id);
    v.el("button", "tab")
        .cls("active", shell->tab == tab)
        .id("tab-" + tab)
        .attr("type", "button"sv)
        .text(t("nav." + tab))
        .on("click", "tab:" + tab, [shell, tab](const Event&) {
          if (shell->mode() != Mode::working || shell->tab == tab) return;
          shell->tab = tab;
          shell->context.page.markDirty();
        });
  };
  v.el("nav", "topbar", [&] {
    v.el("span", "brand").text(kBrand);
    for (std::string_view id : kLeftTabs) tabButton(id);
    v.el("div", "spacer");
    tabButton("settings");
    if (hasPendingUpdate(shell->updater.state())) {
      v.el("button", "tab update-tab")
          .id("tab-update")
          .attr("type", "button"sv)
          .text(t("update.tab", {{"version", shell->updater.state().pending->version}}))
          .on("click", "shell:update", [shell](const Event&) {
            if (shell->mode() != Mode::working || shell->updateOpen) return;
            if (!hasPendingUpdate(shell->updater.state())) return;
            shell->updateOpen = true;
            shell->context.page.markDirty();
          });
    }
    v.el("button", "tab")
        .id("tab-about")
        .attr("type", "button"sv)
        .text(t("nav.about"))
        .on("click", "shell:about", [shell](const Event&) {
          if (shell->mode() != Mode::working || shell->aboutOpen) return;
          shell->aboutOpen = true;
          shell->context.page.markDirty();
        });
  });
  v.el("main", "screen").id("screen-" + shell->tab).children([&] {
    if (shell->tab == "settings" && shell->settingsScreen) shell->settingsScreen->render(v);
    if (shell->tab == "sale" && shell->saleScreen) shell->saleScreen->render(v);
    if (shell->tab == "products" && shell->productsScreen) shell->productsScreen->render(v);
    if (shell->tab == "customers" && shell->customersScreen) shell->customersScreen->render(v);
    if (shell->tab == "categories" && shell->categoriesScreen) shell->categoriesScreen->render(v);
    if (shell->tab == "sync" && shell->syncScreen) shell->syncScreen->render(v);
  });
}

}  // namespace

struct AppShell::Impl : ShellState {
  using ShellState::ShellState;
};

AppShell::AppShell(AppContext context) : impl_(std::make_unique<Impl>(context)) {
  Shell* shell = impl_.get();
  impl_->settingsSubscription = impl_->settings.subscribe([shell](const SettingsState&) {
    shell->context.page.markDirty();
  });
  impl_->ticketsSubscription = impl_->tickets.subscribe([shell](const OpenTickets&) {
    shell->context.page.markDirty();
  });
  impl_->updaterSubscription = impl_->updater.subscribe([shell](const UpdaterState& state) {
    // A check that finds nothing takes the offer, and its sheet, away.
    if (!hasPendingUpdate(state)) shell->updateOpen = false;
    shell->context.page.markDirty();
  });
}

AppShell::~AppShell() {
  Shell& s = *impl_;
  *s.alive = false;
  s.alive.reset();
  // Normally saveBeforeExit has ended these already, while the loop still ran.
  if (s.scheduler) s.scheduler->stop();
  s.scheduler.reset();
  s.persistence.reset();
  s.settingsScreen.reset();
  s.saleScreen.reset();
  s.productsScreen.reset();
  s.customersScreen.reset();
  s.categoriesScreen.reset();
  s.syncScreen.reset();
  s.setup.reset();
}

Task<void> AppShell::start() {
  Shell& s = *impl_;
  if (s.started) co_return;
  s.started = true;
  Host* host = &s.context.host;
  Shell* shell = &s;

  // First of all, the fiscal chains: the check issues the run's first database command.
  s.context.loop.spawn(checkFiscalChains(host));
  // 1. The settings, then the open tickets.
  startLoad(shell);
  // 2. The update check. An install saves the open tickets before the restart.
  std::weak_ptr<bool> weak = s.alive;
  s.updater.setBeforeRestart([shell, weak] { return flushTickets(shell, weak); });
  s.context.loop.spawn(s.updater.check());
  // 3. The points expiry sweep.
  s.context.loop.spawn(expireAtStart(host));
  // 4. The sync scheduler. Its first check comes before the settings are read and
  // sees automatic sync off; the first real chance is the check a period later.
  std::function<Settings()> current = [shell] { return shell->settings.state().data; };
  std::function<bool()> online = [page = &s.context.page] { return page->online(); };
  std::weak_ptr<bool> alive = s.alive;
  std::function<Task<void>()> afterRun = [shell, alive] { return reloadSettings(shell, alive); };
  SyncScheduler scheduler = co_await startSyncScheduler(*host, std::move(current), std::move(online),
                                                        std::move(afterRun), s.syncHooks());
  if (alive.expired()) co_return;
  s.scheduler = std::move(scheduler);
  // 5. Saving the open tickets after each change.
  s.persistence = persistTickets(s.tickets, s.settings, s.context.loop.executor());
  s.context.page.markDirty();
}

void AppShell::render(View& v) {
  Shell& s = *impl_;
  const Mode mode = s.mode();
  s.mount(mode);
  const T t = useT(s.settings);
  switch (mode) {
    case Mode::starting:
      break;
    case Mode::loadFailed:
      renderLoadFailed(v, &s);
      break;
    case Mode::setup:
      s.setup->render(v);
      break;
    case Mode::working:
      renderTopBar(v, &s, t);
      break;
  }
  renderLanguageSheet(v, &s);
  renderAboutSheet(v, &s, t);
  auto closeUpdate = [shell = &s] {
    if (!shell->updateOpen) return;
    shell->updateOpen = false;
    shell->context.page.markDirty();
  };
  UpdateSheet{.open = s.updateOpen && mode == Mode::working, .onClose = closeUpdate}
      .render(v, s.updater, s.context.loop, t);
}

Task<void> AppShell::saveBeforeExit() {
  Shell& s = *impl_;
  // No new scheduled run from here on; a run already going is not stopped.
  if (s.scheduler) s.scheduler->stop();
  s.scheduler.reset();
  if (s.persistence) {
    co_await s.persistence->flush();
    s.persistence->stop();
    s.persistence.reset();
  }
}

}  // namespace tolvan::ui::shell
