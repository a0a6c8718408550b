/*
 * Draws the sync tab and runs its background work: reading counts, running a sync and saving the
 * schedule. The constructor puts everything in a shared State; spawned coroutines and event
 * handlers hold it weakly, so they leave the screen alone once it is gone. A click goes through
 * startRun to runFlow, which on success hands over to readCounts, and the buttons stay disabled
 * until that read ends. Schedule changes go to SettingsStore through saveSetting and come back
 * through the settings subscription into followSyncTime.
 */
#include "ui/screens/sync/sync_screen.h"

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "ui/core/db.h"
#include "ui/core/i18n.h"
#include "ui/screens/sale/receipt.h"
#include "ui/screens/sync/sync_counts.h"
#include "ui/sync/schedule.h"

namespace tolvan::ui::screens {

using namespace std::string_view_literals;
using view::Event;
using view::View;

std::string firstSyncTime(const std::string& syncTime) {
  // Taking the front as the earliest relies on parseSyncTimes returning the times in ascending
  // order.
  const std::vector<int> times = parseSyncTimes(syncTime);
  return times.empty() ? std::string() : formatSyncTimes({times.front()});
}

// SyncScreen owns this; flows and handlers lock it just for the moment they touch it, so a long
// run does not keep a closed screen alive.
struct SyncScreen::State {
  explicit State(SyncContext c) : ctx(std::move(c)) {}

  // Holds references. The host and the settings store must outlive the flows as well as the
  // screen, since coroutines use them without locking State.
  SyncContext ctx;

  // All zeros until the first read lands.
  SyncCounts counts;
  // Number of the latest count read started; readCounts compares it with its own to drop an
  // outdated answer.
  std::uint64_t countsGeneration = 0;

  // Set by startRun; cleared by runFlow when the run fails, otherwise by the count read that
  // follows it.
  bool running = false;
  std::optional<SyncResult> result;
  // Shared by failed runs, failed count reads after a run and failed saves. It can stand beside a
  // result, and the next run clears both.
  std::optional<std::string> error;

  // The schedule.
  bool manyTimes = false;
  // What the times field shows, including half-typed text that has not been saved.
  std::string timesText;
  std::string seenSyncTime;  // the stored `sync_time` the times text last followed

  Subscription settingsSubscription;

