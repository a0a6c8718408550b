// What the sync tab counts: what waits to go up to the store.
#pragma once

#include <cstdint>

#include "ui/core/db.h"
#include "ui/core/host.h"

namespace tolvan::ui::screens {

struct SyncCounts {
  std::int64_t pendingOrders = 0;      // `orders` rows with `sync_status` 'pending'
  std::int64_t failedOrders = 0;       // 'error': the next run sends them again
  std::int64_t customersWaiting = 0;   // `customers` rows made at the till (id below 0)
  std::int64_t categoriesWaiting = 0;  // `categories` rows made at the till (id below 0)

  friend bool operator==(const SyncCounts&, const SyncCounts&) = default;
};

// The statements, in the order readSyncCounts runs them (the benchmark runs the
// same text on a raw handle).
inline constexpr const char* kOrderStatusCountsSql =
    "SELECT sync_status, COUNT(*) AS n FROM orders WHERE sync_status IN ('pending', 'error') GROUP BY sync_status";
inline constexpr const char* kCustomersWaitingSql = "SELECT COUNT(*) AS n FROM customers WHERE id < 0";
inline constexpr const char* kCategoriesWaitingSql = "SELECT COUNT(*) AS n FROM categories WHERE id < 0";

// Three queries, one after the other; the first failure passes on.
Task<SyncCounts> readSyncCounts(const Sql& db);

}  // namespace tolvan::ui::screens
