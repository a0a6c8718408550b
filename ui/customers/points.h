// The arithmetic of loyalty points: what points are worth, how many a ticket may
// redeem and a sale earns, when earned points expire, which ledger entries a
// spending consumes (oldest first), which entries are due to expire, and how a
// points discount is spread over a ticket's tax rates.
//
// Everything here is pure and never fails: a ratio, an amount or a number of
// points of 0 or less (or not a number) gives 0, no date or no plan.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/core/clock.h"
#include "ui/core/tax.h"

namespace tolvan::ui {

// The loyalty rules as numbers and a switch (made from the settings by
// `loyaltyConfig`, ui/customers/ledger.h).
struct LoyaltyConfig {
  double earnRatio = 0;     // points per unit of money charged
  double redeemRatio = 0;   // points per unit of money taken off a ticket
  bool expireEnabled = false;
  double expireDays = 0;    // only its whole days count

  friend bool operator==(const LoyaltyConfig&, const LoyaltyConfig&) = default;
};

// A `loyalty_ledger` row as the arithmetic reads it.
struct LedgerEntry {
  std::int64_t id = 0;
  std::int64_t points = 0;            // signed: earnings above 0, spendings and expiries below
  std::int64_t points_remaining = 0;  // what a spending or the expiry may still take
  std::string type;                   // "earned", "spent", "expired", "transferred", "adjusted"
  std::string created_at;             // ISO 8601 UTC
  std::optional<std::string> expiry_date;  // ISO 8601 UTC; none: never expires

  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

// The entry types whose remainders a spending may consume.
inline constexpr std::array<std::string_view, 2> SPENDABLE_TYPES = {"earned", "adjusted"};

// One consumed entry of a spending: its new remainder.
struct RemainderUpdate {
  std::int64_t id = 0;
  std::int64_t points_remaining = 0;

  friend bool operator==(const RemainderUpdate&, const RemainderUpdate&) = default;
};

struct SpendPlan {
  std::vector<RemainderUpdate> updates;  // in the order the entries are consumed

  friend bool operator==(const SpendPlan&, const SpendPlan&) = default;
};

// An entry due to expire: its id and the points it still holds.
struct ExpiringPoints {
  std::int64_t id = 0;
  std::int64_t points = 0;

  friend bool operator==(const ExpiringPoints&, const ExpiringPoints&) = default;
};

// The money that `points` take off a ticket: roundCents(points ÷ redeemRatio).
double pointsValue(double points, double redeemRatio);

// The points that `amount` is worth: the whole part of amount × redeemRatio.
double pointsToCover(double amount, double redeemRatio);

// The most points a ticket of `amount` may redeem from `balance`:
// the smaller of the balance and pointsToCover(amount, redeemRatio).
double maxRedeemablePoints(double balance, double redeemRatio, double amount);

// The points a sale of `amount` earns: the whole part of amount × earnRatio.
double pointsEarned(double amount, double earnRatio);

// When points earned at `earnedAt` expire, as ISO 8601 UTC text with
// milliseconds: `expireDays` whole days later on the local calendar, at the same
// local clock time (23 or 25 hours for a day that changes daylight saving time).
// None when expiry is off or `expireDays` is 0 or less (or not finite), and none
// for an expiry so far away that it would fall after the year 9999.
std::optional<std::string> pointsExpiryDate(const LoyaltyConfig& config, TimePoint earnedAt);

// The sum of the entries' `points`.
std::int64_t sumPoints(const std::vector<LedgerEntry>& entries);

// Which remainders a spending of `points` consumes: the spendable entries with
// points left, oldest `created_at` first (equal times by lowest id), each taken
// down as far as needed. None (the spending is refused) when `points` is 0 or
// less or more than sumPoints(entries).
std::optional<SpendPlan> planPointsSpend(const std::vector<LedgerEntry>& entries, std::int64_t points);

// The entries with points left whose `expiry_date` lies before `nowIso` (both
// compared as text), in the order given. An expiry equal to now is not yet due.
std::vector<ExpiringPoints> expiredLedgerEntries(const std::vector<LedgerEntry>& entries, std::string_view nowIso);

// `lines` followed by one negative line per tax rate that carries part of the
// discount, rates ascending. The lines are grouped by rate (a line without a
// rate under `fallbackRate`); the discount, at most the lines' sum, is shared
// in proportion to each group's amount in cents, the highest rate taking the
// remainder. The discount lines never add up to more than the discount: a share
// is held to what is left of it and never goes below 0. `lines` come back
// unchanged when the discount or the lines' sum is 0 or less.
std::vector<AmountLine> spreadPointsDiscount(std::vector<AmountLine> lines, double discount, double fallbackRate);

}  // namespace tolvan::ui
