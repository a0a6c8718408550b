// When automatic sync runs are due, and the scheduler that starts them.
//
// `sync_time` holds times of day in local time, comma-separated ("02:00, 14:00";
// empty counts as "02:00"). A run is due when automatic sync is on
// (`sync_enabled` "1"), the page reports being online, one of today's times has
// passed, and the watermark `last_sync_at` is empty or earlier than the latest
// such time. Only today's times count: a time missed yesterday makes no run due
// after midnight.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/core/clock.h"
#include "ui/core/host.h"
#include "ui/core/settings.h"
#include "ui/sync/sync_types.h"

namespace tolvan::ui {

inline constexpr int MINUTES_PER_DAY = 1440;
// How often the scheduler checks whether a run is due.
inline constexpr std::chrono::milliseconds SYNC_CHECK_PERIOD{60000};
// The time used when `sync_time` is empty.
inline constexpr const char* DEFAULT_SYNC_TIME = "02:00";

// Minutes since midnight of "H:M" (hours 0-23, minutes 0-59, each read as a
// number with blanks ignored and an empty part as 0; anything after a second
// ":" ignored), or -1 when the text is no valid time: "7:05" and "07:5" give
// 425, "7:" gives 420, "7", "24:00" and "7:60" give -1.
int parseClockTime(std::string_view text);

// The valid times of a `sync_time` text as minutes, without repeats, ascending.
std::vector<int> parseSyncTimes(std::string_view text);

// Minutes as "HH:MM" joined by ", " (120 and 840 give "02:00, 14:00"); "" for none.
std::string formatSyncTimes(const std::vector<int>& minutes);

// A whole number with at least two digits ("7" gives "07").
std::string pad2(int n);

// The latest of the text's times at or before `now`'s local minute (seconds
// ignored), as that moment on `now`'s local date; none when no time has passed
// today.
std::optional<TimePoint> lastDueSlot(std::string_view syncTime, TimePoint now);

// Whether an automatic run is due at `now`. A watermark that cannot be read as
// a time counts as no watermark (the run then writes a good one).
bool isScheduledSyncDue(const Settings& settings, TimePoint now, bool online);

// Stops the scheduler's periodic checks when `stop` is called or the object
// goes; a run already going is not stopped. It must go before the loop the
// scheduler runs on.
class SyncScheduler {
 public:
  struct State;

  SyncScheduler() = default;
  explicit SyncScheduler(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SyncScheduler(SyncScheduler&&) noexcept = default;
  SyncScheduler& operator=(SyncScheduler&& other) noexcept;
  SyncScheduler(const SyncScheduler&) = delete;
  SyncScheduler& operator=(const SyncScheduler&) = delete;
  ~SyncScheduler() { stop(); }

  // Safe from any thread; later checks do nothing.
  void stop();

  // Kept by a run started by hand from its start until its after-run work (the
  // settings read again) has finished: while any hold lasts, no check starts a
  // run, as while a scheduled run and its after-run work go. A stopped or empty
  // scheduler gives an empty hold. Made and dropped on the scheduler's loop.
  class RunHold {
   public:
    RunHold() = default;
    explicit RunHold(std::shared_ptr<int> runsGoing);
    RunHold(RunHold&&) noexcept = default;
    RunHold& operator=(RunHold&& other) noexcept;
    RunHold(const RunHold&) = delete;
    RunHold& operator=(const RunHold&) = delete;
    ~RunHold() { release(); }

   private:
    void release();
    std::shared_ptr<int> runsGoing_;
  };
  RunHold holdRuns() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the checks on the calling flow's loop: one at once, then one every
// `period`. A check starts `runSync` (with `hooks`) when no run is going and
// isScheduledSyncDue holds for `currentSettings()`, the current time and
// `online()`; after a run that returns, `afterRun` is awaited when given. A
// failure of the run or of `afterRun` is dropped, and the run's result goes
// nowhere. Checks do not wait for the runs they start.
Task<SyncScheduler> startSyncScheduler(Host& host, std::function<Settings()> currentSettings,
                                       std::function<bool()> online, std::function<Task<void>()> afterRun,
                                       SyncHooks hooks, std::chrono::milliseconds period = SYNC_CHECK_PERIOD);

}  // namespace tolvan::ui
