/*
 * Checks the time parsing, the formatting and the decision whether a sync is due, all with fixed
 * times passed in, so no test waits or reads the clock. Tests that depend on local time use a
 * fixture that switches the process to one time zone and puts the old one back afterwards. The
 * scheduler's loop and its holds are not exercised here.
 */
#include "ui/sync/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tolvan::ui {
namespace {

// Madrid's rules written out, so the tests need no time zone database: UTC+1,
// UTC+2 from the last Sunday of March to the last Sunday of October.
class ScheduleInLocalTime : public ::testing::Test {
 protected:
  // The old value is copied into a string before setenv, since the pointer from getenv may no
  // longer be valid once the variable changes.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    hadTz_ = old != nullptr;
    // In this POSIX notation the sign is reversed: "CET-1" is one hour ahead of UTC. "M3.5.0" is
    // the last Sunday of March, at 02:00 by default, and "/3" puts the change back at 03:00 on the
    // last Sunday of October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // localtime_r is not required to look at TZ again by itself, so the new zone has to be loaded
    // here, and the old one again in TearDown.
    tzset();
  }
  void TearDown() override {
    // A TZ that was unset is not the same as one set to an empty text, so the flag decides between
    // restoring and removing it.
    if (hadTz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool hadTz_ = false;
};

// A local wall-clock time in the test's zone.
TimePoint local(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // With -1 mktime picks winter or summer time from the date, so 1 July 02:00 is 00:00 UTC and 15
  // January 02:00 is 01:00 UTC. Call this only while the fixture's zone is set.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Each part follows number syntax rather than clock syntax: "0x7" is 7, so "0x7:00" gives 420, and
// ":" has two empty parts and gives 0. "7,5" is no number, and "7.5" is one but not a whole one.
TEST(ParseClockTime, Table) {
  struct Case {
    const char* text;
    int minutes;
  } cases[] = {
      {"7:05", 425},   {"07:5", 425}, {"7:", 420},     {" 7 : 05 ", 425}, {"7:05:99", 425}, {"0:00", 0},
      {"23:59", 1439}, {":", 0},      {"0x7:00", 420}, {"7", -1},         {"", -1},         {"24:00", -1},
      {"7:60", -1},    {"-1:00", -1}, {"7.5:00", -1},  {"7,5:00", -1},    {"a:b", -1},      {"Infinity:0", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parseClockTime(c.text), c.minutes) << c.text;
}

TEST(SyncTimes, ParseDropsInvalidAndRepeatedTimesAndSorts) {
  EXPECT_EQ(parseSyncTimes("14:00, 2:00,,14:00, x"), (std::vector<int>{120, 840}));
  // Of these four only "7:" is a time; "7" lacks the colon, and the other two are out of range.
  EXPECT_EQ(parseSyncTimes("24:00, 7, 7:60, 7:"), (std::vector<int>{420}));
  EXPECT_TRUE(parseSyncTimes("").empty());
  EXPECT_TRUE(parseSyncTimes(" , ,").empty());
}

TEST(SyncTimes, FormatWritesTwoDigitsJoinedByCommaAndBlank) {
  EXPECT_EQ(formatSyncTimes({120, 840}), "02:00, 14:00");
  EXPECT_EQ(formatSyncTimes({0, 1439}), "00:00, 23:59");
  EXPECT_EQ(formatSyncTimes({}), "");
  // "9:5" and "9:05" are both 545 minutes, so the round trip writes one "09:05".
  EXPECT_EQ(formatSyncTimes(parseSyncTimes(" 9:5,14:00,9:05 ")), "09:05, 14:00");
  EXPECT_EQ(pad2(7), "07");
  EXPECT_EQ(pad2(0), "00");
  EXPECT_EQ(pad2(123), "123");
}

TEST_F(ScheduleInLocalTime, LastDueSlotIsTodaysLatestPassedTime) {
  // The 45 seconds of `now` must not show up in the slot, which is on the full minute.
  EXPECT_EQ(lastDueSlot("14:00, 02:00", local(2025, 1, 15, 10, 0, 45)), local(2025, 1, 15, 2, 0));
  EXPECT_EQ(lastDueSlot("14:00, 02:00", local(2025, 1, 15, 14, 0)), local(2025, 1, 15, 14, 0));
  EXPECT_EQ(lastDueSlot("02:00", local(2025, 1, 15, 1, 59, 59)), std::nullopt);
  // Summer time: the slot is 02:00 local, 00:00 UTC.
  EXPECT_EQ(lastDueSlot("02:00", local(2025, 7, 1, 3, 0)), local(2025, 7, 1, 2, 0));
  EXPECT_EQ(isoUtc(*lastDueSlot("02:00", local(2025, 7, 1, 3, 0))), "2025-07-01T00:00:00.000Z");
  EXPECT_EQ(lastDueSlot("x", local(2025, 1, 15, 23, 0)), std::nullopt);
}

// Each row gives the settings, the moment and the expected answer, and `what` names the row when
// it fails. The row of 01:59 to 02:03 fixes that a run counts from its start, so a slot passed
// while it was going is still due.
TEST_F(ScheduleInLocalTime, ScheduledSyncDueTable) {
  struct Case {
    const char* what;
    const char* enabled;
    const char* times;
    std::optional<TimePoint> watermark;  // none: empty
    TimePoint now;
    bool online;
    bool due;
  } cases[] = {
      {"before the slot, no watermark", "1", "02:00", {}, local(2025, 1, 15, 1, 30), true, false},
      {"at the slot's first second", "1", "02:00", {}, local(2025, 1, 15, 2, 0, 0), true, true},
      {"offline", "1", "02:00", {}, local(2025, 1, 15, 3, 0), false, false},
      {"automatic sync off", "0", "02:00", {}, local(2025, 1, 15, 3, 0), true, false},
      {"sync_enabled not exactly 1", "true", "02:00", {}, local(2025, 1, 15, 3, 0), true, false},
      {"empty sync_time is 02:00, before", "1", "", {}, local(2025, 1, 15, 1, 59), true, false},
      {"empty sync_time is 02:00, after", "1", "", {}, local(2025, 1, 15, 2, 1), true, true},
      {"no valid time", "1", "x, 24:00", {}, local(2025, 1, 15, 23, 0), true, false},
      {"watermark before today's slot", "1", "14:00, 02:00", local(2025, 1, 15, 1, 0), local(2025, 1, 15, 10, 0), true,
       true},
      {"watermark after today's slot", "1", "14:00, 02:00", local(2025, 1, 15, 3, 0), local(2025, 1, 15, 10, 0), true,
       false},
      {"watermark exactly at the slot", "1", "02:00", local(2025, 1, 15, 2, 0), local(2025, 1, 15, 4, 0), true, false},
      {"run started 01:59, finished 02:03", "1", "02:00", local(2025, 1, 15, 1, 59), local(2025, 1, 15, 2, 3), true,
       true},
      {"yesterday's missed slot does not count after midnight", "1", "02:00", local(2025, 1, 13, 3, 0),
       local(2025, 1, 15, 0, 30), true, false},
      {"summer time: watermark after the local slot", "1", "02:00", local(2025, 7, 1, 2, 30), local(2025, 7, 1, 3, 0),
       true, false},
      {"summer time: watermark before the local slot", "1", "02:00", local(2025, 7, 1, 1, 30), local(2025, 7, 1, 3, 0),
       true, true},
  };
  for (const Case& c : cases) {
    // Every row starts from the defaults, so no setting carries over from the row before.
    Settings s = DEFAULT_SETTINGS;
    s.set("sync_enabled", c.enabled);
    s.set("sync_time", c.times);
    s.set("last_sync_at", c.watermark ? isoUtc(*c.watermark) : "");
    EXPECT_EQ(isScheduledSyncDue(s, c.now, c.online), c.due) << c.what;
  }
}

// Comparing the texts would give wrong answers here: "01:59:00+01:00" sorts after the slot's 01:00
// UTC, but it is 00:59 UTC and so leaves the slot due.
TEST_F(ScheduleInLocalTime, WatermarkIsComparedAsAnInstant) {
  Settings s = DEFAULT_SETTINGS;
  s.set("sync_enabled", "1");
  s.set("sync_time", "02:00");
  const TimePoint now = local(2025, 1, 15, 9, 0);  // slot: 01:00 UTC
  struct Case {
    const char* watermark;
    bool due;
  } cases[] = {
      {"2025-01-15T00:59:59.999Z", true},
      {"2025-01-15T01:00:00.000Z", false},
      {"2025-01-15T02:00:00+01:00", false},  // 01:00 UTC
      {"2025-01-15T01:59:00+01:00", true},   // 00:59 UTC
      {"2025-01-15T01:00:00Z", false},
      // A watermark that is no time at all counts as none: the run rewrites it.
      {"yesterday", true},
      {"2025-13-01T00:00:00.000Z", true},
  };
  for (const Case& c : cases) {
    s.set("last_sync_at", c.watermark);
    EXPECT_EQ(isScheduledSyncDue(s, now, true), c.due) << c.watermark;
  }
}

}  // namespace
}  // namespace tolvan::ui
