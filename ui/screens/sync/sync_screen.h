// The sync tab: when the last sync run finished and what waits to be sent, the
// buttons that start a run or a full sync by hand, the result of the run this
// screen started, and the schedule of automatic runs (`sync_enabled` and
// `sync_time`, which the scheduler follows; this screen is their only writer,
// one key per save through SettingsStore).
//
// The counts are read when the screen opens and after each run started here
// that succeeded. A run goes on when the tab is left: its result is then shown
// nowhere, but the shell still reads the settings again after it. The buttons
// are disabled only during a run started here; a run started here while the
// scheduler's goes fails with the busy text, which shows as the error.
//
// The schedule: the several-times switch shows either the times field (a list
// of times, normalised and saved when the field loses the focus) or a single
// time entry (saved on each change to a time). The times text follows the
// stored `sync_time` whenever it changes; a stored value with a comma turns the
// switch on, and nothing but the user turns it off.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/core/host.h"
#include "ui/core/settings.h"
#include "ui/core/ui_loop.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"
#include "ui/sync/sync_types.h"

namespace tolvan::ui::screens {

// What a run started by hand gave.
struct SyncRunOutcome {
  std::optional<SyncResult> result;  // none when the run failed
  // The run's failure, or the failure to read the settings again after a run
  // that succeeded.
  std::optional<std::string> error;
};

enum class SyncKind { normal, full };

struct SyncContext {
  UiLoop& loop;
  Host& host;
  view::PageSession& page;
  SettingsStore& settings;
  // Runs runSync or runFullSync as the shell runs its scheduled ones (the same
  // hooks, and no scheduled run until it ends), then reads the settings copy
  // again when the run succeeded. It outlives the screen, and never throws.
  std::function<Task<SyncRunOutcome>(SyncKind)> run;
};

class SyncScreen {
 public:
  // Mounts the screen and starts reading the counts.
  explicit SyncScreen(SyncContext context);
  ~SyncScreen();
  SyncScreen(const SyncScreen&) = delete;
  SyncScreen& operator=(const SyncScreen&) = delete;

  void render(view::View& v);

  struct State;  // shared with the flows the screen starts

 private:
  std::shared_ptr<State> state_;
};

// The first time of a `sync_time` text: its earliest valid time as HH:MM, or ""
// when it holds none.
std::string firstSyncTime(const std::string& syncTime);

}  // namespace tolvan::ui::screens