  const Settings& stored() const { return ctx.settings.state().data; }
  // Any stored value other than "1" means off, a missing one included.
  bool autoSync() const { return stored().get("sync_enabled") == "1"; }
  void markDirty() { ctx.page.markDirty(); }
};

namespace {

using Screen = SyncScreen::State;

// ---- the counts ------------------------------------------------------------------

// A failed read leaves the counts as they were; after a run its message becomes
// the error.
Task<void> readCounts(std::weak_ptr<Screen> weak, Host* host, std::uint64_t generation, bool afterRun) {
  std::optional<SyncCounts> counts;
  std::optional<std::string> failure;
  try {
    DatabaseHandle db = co_await getDb(*host);
    counts = co_await readSyncCounts(db);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // The screen may have closed during the awaits, so State is locked only now and the answer is
  // dropped if it is gone.
  auto s = weak.lock();
  if (!s) co_return;
  // Done whatever the read gave and whatever its generation, or a failed read would leave the
  // buttons disabled.
  if (afterRun) s->running = false;
  // If the opening read (1) is still going when a run starts its own read (2), the answer of 1 is
  // dropped because 1 != 2, and older numbers cannot replace newer ones.
  if (counts && s->countsGeneration == generation) s->counts = *counts;
  if (failure && afterRun) s->error = std::move(failure);
  s->markDirty();
}

void startCountRead(const std::shared_ptr<Screen>& s, bool afterRun) {
  // Raising the generation here, as the read starts, outdates the reads still under way.
  s->ctx.loop.spawn(readCounts(s, &s->ctx.host, ++s->countsGeneration, afterRun));
}

// ---- runs ------------------------------------------------------------------------

Task<void> runFlow(std::weak_ptr<Screen> weak, std::function<Task<SyncRunOutcome>(SyncKind)> run, SyncKind kind) {
  SyncRunOutcome outcome;
  try {
    outcome = co_await run(kind);
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  auto s = weak.lock();
  if (!s) co_return;
  s->result = std::move(outcome.result);
  // An outcome can carry both a result and an error, when the run worked but reading the settings
  // again failed. Both are then shown, and the counts are not read again.
  if (outcome.error || !s->result) {
    s->error = outcome.error.value_or("unknown failure");
    s->running = false;
    s->markDirty();
    co_return;
  }
  s->markDirty();
  // running stays true on purpose here: readCounts clears it, so no new run can start between the
  // run and its counts.
  startCountRead(s, /*afterRun=*/true);
}

void startRun(const std::shared_ptr<Screen>& s, SyncKind kind) {
  // Checked here as well as on the buttons, because a click can arrive before the disabled state
  // has been drawn.
  if (s->running) return;
  // Comes before running is set, so a refusal leaves the buttons usable.
  if (!isStoreConfigured(s->stored())) {
    s->error = useT(s->ctx.settings)("sync.configure_first");
    s->markDirty();
    return;
  }
  s->running = true;
  s->error.reset();
  s->result.reset();
  s->markDirty();
  s->ctx.loop.spawn(runFlow(s, s->ctx.run, kind));
}

void askFullRun(const std::shared_ptr<Screen>& s) {
  if (s->running) return;
  std::weak_ptr<Screen> weak = s;
  s->ctx.page.confirm(useT(s->ctx.settings)("sync.full_confirm"), [weak](bool ok) {
    auto live = weak.lock();
    // The answer may come much later, so startRun checks again for a run in progress and for the
    // store's configuration.
    if (ok && live) startRun(live, SyncKind::full);
  });
}

// ---- the schedule ----------------------------------------------------------------

// The settings copy holds the value as soon as it is saved, so the scheduler
// follows it at once; a save that fails to reach the database says so, since the
// value would be gone at the next start.
void saveSetting(const std::shared_ptr<Screen>& s, const char* key, std::string value) {
  // The lambda captures nothing because its closure is gone when saveSetting returns, while the
  // coroutine may still be waiting. What it needs comes in as parameters, which live in the
  // coroutine.
  auto save = [](std::weak_ptr<Screen> weak, SettingsStore* settings, SettingsPatch patch) -> Task<void> {
    std::optional<std::string> failure;
    try {
      co_await settings->save(std::move(patch));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    auto live = weak.lock();
    if (!failure || !live) co_return;
    live->error = useT(live->ctx.settings)("common.save_failed") + " " + *failure;
    live->markDirty();
  };
  s->ctx.loop.spawn(save(s, &s->ctx.settings, SettingsPatch{{key, std::move(value)}}));
}

// The times text takes the stored value whenever it changes (and when the screen
// opens); a value with a comma turns the switch on, never off.
void followSyncTime(Screen& s, bool opening) {
  const std::string& now = s.stored().get("sync_time");
  // Other settings changes notify too; without this test they would overwrite what the user is
  // typing in the times field.
  if (!opening && now == s.seenSyncTime) return;
  s.seenSyncTime = now;
  s.timesText = now;
  if (now.find(',') != std::string::npos) s.manyTimes = true;
}

void setManyTimes(const std::shared_ptr<Screen>& s, bool on) {
  if (!s->autoSync()) return;
  // Switched before the save: the single time saved below has no comma, so followSyncTime leaves
  // the switch off.
  s->manyTimes = on;
  if (!on) {
    // A list of times collapses to its earliest.
    const std::string& stored = s->stored().get("sync_time");
    const std::string first = firstSyncTime(stored);
    // With "02:00, 14:00" stored, "02:00" is saved. A text without a valid time, or one that is
    // already a single time, is left alone.
    if (!first.empty() && first != stored) saveSetting(s, "sync_time", first);
  }
  s->markDirty();
}

void leaveTimesField(const std::shared_ptr<Screen>& s, const std::string& text) {
  if (!s->autoSync() || !s->manyTimes) return;
  const std::string& stored = s->stored().get("sync_time");
  const std::vector<int> times = parseSyncTimes(text);
  // Text without a valid time is thrown away and the stored value comes back into the field.
  if (times.empty()) {
    s->timesText = stored;
  } else {
    s->timesText = formatSyncTimes(times);
    // Compared after formatting, so a difference in spelling alone does not cause a save.
    if (s->timesText != stored) saveSetting(s, "sync_time", s->timesText);
  }
  s->markDirty();
}

void changeSingleTime(const std::shared_ptr<Screen>& s, const std::string& value) {
  // Clearing the entry does not clear the schedule: an empty value is ignored and the stored time
  // stays.
  if (!s->autoSync() || s->manyTimes || value.empty()) return;
  // The entry gives HH:MM; anything else is no time of day.
  const int minutes = parseClockTime(value);
  // Midnight is 0 and passes; a negative number marks text that is no time.
  if (minutes < 0) return;
  saveSetting(s, "sync_time", formatSyncTimes({minutes}));
  s->markDirty();
}

// ---- rendering -------------------------------------------------------------------

// Handlers hold the screen weakly: an event that lands after the screen went does nothing.
template <class F>
view::Handler withScreen(const std::shared_ptr<Screen>& s, F&& f) {
  // The locked pointer keeps State alive until the handler returns.
  return [weak = std::weak_ptr<Screen>(s), f = std::forward<F>(f)](const Event& e) {
    if (auto live = weak.lock()) f(live, e);
  };
}

std::string lastSyncText(const std::string& watermark, const T& t) {
  if (watermark.empty()) return t("sync.never");
  const std::optional<std::int64_t> millis = parseIsoUtcMillis(watermark);
  // A watermark that cannot be parsed is shown as it is stored.
  return millis ? formatDateTime(*millis) : watermark;
}

// Lives for one render call. Its handlers outlast it, so they must go through withScreen and not
// capture the renderer or its view.
class Renderer {
 public:
  Renderer(View& v, const std::shared_ptr<Screen>& s) : v_(v), s_(s), t_(useT(s->ctx.settings)) {}

  void render() {
    v_.el("div", "panel").id("sync-panel").attr("data-style", "max-width: 560px"sv).children([&] {
      v_.el("h2").text(t_("sync.title"));
      labelled("sync-last", "sync.last", lastSyncText(s_->stored().get("last_sync_at"), t_));
      labelled("sync-pending", "sync.pending", std::to_string(s_->counts.pendingOrders));
      // The pending orders line is drawn even at 0; these extra lines appear only when something
      // waits.
      if (s_->counts.customersWaiting > 0) {
        labelled("sync-customers-pending", "sync.customers_pending", std::to_string(s_->counts.customersWaiting));
      }
      if (s_->counts.categoriesWaiting > 0) {
        labelled("sync-categories-pending", "sync.categories_pending", std::to_string(s_->counts.categoriesWaiting));
      }
      if (s_->counts.failedOrders > 0) {
        v_.el("p", "error").id("sync-failed").text(t_("sync.failed", {{"n", s_->counts.failedOrders}}));
      }
      buttons();
      schedule();
      if (s_->error) v_.el("p", "error").id("sync-error").text(*s_->error);
      if (s_->result) result(*s_->result);
    });
  }

 private:
  // "Label: <b>value</b>"
  void labelled(std::string_view id, std::string_view key, const std::string& value) {
    v_.el("p").id(id).children([&] {
      v_.text(t_(key) + " ");
      v_.el("b").text(value);
    });
  }

  void buttons() {
    const bool running = s_->running;
    v_.el("div", "row", [&] {
      v_.el("button", "btn primary")
          .id("sync-now")
          .attr("type", "button"sv)
          .disabled(running)
          .text(running ? t_("sync.syncing") : t_("sync.sync_now"))
          .on("click", "sync:now", withScreen(s_, [](const std::shared_ptr<Screen>& live, const Event&) {
                startRun(live, SyncKind::normal);
              }));
      v_.el("button", "btn")
          .id("sync-full")
          .attr("type", "button"sv)
          .disabled(running)
          .text(t_("sync.full"))
          .on("click", "sync:full", withScreen(s_, [](const std::shared_ptr<Screen>& live, const Event&) {
                askFullRun(live);
              }));
    });
    v_.el("p", "muted").id("sync-full-hint").attr("data-style", "font-size: 11px"sv).text(t_("sync.full_hint"));
  }

  void checkBox(std::string_view id, std::string_view label, bool checked, bool disabled, view::Handler onChange) {
    v_.el("div", "field", [&] {
      v_.el("label", "check", [&] {
        v_.el("input")
            .id(id)
            .attr("type", "checkbox"sv)
            .checked(checked)
            .disabled(disabled)
            .on("change", std::string(id) + ":change", std::move(onChange));
        v_.text(t_(label));
      });
    });
  }

  void schedule() {
    const bool enabled = s_->autoSync();
    v_.el("div", "sync-schedule").id("sync-schedule").children([&] {
      checkBox("sync-auto", "settings.auto_sync", enabled, false,
               withScreen(s_, [](const std::shared_ptr<Screen>& live, const Event& e) {
                 saveSetting(live, "sync_enabled", e.checked ? "1" : "0");
                 live->markDirty();
               }));
      // Switching automatic runs off disables the controls below but keeps their values.
      checkBox("sync-many", "settings.sync_many_times", s_->manyTimes, !enabled,
               withScreen(s_, [](const std::shared_ptr<Screen>& live, const Event& e) {
                 setManyTimes(live, e.checked);
               }));
      v_.el("div", "field", [&] {
        if (s_->manyTimes) {
          v_.el("label").attr("for", "sync-times"sv).text(t_("settings.sync_times"));
          v_.el("input")
              .id("sync-times")
              .attr("type", "text"sv)
              .attr("placeholder", "02:00, 14:00, 20:00"sv)
              .disabled(!enabled)
              .value(s_->timesText)
              .on("input", "sync-times:input", withScreen(s_, [](const std::shared_ptr<Screen>& live, const Event& e) {
                    // Typing changes just the screen's text; saving waits for focusout, so an
                    // unfinished list never reaches the settings.
                    live->timesText = e.value;
                    live->markDirty();
                  }))
              .on("focusout", "sync-times:leave",
                  withScreen(s_, [](const std::shared_ptr<Screen>& live, const Event& e) {
                    leaveTimesField(live, e.value);
                  }));
          v_.el("div", "muted").attr("data-style", "margin-top: 4px"sv).text(t_("settings.sync_times_hint"));
        } else {
          v_.el("label").attr("for", "sync-time"sv).text(t_("settings.sync_time"));
          v_.el("input")
              .id("sync-time")
              .attr("type", "time"sv)
              .disabled(!enabled)
              .value(firstSyncTime(s_->stored().get("sync_time")))
              .on("change", "sync-time:change", withScreen(s_, [](const std::shared_ptr<Screen>& live, const Event& e) {
                    changeSingleTime(live, e.value);
                  }));
        }
      });
    });
  }

  void result(const SyncResult& r) {
    v_.el("div").id("sync-result").children([&] {
      v_.el("h3").text(t_("sync.result"));
      const std::pair<const char*, std::int64_t> lines[] = {
          {"sync.products", r.products},
          {"sync.variations", r.variations},
          {"sync.categories", r.categories},
          {"sync.customers", r.customers},
          {"sync.orders_pushed", r.ordersPushed},
          {"sync.customers_pushed", r.customersPushed},
          {"sync.categories_pushed", r.categoriesPushed},
      };
      v_.el("ul").id("sync-result-lines").children([&] {
        for (const auto& [key, n] : lines) v_.el("li").text(t_(key) + " " + std::to_string(n));
      });
      // Errors reported inside a result do not make the run a failed one; two of them read as "a;
      // b".
      if (!r.errors.empty()) {
        std::string joined;
        for (const std::string& line : r.errors) joined += (joined.empty() ? "" : "; ") + line;
        v_.el("p", "error").id("sync-result-errors").text(t_("sync.errors") + " " + joined);
      }
    });
  }

  View& v_;
  // A reference to the caller's pointer, valid because the renderer does not outlast
  // SyncScreen::render.
  const std::shared_ptr<Screen>& s_;
  T t_;
};

}  // namespace

SyncScreen::SyncScreen(SyncContext context) : state_(std::make_shared<State>(std::move(context))) {
  // Runs before subscribing, so seenSyncTime is already set when the first notification is
  // compared with it.
  followSyncTime(*state_, /*opening=*/true);
  std::weak_ptr<State> weak = state_;
  state_->settingsSubscription = state_->ctx.settings.subscribe([weak](const SettingsState&) {
    if (auto live = weak.lock()) followSyncTime(*live, /*opening=*/false);
  });
  // With afterRun false, a failure of this first read is not shown and running is not touched.
  startCountRead(state_, /*afterRun=*/false);
}

// Ends the subscription with the screen, even if a handler still holds State at that moment.
SyncScreen::~SyncScreen() { state_->settingsSubscription.reset(); }

void SyncScreen::render(View& v) { Renderer(v, state_).render(); }

}  // namespace tolvan::ui::screens
