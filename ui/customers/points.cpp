/*
 * Computes what points are worth, earn and cost, when they expire, which ledger entries a spending
 * uses up, and how a points discount is split over tax rates. The functions only read their
 * arguments and return values; applying a plan or an expiry to the ledger is left to the caller.
 * Only the expiry date depends on something outside, the process's local time zone.
 */
#include "ui/customers/points.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <map>

#include "ui/core/numbers.h"

namespace tolvan::ui {
namespace {

// Beyond this many days the expiry would pass the year 9999 from any time the
// till can run at; such points are treated as never expiring.
constexpr double kMaxExpiryDays = 3'000'000;

bool isSpendable(const std::string& type) {
  return std::find(SPENDABLE_TYPES.begin(), SPENDABLE_TYPES.end(), type) != SPENDABLE_TYPES.end();
}

}  // namespace

double pointsValue(double points, double redeemRatio) {
  // Written as negated comparisons so that a NaN, for which each comparison is false, also gives
  // 0.
  if (!(redeemRatio > 0) || !(points > 0)) return 0;
  return roundCents(points / redeemRatio);
}

double pointsToCover(double amount, double redeemRatio) {
  if (!(redeemRatio > 0) || !(amount > 0)) return 0;
  // Rounded down so the points are never worth more than the amount: 12.34 at 20 gives 246, while
  // 247 would be worth 12.35.
  return std::floor(amount * redeemRatio);
}

double maxRedeemablePoints(double balance, double redeemRatio, double amount) {
  if (!(redeemRatio > 0) || !(balance > 0) || !(amount > 0)) return 0;
  return std::min(balance, pointsToCover(amount, redeemRatio));
}

double pointsEarned(double amount, double earnRatio) {
  if (!(earnRatio > 0) || !(amount > 0)) return 0;
  return std::floor(amount * earnRatio);
}

std::optional<std::string> pointsExpiryDate(const LoyaltyConfig& config, TimePoint earnedAt) {
  if (!config.expireEnabled || !(config.expireDays > 0)) return std::nullopt;
  const double days = std::floor(config.expireDays);
  // Also keeps `days` small enough for the cast to int below; an infinite value stops here too.
  if (!(days <= kMaxExpiryDays)) return std::nullopt;

  const std::int64_t ms = epochMillis(earnedAt);
  std::int64_t seconds = ms / 1000;
  std::int64_t millis = ms % 1000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder: -1 ms
  // becomes second -1 plus 999 ms.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t start = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&start, &local) == nullptr) return std::nullopt;
  // Whole calendar days at the same wall-clock time; mktime settles month and
  // year ends, and tm_isdst = -1 lets it pick the offset in force on that day.
  local.tm_mday += static_cast<int>(days);
  local.tm_isdst = -1;
  errno = 0;
  const std::time_t moved = std::mktime(&local);
  // -1 is also a valid result, the second before 1970, so only errno tells a failure from it.
  if (moved == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  // Expiries are compared as text, and a year of five digits would sort before the present one.
  if (local.tm_year + 1900 > 9999) return std::nullopt;
  return isoUtc(std::chrono::system_clock::from_time_t(moved) + std::chrono::milliseconds(millis));
}

std::int64_t sumPoints(const std::vector<LedgerEntry>& entries) {
  std::int64_t sum = 0;
  for (const LedgerEntry& e : entries) sum += e.points;
  return sum;
}

std::optional<SpendPlan> planPointsSpend(const std::vector<LedgerEntry>& entries, std::int64_t points) {
  if (points <= 0 || sumPoints(entries) < points) return std::nullopt;

  // These point into `entries`, which stays unchanged during the call.
  std::vector<const LedgerEntry*> spendable;
  for (const LedgerEntry& e : entries) {
    if (e.points_remaining > 0 && isSpendable(e.type)) spendable.push_back(&e);
  }
  std::sort(spendable.begin(), spendable.end(), [](const LedgerEntry* a, const LedgerEntry* b) {
    if (a->created_at != b->created_at) return a->created_at < b->created_at;
    return a->id < b->id;
  });

  SpendPlan plan;
  std::int64_t left = points;
  for (const LedgerEntry* e : spendable) {
    if (left <= 0) break;
    // Spending 70 from remainders of 40 and 50 takes 40, then 30, and leaves 0 and 20.
    const std::int64_t take = std::min(e->points_remaining, left);
    plan.updates.push_back({e->id, e->points_remaining - take});
    left -= take;
  }
  return plan;
}

std::vector<ExpiringPoints> expiredLedgerEntries(const std::vector<LedgerEntry>& entries, std::string_view nowIso) {
  std::vector<ExpiringPoints> due;
  for (const LedgerEntry& e : entries) {
    if (e.points_remaining > 0 && e.expiry_date && std::string_view(*e.expiry_date) < nowIso) {
      // Reports what is left and not what was earned: an entry of 50 with 15 remaining expires 15.
      due.push_back({e.id, e.points_remaining});
    }
  }
  return due;
}

std::vector<AmountLine> spreadPointsDiscount(std::vector<AmountLine> lines, double discount, double fallbackRate) {
  if (!(discount > 0) || lines.empty()) return lines;

  std::map<double, double> groups;  // rate -> amount, rates ascending
  for (const AmountLine& line : lines) groups[lineRate(line, fallbackRate)] += line.lineTotal;

  double base = 0;
  for (const auto& [rate, amount] : groups) base += amount;
  if (!(base > 0)) return lines;

  const double covered = std::min(discount, base);
  double allotted = 0;
  std::size_t index = 0;
  std::vector<AmountLine> discountLines;
  for (const auto& [rate, amount] : groups) {
    const bool last = ++index == groups.size();
    // Never below 0, as std::clamp needs its upper bound to be no less than the lower one.
    const double rest = std::max(0.0, roundCents(covered - allotted));
    double share = last ? rest : roundCents(covered * amount / base);
    // For 0.03 over two equal groups each share rounds up to 0.02; the second is held to the 0.01
    // left. A group with a negative amount gets 0.
    share = std::clamp(share, 0.0, rest);
    allotted = roundCents(allotted + share);
    if (share > 0) discountLines.push_back({-share, rate});
  }
  lines.insert(lines.end(), discountLines.begin(), discountLines.end());
  return lines;
}

}  // namespace tolvan::ui
