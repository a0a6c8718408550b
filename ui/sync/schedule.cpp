/*
 * Works out from the settings and the clock whether an automatic sync is due, and runs a timer
 * loop that starts one when it is. The configured times become minutes since midnight, the latest
 * one passed today becomes an instant, and that instant is compared with the parsed watermark. The
 * loop and the SyncScheduler handle share one state object, so the handle can go while the loop is
 * still waiting and the loop then ends by itself. A shared counter of runs going, raised and
 * lowered by RunHold objects, keeps a check from starting a second run before the settings show
 * the new watermark.
 */
#include "ui/sync/schedule.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <memory>
#include <ctime>
#include <exception>
#include <utility>

#include "ui/core/numbers.h"
#include "ui/sync/sync_run.h"

namespace tolvan::ui {
namespace {

// A part of a clock time as a whole number in [0, limit); -1 otherwise.
int clockPart(std::string_view text, int limit) {
  // All the range checks come before the cast, since casting NaN, an infinity or a number too
  // large for int would be undefined. The limit itself is out: 24 is no hour and 60 no minute.
  const double n = jsToNumber(text);
  if (!std::isfinite(n) || n != std::floor(n) || n < 0 || n >= limit) return -1;
  return static_cast<int>(n);
}

std::tm localTm(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Reads exactly `count` digits from `at`. On failure `out` is left unwritten, so callers must give
// up before using it. No sign or blank is accepted, and the callers ask for at most four digits,
// which cannot overflow an int.
bool digits(std::string_view s, std::size_t at, std::size_t count, int& out) {
  if (at + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day falls at the end of a year: January and
  // February belong to the year before. For 1970-01-01 that gives y 1969, era 4, yoe 369, doy 306
  // and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates towards zero, so a negative year is shifted first to round down. January of
  // year 0 becomes y -1 and needs era -1, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A UTC time written as "YYYY-MM-DDTHH:MM[:SS[.fraction]]" followed by "Z" or
// an offset "+HH:MM" / "-HH:MM" (the watermark is written with "Z"), or a bare
// date "YYYY-MM-DD" (midnight UTC). None for anything else.
std::optional<TimePoint> parseUtc(std::string_view s) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  // The size test stands before the reads of s[4] and s[7], and the short-circuit keeps those
  // indexes inside the text.
  if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  std::size_t at = 10;
  std::int64_t millis = 0;
  int offsetMinutes = 0;
  if (s.size() > at) {
    if (s[at] != 'T' || !digits(s, at + 1, 2, hour) || s.size() < at + 6 || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, minute)) {
      return std::nullopt;
    }
    at += 6;
    if (at < s.size() && s[at] == ':') {
      if (!digits(s, at + 1, 2, second)) return std::nullopt;
      at += 3;
      if (at < s.size() && s[at] == '.') {
        ++at;
        const std::size_t start = at;
        // Only the first three fraction digits count, and the rest are read but add nothing
        // because the scale has reached 0. ".5" gives 500 ms and ".1239" gives 123 ms.
        int scale = 100;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
          millis += (s[at] - '0') * scale;
          scale /= 10;
          ++at;
        }
        if (at == start) return std::nullopt;
      }
    }
    if (at == s.size()) return std::nullopt;  // a date and time without a zone
    if (s[at] == 'Z') {
      ++at;
    } else if (s[at] == '+' || s[at] == '-') {
      int oh, om;
      if (!digits(s, at + 1, 2, oh) || s.size() < at + 6 || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
          om > 59) {
        return std::nullopt;
      }
      // The offset is how far the written time is ahead of UTC, so it is subtracted below: 02:00
      // with "+01:00" has offset 60 and gives 01:00 UTC.
      offsetMinutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
      at += 6;
    } else {
      return std::nullopt;
    }
    if (at != s.size()) return std::nullopt;
  }
  // February has 29 days here, and the leap year test below turns down the 29th in other years.
  // Hour 24 passes only as exactly 24:00:00, which the sum below turns into midnight of the next
  // day.
  static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] || hour > 24 || minute > 59 || second > 59 ||
      (hour == 24 && (minute || second || millis))) {
    return std::nullopt;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t ms =
      ((days * 24 + hour) * 60 + minute - offsetMinutes) * 60000 + static_cast<std::int64_t>(second) * 1000 + millis;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace

int parseClockTime(std::string_view text) {
  const std::size_t first = text.find(':');
  const std::string_view hoursText = text.substr(0, first);
  std::string_view minutesText;
  if (first != std::string_view::npos) {
    minutesText = text.substr(first + 1);
    const std::size_t second = minutesText.find(':');
    if (second != std::string_view::npos) minutesText = minutesText.substr(0, second);
  }
  // An empty part reads as 0, so "7:" and "7" both get through these two lines with 0 minutes.
  // Only the later test on `first` tells them apart.
  const int hours = clockPart(hoursText, 24);
  const int minutes = clockPart(minutesText, 60);
  if (hours < 0 || minutes < 0) return -1;
  // "7" has no minutes part at all: not a time.
  if (first == std::string_view::npos) return -1;
  return hours * 60 + minutes;
}

std::vector<int> parseSyncTimes(std::string_view text) {
  std::vector<int> times;
  std::size_t start = 0;
  // The bound is `<=` so that an empty piece at the very end is still visited; the last piece sets
  // `start` to size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = jsTrim(text.substr(start, end - start));
    if (!piece.empty()) {
      const int t = parseClockTime(piece);
      // Repeats are found by their value in minutes, not by their text: "2:00" and "02:00" are
      // both 120 and are kept once.
      if (t >= 0 && t < MINUTES_PER_DAY && std::find(times.begin(), times.end(), t) == times.end()) {
        times.push_back(t);
      }
    }
    start = end + 1;
  }
  std::sort(times.begin(), times.end());
  return times;
}

std::string pad2(int n) {
  std::string s = std::to_string(n);
  if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
  return s;
}

std::string formatSyncTimes(const std::vector<int>& minutes) {
  std::string out;
  for (std::size_t i = 0; i < minutes.size(); ++i) {
    if (i) out += ", ";
    out += pad2(minutes[i] / 60) + ":" + pad2(minutes[i] % 60);
  }
  return out;
}

std::optional<TimePoint> lastDueSlot(std::string_view syncTime, TimePoint now) {
  const std::tm local = localTm(now);
  const int current = local.tm_hour * 60 + local.tm_min;
  std::optional<int> slot;
  // The times come in ascending order, so the last one that fits is the latest. At 10:00 (600)
  // with "14:00, 02:00", 120 fits and 840 does not, which leaves 02:00.
  for (int t : parseSyncTimes(syncTime)) {
    if (t <= current) slot = t;
  }
  if (!slot) return std::nullopt;
  std::tm at = local;
  at.tm_hour = *slot / 60;
  at.tm_min = *slot % 60;
  at.tm_sec = 0;
  // The slot may lie on the other side of a clock change from `now`, so the daylight flag copied
  // from `now` could be wrong for it. With -1, mktime works it out for the slot's own time.
  at.tm_isdst = -1;
  const std::time_t secs = std::mktime(&at);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

bool isScheduledSyncDue(const Settings& settings, TimePoint now, bool online) {
  if (settings.get("sync_enabled") != "1" || !online) return false;
  const std::string& configured = settings.get("sync_time");
  const std::optional<TimePoint> slot = lastDueSlot(configured.empty() ? DEFAULT_SYNC_TIME : configured, now);
  if (!slot) return false;
  const std::string& watermark = settings.get("last_sync_at");
  if (watermark.empty()) return true;
  const std::optional<TimePoint> last = parseUtc(watermark);
  // The comparison is strict, so a watermark exactly at the slot means the slot is done. The
  // watermark is the start of a run: one started at 01:59 and finished at 02:03 leaves a 02:00
  // slot due.
  return !last || *last < *slot;
}

// ---- The scheduler ----

struct SyncScheduler::State {
  explicit State(boost::asio::any_io_executor ex) : executor(ex), timer(ex) {}
  boost::asio::any_io_executor executor;
  boost::asio::steady_timer timer;  // touched on the loop only
  std::atomic<bool> stopped{false};
  // The runs going with their after-run work, scheduled or started by hand;
  // touched on the loop only. Until the settings are reloaded after a run they
  // still hold the old watermark, and a check in between would find the slot due
  // again and run twice.
  std::shared_ptr<int> runsGoing = std::make_shared<int>(0);
};

// A hold shares the counter alone, not the scheduler's state, so it can outlast the scheduler and
// still count down. A null counter makes an empty hold.
SyncScheduler::RunHold::RunHold(std::shared_ptr<int> runsGoing) : runsGoing_(std::move(runsGoing)) {
  if (runsGoing_) ++*runsGoing_;
}

SyncScheduler::RunHold& SyncScheduler::RunHold::operator=(RunHold&& other) noexcept {
  if (this != &other) {
    // The count held so far is given back before the other's is taken over. The move leaves
    // `other` null, so its destructor does not count down a second time.
    release();
    runsGoing_ = std::move(other.runsGoing_);
  }
  return *this;
}

void SyncScheduler::RunHold::release() {
  // The pointer is cleared as the count goes down, so a second release does nothing.
  if (runsGoing_) --*std::exchange(runsGoing_, nullptr);
}

SyncScheduler::RunHold SyncScheduler::holdRuns() const {
  if (!state_ || state_->stopped) return RunHold();
  return RunHold(state_->runsGoing);
}

SyncScheduler& SyncScheduler::operator=(SyncScheduler&& other) noexcept {
  if (this != &other) {
    // Dropping the old state pointer would not be enough: the loop holds its own reference to the
    // state and would go on checking.
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void SyncScheduler::stop() {
  if (!state_) return;
  // Moving the pointer out makes a second stop, or the destructor after a stop, do nothing. The
  // flag is set before the cancel so that the loop finds it set when its wait ends, and the
  // lambda's copy keeps the timer alive until the cancel has run.
  std::shared_ptr<State> state = std::move(state_);
  state->stopped = true;
  // The timer belongs to the loop: cancel it there (at once when already on it).
  boost::asio::dispatch(state->executor, [state] { state->timer.cancel(); });
}

namespace {

// What a check needs, carried in the loop's coroutine frame. The host is held by pointer only, so
// it must outlive the loop and the runs started from it.
struct SchedulerSetup {
  Host* host;
  std::function<Settings()> currentSettings;
  std::function<bool()> online;
  std::function<Task<void>()> afterRun;
  SyncHooks hooks;
  std::chrono::milliseconds period;
  // The state's count of runs going (SyncScheduler::State::runsGoing).
  std::shared_ptr<int> runsGoing;
};

// `hold` lasts from the start of the run until its afterRun has finished.
Task<void> scheduledRun(Host& host, SyncHooks hooks, std::function<Task<void>()> afterRun,
                        [[maybe_unused]] SyncScheduler::RunHold hold) {
  try {
    co_await runSync(host, hooks);
  } catch (...) {
    co_return;  // a scheduled run's failure is dropped; the slot stays due
  }
  if (!afterRun) co_return;
  try {
    co_await afterRun();
  } catch (...) {
  }
}

// One check: starts a run, without waiting for it, when one is due.
void check(SchedulerSetup& setup, const boost::asio::any_io_executor& executor) {
  // Two tests are needed: isSyncRunning also sees runs started without a hold, while the counter
  // also covers the after-run work, when the run itself is over.
  if (*setup.runsGoing > 0 || isSyncRunning()) return;
  bool due = false;
  try {
    // A missing callback leads to no run: without `currentSettings` the settings are
    // default-constructed, and without `online` the page counts as offline.
    const Settings settings = setup.currentSettings ? setup.currentSettings() : Settings{};
    const bool online = setup.online && setup.online();
    due = isScheduledSyncDue(settings, std::chrono::system_clock::now(), online);
  } catch (...) {
    return;
  }
  if (!due) return;
  // The hold is made here as an argument, so the counter is already up when this check returns,
  // even if the new coroutine has not begun.
  boost::asio::co_spawn(executor,
                        scheduledRun(*setup.host, setup.hooks, setup.afterRun, SyncScheduler::RunHold(setup.runsGoing)),
                        boost::asio::detached);
}

// The periodic checks after the first one.
Task<void> schedulerLoop(std::shared_ptr<SyncScheduler::State> state, SchedulerSetup setup) {
  while (!state->stopped) {
    // The period starts anew after each check, so the checks are at least a period apart and are
    // not tied to whole minutes.
    state->timer.expires_after(setup.period);
    try {
      co_await state->timer.async_wait(boost::asio::use_awaitable);
    } catch (...) {
      // Cancelled by stop.
    }
    // The flag is tested again after the wait because stop may have come during it; without this a
    // stopped scheduler would make one more check.
    if (state->stopped) co_return;
    check(setup, state->executor);
  }
}

}  // namespace

Task<SyncScheduler> startSyncScheduler(Host& host, std::function<Settings()> currentSettings,
                                       std::function<bool()> online, std::function<Task<void>()> afterRun,
                                       SyncHooks hooks, std::chrono::milliseconds period) {
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<SyncScheduler::State>(executor);
  SchedulerSetup setup{&host, std::move(currentSettings), std::move(online), std::move(afterRun), std::move(hooks),
                       period, state->runsGoing};
  // This must come before the spawn below, which moves `setup` away. A run that is already due at
  // start-up therefore does not wait for the first period.
  check(setup, executor);  // the first check, at once
  boost::asio::co_spawn(executor, schedulerLoop(state, std::move(setup)), boost::asio::detached);
  co_return SyncScheduler(state);
}

}  // namespace tolvan::ui
