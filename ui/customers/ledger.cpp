/*
 * Reads and writes the rows of `loyalty_ledger` and copies each customer's sum into
 * `customers.loyalty_points`. Rows come in through a reader that tolerates wrong types;
 * planPointsSpend and expiredLedgerEntries decide which entries to lower or expire, and the code
 * here turns their answers into SQL. Earning, spending and the sweep end alike: the ledger row is
 * appended first and the cached balance refreshed after it, because the refresh sums what is
 * already in the table. A sale enters through applyLoyaltyAfterSale, which passes the caller's
 * transaction on to redeemPoints and earnPoints.
 */
#include "ui/customers/ledger.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "ui/core/numbers.h"

namespace tolvan::ui {
namespace {

// Whole numbers beyond ±2^53 are not held exactly by the JSON road anyway.
constexpr double kLargestWhole = 9007199254740992.0;


// A stored whole number; anything that is not a finite number reads as 0.
std::int64_t wholeOf(const Json& value) {
  const double d = numberOf(value).value_or(0);
  if (!std::isfinite(d)) return 0;
  // The clamp must come before the cast, since converting a double outside the range of int64 is
  // undefined behaviour. The cast cuts toward zero: 12.9 reads as 12 and -12.9 as -12.
  return static_cast<std::int64_t>(std::clamp(d, -kLargestWhole, kLargestWhole));
}

// Points worked out in doubles, as whole points; not a number reads as 0.
std::int64_t wholePoints(double points) {
  // Written as a negated comparison because NaN fails `points > 0` too, so it leaves here together
  // with zero and negative values.
  if (!(points > 0)) return 0;
  // An infinite value becomes kLargestWhole before the cast; a fraction is dropped, so 23.9 gives
  // 23.
  return static_cast<std::int64_t>(std::min(points, kLargestWhole));
}

// Anything but a JSON string, null and numbers included, becomes no text: an expiry date stored as
// the number 20200101 reads as no date.
std::optional<std::string> optionalText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

double settingNumber(const Settings& settings, const char* key) {
  const double d = jsToNumber(settings.get(key));
  return std::isfinite(d) ? d : 0;
}

// Both SELECTs that feed this function, in sweepExpired and ledgerEntries, name these six columns;
// a column added here has to be added to both.
LedgerEntry entryOf(const Json& row) {
  LedgerEntry e;
  e.id = wholeOf(columnOf(row, "id"));
  e.points = wholeOf(columnOf(row, "points"));
  e.points_remaining = wholeOf(columnOf(row, "points_remaining"));
  e.type = textOf(columnOf(row, "type"));
  e.created_at = textOf(columnOf(row, "created_at"));
  e.expiry_date = optionalText(columnOf(row, "expiry_date"));
  return e;
}

// No text becomes JSON null, which is stored as SQL NULL, while an empty string stays an empty
// string.
Json optionalJson(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// The sweep's statements, run inside the sweep's own transaction so that its
// reads see what the previous sweep or spending committed.
Task<void> sweepExpired(const Sql& tx, TimePoint now) {
  // The query only narrows the rows to those with points left and a date, for all customers at
  // once; whether the date has passed is decided by expiredLedgerEntries below.
  Json rows = co_await tx.select(
      "SELECT id, customer_id, points, points_remaining, type, created_at, expiry_date FROM loyalty_ledger "
      "WHERE points_remaining > 0 AND expiry_date IS NOT NULL ORDER BY id");
  std::vector<LedgerEntry> entries;
  // entryOf does not read the customer, so this map leads from a due entry's id back to the
  // customer whose balance it lowers.
  std::map<std::int64_t, std::int64_t> customerOfEntry;
  if (rows.is_array()) {
    for (const Json& row : rows) {
      entries.push_back(entryOf(row));
      customerOfEntry[entries.back().id] = wholeOf(columnOf(row, "customer_id"));
    }
  }
  const std::vector<ExpiringPoints> due = expiredLedgerEntries(entries, isoUtc(now));

  std::vector<std::int64_t> touched;
  for (const ExpiringPoints& entry : due) {
    const std::int64_t customerId = customerOfEntry[entry.id];
    // Zero only the remainder that was read, and write its "expired" entry only
    // when this statement is the one that zeroed it.
    Json values = Json::array();
    values.push_back(entry.id);
    // Here `entry.points` is the remainder, not the points first earned: a row of 100 with 40 left
    // must still hold 40 for the UPDATE to match, and the row appended below is -40.
    values.push_back(entry.points);
    ExecuteResult zeroed = co_await tx.execute(
        "UPDATE loyalty_ledger SET points_remaining = 0 WHERE id = ? AND points_remaining = ?", std::move(values));
    if (zeroed.rowsAffected != 1) continue;
    std::string type = "expired";
    std::optional<std::string> noOrder;
    std::string description = EXPIRY_DESCRIPTION;
    std::optional<std::string> noExpiry;
    co_await appendLedgerEntry(tx, customerId, -entry.points, 0, std::move(type), std::move(noOrder),
                               std::move(description), std::move(noExpiry), now);
    if (std::find(touched.begin(), touched.end(), customerId) == touched.end()) touched.push_back(customerId);
  }
  // Refreshing after the loop sums the ledger once per customer, however many of its entries
  // expired: entries of 40 and 7 give two rows but one refresh.
  for (std::int64_t customerId : touched) co_await refreshLoyaltyBalance(tx, customerId);
}

}  // namespace

LoyaltyConfig loyaltyConfig(const Settings& settings) {
  LoyaltyConfig config;
  config.earnRatio = settingNumber(settings, "loyalty_earn_ratio");
  config.redeemRatio = settingNumber(settings, "loyalty_redeem_ratio");
  config.expireEnabled = settings.get("loyalty_expire_enabled") == "yes";
  config.expireDays = settingNumber(settings, "loyalty_expire_days");
  return config;
}

// Wider than the test in applyLoyaltyAfterSale: "store" counts as active here, yet the sale step
// writes rows only for "local".
bool isLoyaltyActive(const Settings& settings) { return settings.get("loyalty_source") != "off"; }

// Id order is the order of insertion, which can differ from the order of `created_at`;
// planPointsSpend chooses which remainder goes first.
Task<std::vector<LedgerEntry>> ledgerEntries(const Sql& sql, std::int64_t customerId) {
  Json values = Json::array();
  values.push_back(customerId);
  Json rows = co_await sql.select(
      "SELECT id, points, points_remaining, type, created_at, expiry_date FROM loyalty_ledger "
      "WHERE customer_id = ? ORDER BY id",
      std::move(values));
  std::vector<LedgerEntry> entries;
  if (rows.is_array()) {
    for (const Json& row : rows) entries.push_back(entryOf(row));
  }
  co_return entries;
}

Task<std::int64_t> ledgerBalance(const Sql& sql, std::int64_t customerId) {
  Json values = Json::array();
  values.push_back(customerId);
  Json rows = co_await sql.select("SELECT SUM(points) AS balance FROM loyalty_ledger WHERE customer_id = ?",
                                  std::move(values));
  // SUM without GROUP BY returns one row even for a customer without entries; its NULL sum becomes
  // 0 through wholeOf.
  const std::int64_t sum = rows.is_array() && !rows.empty() ? wholeOf(columnOf(rows[0], "balance")) : 0;
  co_return std::max<std::int64_t>(sum, 0);
}

// The balance is summed afresh instead of adjusted by a difference, so a cached value that has
// drifted is corrected by the next refresh.
Task<void> refreshLoyaltyBalance(const Sql& sql, std::int64_t customerId) {
  const std::int64_t balance = co_await ledgerBalance(sql, customerId);
  Json values = Json::array();
  values.push_back(balance);
  values.push_back(customerId);
  co_await sql.execute("UPDATE customers SET loyalty_points = ? WHERE id = ?", std::move(values));
}

// Writes the row alone and leaves the cached balance stale until refreshLoyaltyBalance runs. The
// values are pushed in the order of the column list in the INSERT.
Task<void> appendLedgerEntry(const Sql& sql, std::int64_t customerId, std::int64_t points,
                             std::int64_t pointsRemaining, std::string type, std::optional<std::string> orderId,
                             std::string description, std::optional<std::string> expiryDate, TimePoint now) {
  Json values = Json::array();
  values.push_back(customerId);
  values.push_back(points);
  values.push_back(pointsRemaining);
  values.push_back(std::move(type));
  values.push_back(optionalJson(orderId));
  values.push_back(std::move(description));
  values.push_back(isoUtc(now));
  values.push_back(optionalJson(expiryDate));
  co_await sql.execute(
      "INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, order_id, description, created_at, "
      "expiry_date) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      std::move(values));
}

Task<std::int64_t> cachedLoyaltyBalance(const Sql& sql, std::int64_t customerId) {
  Json values = Json::array();
  values.push_back(customerId);
  Json rows = co_await sql.select("SELECT loyalty_points FROM customers WHERE id = ?", std::move(values));
  co_return rows.is_array() && !rows.empty() ? wholeOf(columnOf(rows[0], "loyalty_points")) : 0;
}

Task<void> earnPoints(const Sql& tx, std::int64_t customerId, std::int64_t points, std::string type,
                      std::optional<std::string> orderId, std::string description, LoyaltyConfig config,
                      TimePoint now) {
  if (points <= 0) co_return;
  // The date is fixed when the points are earned and stored in the row, so a later change of the
  // expiry settings does not move it.
  std::optional<std::string> expiry = pointsExpiryDate(config, now);
  co_await appendLedgerEntry(tx, customerId, points, points, std::move(type), std::move(orderId),
                             std::move(description), std::move(expiry), now);
  co_await refreshLoyaltyBalance(tx, customerId);
}

Task<bool> spendPoints(const Sql& tx, std::int64_t customerId, std::int64_t points, std::string type,
                       std::optional<std::string> orderId, std::string description, TimePoint now) {
  if (points <= 0) co_return false;
  const std::vector<LedgerEntry> entries = co_await ledgerEntries(tx, customerId);
  const std::optional<SpendPlan> plan = planPointsSpend(entries, points);
  // The refusal comes before the first write, so false needs no rollback by the caller.
  if (!plan) co_return false;
  for (const RemainderUpdate& update : plan->updates) {
    Json values = Json::array();
    // This is the new remainder, not the amount taken: spending 70 from remainders of 40 and 50
    // writes 0 and 20. The UPDATE does not compare the old remainder, so the read above and this
    // write have to share one transaction.
    values.push_back(update.points_remaining);
    values.push_back(update.id);
    co_await tx.execute("UPDATE loyalty_ledger SET points_remaining = ? WHERE id = ?", std::move(values));
  }
  std::optional<std::string> noExpiry;
  co_await appendLedgerEntry(tx, customerId, -points, 0, std::move(type), std::move(orderId), std::move(description),
                             noExpiry, now);
  co_await refreshLoyaltyBalance(tx, customerId);
  co_return true;
}

Task<bool> redeemPoints(const Sql& tx, std::int64_t customerId, std::int64_t points,
                        std::optional<std::string> orderId, std::string description, TimePoint now) {
  std::string type = "spent";
  co_return co_await spendPoints(tx, customerId, points, std::move(type), std::move(orderId), std::move(description),
                                 now);
}

Task<void> expirePoints(Host& host, TimePoint now) {
  // The lambda is not a coroutine itself; it hands `now` by value to sweepExpired, whose frame
  // keeps its own copy.
  std::function<Task<void>(Transaction&)> body = [now](Transaction& tx) { return sweepExpired(tx, now); };
  co_await inTransaction(host, std::move(body));
}

Task<void> applyLoyaltyAfterSale(const Sql& tx, const SaleInput& sale, const std::string& orderId, TimePoint now) {
  if (!sale.customerId || *sale.customerId == 0) co_return;
  const std::int64_t customerId = *sale.customerId;
  // Reading through `tx` also sees settings written earlier in the same transaction and not yet
  // committed.
  const Settings settings = co_await loadSettingsFrom(tx);
  if (settings.get("loyalty_source") != "local") co_return;
  const LoyaltyConfig config = loyaltyConfig(settings);

  // Redeem before earning, so that a sale never spends the points it earns.
  const std::int64_t spent = wholePoints(sale.pointsSpent);
  if (spent > 0) {
    std::optional<std::string> order = orderId;
    std::string description;
    // The result is dropped on purpose of the flow below: with a balance of 100 and 500 points to
    // spend, no "spent" row is written and the sale still earns.
    co_await redeemPoints(tx, customerId, spent, std::move(order), std::move(description), now);
  }
  // Only whole points are kept: a total of 23.90 at a ratio of 1 ends as 23.
  const std::int64_t earned = wholePoints(pointsEarned(sale.total, config.earnRatio));
  if (earned > 0) {
    std::string type = "earned";
    std::optional<std::string> order = orderId;
    std::string description;
    co_await earnPoints(tx, customerId, earned, std::move(type), std::move(order), std::move(description), config,
                        now);
  }
}

}  // namespace tolvan::ui
