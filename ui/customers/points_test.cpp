/*
 * Checks the points arithmetic with tables of inputs and expected results, without a store or a
 * database. The expiry tests build times from ISO text and fix the process's time zone, because
 * the result depends on the local calendar. The ledger tests build entries by hand in an order
 * that differs from the expected one, so that sorting, or the lack of it, shows.
 */
#include "ui/customers/points.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvan::ui {
namespace {

using ::testing::ElementsAre;

// The results are compared exactly, with no tolerance: whole numbers and 7.5 have exact doubles,
// and 2.33 has to be the very double that rounding to cents gives.
TEST(PointsArithmetic, ValueCoverRedeemableAndEarned) {
  struct Case {
    const char* what;
    double got;
    double want;
  } cases[] = {
      {"value 150 @ 20", pointsValue(150, 20), 7.5},
      {"value 7 @ 3 rounds to cents", pointsValue(7, 3), 2.33},
      {"value at ratio 0", pointsValue(150, 0), 0},
      {"value at a negative ratio", pointsValue(150, -20), 0},
      {"value of negative points", pointsValue(-150, 20), 0},
      {"cover 12.34 @ 20 drops the fraction", pointsToCover(12.34, 20), 246},
      {"cover of a negative amount", pointsToCover(-1, 20), 0},
      {"redeemable, the amount limits", maxRedeemablePoints(500, 20, 12.34), 246},
      {"redeemable, the balance limits", maxRedeemablePoints(100, 20, 12.34), 100},
      {"redeemable, no balance", maxRedeemablePoints(0, 20, 12.34), 0},
      {"redeemable, ratio 0", maxRedeemablePoints(500, 0, 12.34), 0},
      {"redeemable, nothing to pay", maxRedeemablePoints(500, 20, 0), 0},
      {"earned 19.99 @ 1", pointsEarned(19.99, 1), 19},
      {"earned 23.90 @ 1", pointsEarned(23.90, 1), 23},
      {"earned 10 @ 1.5", pointsEarned(10, 1.5), 15},
      {"earned on a negative total", pointsEarned(-19.99, 1), 0},
      {"earned at ratio 0", pointsEarned(19.99, 0), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Sets TZ for the life of the object and puts the former zone back after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r is not required to look at TZ by itself, so the new zone is loaded here, and the
    // old one again in the destructor.
    tzset();
  }
  ~ScopedTimeZone() {
    // A variable that was not set before is removed again and not set to an empty text, which is a
    // different state.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Reads text like "2025-03-20T09:00:00.250Z" as UTC. The fraction is taken as a whole number of
// milliseconds, so it needs exactly three digits.
TimePoint at(const char* iso) {
  std::tm tm{};
  int ms = 0;
  std::sscanf(iso, "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
              &ms);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm ignores the local zone, so the same text gives the same moment with or without a
  // ScopedTimeZone in place.
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

TEST(PointsExpiryDate, SameLocalClockTimeWholeCalendarDaysLater) {
  // Has to stand before the first expiry is computed and live through the loop, as the expected
  // times hold only for a zone with these clock changes.
  ScopedTimeZone madrid("Europe/Madrid");
  struct Case {
    const char* earned;
    double days;
    const char* expires;
  } cases[] = {
      // 10:00 in winter (UTC+1) to 10:00 in summer (UTC+2): 30 days less an hour.
      {"2025-03-20T09:00:00.250Z", 30, "2025-04-19T08:00:00.250Z"},
      // 10:00 in summer to 10:00 in winter: 30 days and an hour.
      {"2025-10-10T08:00:00.000Z", 30, "2025-11-09T09:00:00.000Z"},
      // The day of the change itself counts as one day.
      {"2025-03-29T23:30:00.000Z", 1, "2025-03-30T22:30:00.000Z"},
      // Month, leap-day and year ends roll over; only whole days count.
      {"2024-02-28T11:00:00.000Z", 1.9, "2024-02-29T11:00:00.000Z"},
      {"2024-12-31T22:59:59.999Z", 1, "2025-01-01T22:59:59.999Z"},
      {"2025-01-15T11:00:00.000Z", 365, "2026-01-15T11:00:00.000Z"},
  };
  for (const Case& c : cases) {
    // The two ratios, 1 and 20, play no part in the expiry date; only the switch and the days do.
    const LoyaltyConfig config{1, 20, true, c.days};
    EXPECT_EQ(pointsExpiryDate(config, at(c.earned)), c.expires) << c.earned << " + " << c.days;
  }
}

TEST(PointsExpiryDate, NoneWhenOffOrWithoutDays) {
  const TimePoint now = at("2025-03-20T09:00:00.000Z");
  EXPECT_EQ(pointsExpiryDate(LoyaltyConfig{1, 20, false, 30}, now), std::nullopt);
  EXPECT_EQ(pointsExpiryDate(LoyaltyConfig{1, 20, true, 0}, now), std::nullopt);
  EXPECT_EQ(pointsExpiryDate(LoyaltyConfig{1, 20, true, -30}, now), std::nullopt);
  // Far beyond the limit on days, so it gives no date before the number could be cast to an int it
  // doesn't fit.
  EXPECT_EQ(pointsExpiryDate(LoyaltyConfig{1, 20, true, 1e300}, now), std::nullopt);
}

LedgerEntry entry(std::int64_t id, std::int64_t points, std::int64_t remaining, const char* type, const char* created,
                  std::optional<std::string> expiry = std::nullopt) {
  return LedgerEntry{id, points, remaining, type, created, std::move(expiry)};
}

// The points add up to 50 + 100 - 60 = 90, the same as the two remainders of 50 and 40. So 90
// empties both entries and 91 is refused.
TEST(PlanPointsSpend, ConsumesOldestSpendableRemaindersFirst) {
  // The older entry has the higher id: the order is by time, not by id.
  const std::vector<LedgerEntry> ledger = {
      entry(1, 50, 50, "earned", "2025-02-01T10:00:00.000Z"),
      entry(2, 100, 40, "earned", "2025-01-01T10:00:00.000Z"),
      entry(3, -60, 0, "spent", "2025-01-15T10:00:00.000Z"),
  };
  struct Case {
    std::int64_t points;
    std::optional<SpendPlan> plan;
  } cases[] = {
      {70, SpendPlan{{{2, 0}, {1, 20}}}},
      {30, SpendPlan{{{2, 10}}}},
      {90, SpendPlan{{{2, 0}, {1, 0}}}},
      {91, std::nullopt},
      {0, std::nullopt},
      {-5, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(planPointsSpend(ledger, c.points), c.plan) << c.points;
}

TEST(PlanPointsSpend, EqualTimesByLowestIdAndOnlySpendableTypes) {
  const char* same = "2025-01-01T10:00:00.000Z";
  const std::vector<LedgerEntry> ledger = {
      entry(9, 10, 10, "earned", same),
      entry(4, 10, 10, "earned", same),
      // Remainders on entries that are not spendable are never touched.
      entry(1, -5, 5, "expired", "2024-01-01T00:00:00.000Z"),
      entry(2, -5, 5, "spent", "2024-01-01T00:00:00.000Z"),
      entry(3, -5, 5, "transferred", "2024-01-01T00:00:00.000Z"),
      entry(5, 30, 30, "adjusted", "2025-06-01T00:00:00.000Z"),
  };
  // Entries 4 and 9 have the same time, so the lower id goes first although it stands later in the
  // list: 10 from entry 4, then 5 of the 10 in entry 9.
  EXPECT_EQ(planPointsSpend(ledger, 15), (SpendPlan{{{4, 0}, {9, 5}}}));
  // After both earnings are used up, the last 5 come from the newer "adjusted" entry, which goes
  // from 30 to 25.
  EXPECT_EQ(planPointsSpend(ledger, 25), (SpendPlan{{{4, 0}, {9, 0}, {5, 25}}}));
}

TEST(ExpiredLedgerEntries, OnlyRemaindersWhoseDatePassedInGivenOrder) {
  const char* now = "2025-05-01T12:00:00.000Z";
  const std::vector<LedgerEntry> ledger = {
      entry(7, 40, 40, "earned", "x", "2025-05-01T11:59:59.999Z"),
      entry(3, 40, 40, "earned", "x", "2025-05-01T12:00:00.000Z"),  // exactly now: not yet
      entry(5, 40, 0, "earned", "x", "2025-01-01T00:00:00.000Z"),   // nothing left
      entry(6, 40, 40, "earned", "x"),                              // never expires
      entry(2, 50, 15, "adjusted", "x", "2024-01-01T00:00:00.000Z"),
  };
  // ElementsAre also checks the order: 7 comes before 2 as in the list, although 2 has both the
  // lower id and the earlier expiry. The creation times are just "x", as the function doesn't read
  // them.
  EXPECT_THAT(expiredLedgerEntries(ledger, now), ElementsAre(ExpiringPoints{7, 40}, ExpiringPoints{2, 15}));
}

// `added` lists only the discount lines expected after the original ones. With amounts of 5 and 10
// and a discount of 3, the lower rate gets 3 × 5 / 15 = 1 and the highest the remaining 2. With
// three equal groups and a discount of 1, the shares are 0.33, 0.33 and 0.34.
TEST(SpreadPointsDiscount, SharesByRateAndNeverExceedsTheDiscount) {
  using Lines = std::vector<AmountLine>;
  struct Case {
    const char* what;
    Lines lines;
    double discount;
    Lines added;
  } cases[] = {
      {"two rates", {{10, 21.0}, {5, 10.0}}, 3, {{-1, 10.0}, {-2, 21.0}}},
      {"highest rate takes the remainder", {{1, 0.0}, {1, 10.0}, {1, 21.0}}, 1, {{-0.33, 0.0}, {-0.33, 10.0}, {-0.34, 21.0}}},
      {"never more than the lines", {{2, 21.0}}, 5, {{-2, 21.0}}},
      // Plain rounding gives 0.02 + 0.02 = 0.04 here.
      {"round-ups held to the discount", {{1, 4.0}, {1, 10.0}, {0, 21.0}}, 0.03, {{-0.02, 4.0}, {-0.01, 10.0}}},
      {"four rates", {{1, 0.0}, {1, 4.0}, {1, 10.0}, {0.01, 21.0}}, 0.05, {{-0.02, 0.0}, {-0.02, 4.0}, {-0.01, 10.0}}},
      // A group worth less than nothing takes no share and gives none back.
      {"negative group", {{-5, 10.0}, {10, 21.0}}, 1, {{-1, 21.0}}},
      {"no rate: the fallback's group", {{4, std::nullopt}, {4, 7.0}, {2, 21.0}}, 1, {{-0.8, 7.0}, {-0.2, 21.0}}},
      {"no discount", {{10, 21.0}}, 0, {}},
      {"negative discount", {{10, 21.0}}, -1, {}},
      {"lines worth nothing", {{5, 21.0}, {-5, 10.0}}, 1, {}},
      {"no lines", {}, 1, {}},
  };
  for (const Case& c : cases) {
    Lines want = c.lines;
    want.insert(want.end(), c.added.begin(), c.added.end());
    // The fallback rate of 7 matters only to the line without a rate: it joins the line at 7, and
    // together they carry 8 of the 10, so 0.8 of the discount of 1.
    const Lines got = spreadPointsDiscount(c.lines, c.discount, 7);
    EXPECT_EQ(got, want) << c.what;
    double total = 0;
    // Starts at the first added line and subtracts, because discount lines are negative and the
    // total should come out positive.
    for (std::size_t i = c.lines.size(); i < got.size(); ++i) total -= got[i].lineTotal;
    // The small margin allows for binary rounding in the sum, and a negative discount counts as 0.
    EXPECT_LE(total, std::max(c.discount, 0.0) + 1e-9) << c.what;
  }
}

}  // namespace
}  // namespace tolvan::ui
