/*
 * Fills SyncCounts in three awaited steps: one grouped query for the order states, then a
 * single-number query for each of the two other tables.
 */
#include "ui/screens/sync/sync_counts.h"

#include <string>

namespace tolvan::ui::screens {
namespace {

// An n that yields no number counts as 0.
std::int64_t countOf(const Json& row) { return static_cast<std::int64_t>(numberOf(columnOf(row, "n")).value_or(0)); }

Task<std::int64_t> singleCount(const Sql& db, const char* sql) {
  const Json rows = co_await db.select(sql);
  co_return rows.empty() ? 0 : countOf(rows[0]);
}

}  // namespace

Task<SyncCounts> readSyncCounts(const Sql& db) {
  SyncCounts counts;
  const Json groups = co_await db.select(kOrderStatusCountsSql);
  // A status without orders has no group, so its count keeps its initial 0.
  for (const Json& row : groups) {
    const std::string status = textOf(columnOf(row, "sync_status"));
    if (status == "pending") counts.pendingOrders = countOf(row);
    if (status == "error") counts.failedOrders = countOf(row);
  }
  counts.customersWaiting = co_await singleCount(db, kCustomersWaitingSql);
  counts.categoriesWaiting = co_await singleCount(db, kCategoriesWaitingSql);
  co_return counts;
}

}  // namespace tolvan::ui::screens
