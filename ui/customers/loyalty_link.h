// The link to the store's loyalty extension: who keeps the points, copying the
// extension's rules and balances into the till, moving the till's balances to
// the extension (or giving them up), saving rule changes where the rules live,
// and a customer's points history from whichever side keeps it.
//
// When the extension answers, the store keeps the points ("store"); when it
// does not, the till keeps them in its ledger ("local"); with loyalty off,
// nobody does ("off"). Every value the extension answers is untrusted: a
// member of the wrong type reads as missing and never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/core/db.h"
#include "ui/core/host.h"
#include "ui/core/settings.h"
#include "ui/core/woo_client.h"

namespace tolvan::ui {

inline constexpr const char* LOYALTY_NAMESPACE = "wc-pirelloyalty/v1";
// Customers per page of the balances read.
inline constexpr int STORE_BALANCES_PAGE_SIZE = 500;
// The setting holding the transfers sent whose outcome is not known yet.
inline constexpr const char* UNCONFIRMED_TRANSFERS_KEY = "loyalty_transfers_unconfirmed";
// The most balance pages read; an extension that never stops listing fails the read here.
inline constexpr int MAX_STORE_BALANCE_PAGES = 10000;

// A customer's positive ledger balance.
struct PointsBalance {
  std::int64_t id = 0;
  std::int64_t points = 0;

  friend bool operator==(const PointsBalance&, const PointsBalance&) = default;
};

// The till's positive balances: of customers known to the store (positive id),
// how many and how many points; and how many customers made at the till
// (negative id) hold points, which stay at the till.
struct TransferSummary {
  std::int64_t customers = 0;
  std::int64_t points = 0;
  std::int64_t skipped = 0;

  friend bool operator==(const TransferSummary&, const TransferSummary&) = default;
};

// Customers whose balances were moved, and customers that failed.
struct TransferResult {
  std::int64_t transferred = 0;
  std::int64_t failed = 0;

  friend bool operator==(const TransferResult&, const TransferResult&) = default;
};

struct PointsHistoryEntry {
  std::int64_t id = 0;
  double points = 0;
  std::string type;
  std::string description;
  std::string created_at;

  friend bool operator==(const PointsHistoryEntry&, const PointsHistoryEntry&) = default;
};

// A customer's points history; `error` is the message of a failed read of the
// extension's log (the entries are then empty).
struct PointsHistory {
  std::vector<PointsHistoryEntry> entries;
  std::optional<std::string> error;

  friend bool operator==(const PointsHistory&, const PointsHistory&) = default;
};

// A store client on the extension's namespace, for the given settings.
WooClient loyaltyClient(Host& host, const Settings& settings);

// The extension's rules as the four rule settings, in the order
// `loyalty_earn_ratio`, `loyalty_redeem_ratio`, `loyalty_expire_enabled`,
// `loyalty_expire_days`: numbers in their shortest form ("1", "0.5", "365"),
// the switch "yes" when `expire_enabled` is "yes", else "no". A member the
// answer lacks (or holds as something that is not a finite number, for the
// ratios and days) is left out, so the till keeps its value for it.
SettingsPatch storeLoyaltySettingsToLocal(const Json& answer);

// Customers whose ledger sum is above 0, by customer id.
Task<std::vector<PointsBalance>> positiveLedgerBalances(const Sql& sql);

Task<TransferSummary> transferSummary(const Sql& sql);

// Moves each store customer's till balance to the extension, never twice:
//  1. the newest entry of the customer's log at the extension is read, and the
//     transfer (customer, points, that entry) is recorded at the till, under
//     the setting UNCONFIRMED_TRANSFERS_KEY;
//  2. POST of the balance with TRANSFER_DESCRIPTION;
//  3. the whole balance spent at the till as "transferred" and the record
//     removed, in one transaction.
// A refusal of the POST removes the record (the extension applied nothing);
// any other failure keeps it. Each attempt first settles the records left by
// earlier ones from the customer's log: an entry after the recorded one, of
// those points and that description, means the extension applied it, and the
// till spends the points (as many as it still holds) without sending them
// again; no such entry means it did not, and the balance is sent anew. A
// record the log cannot settle yet keeps its customer out of this attempt.
// A customer whose transfer fails counts as failed and the next is taken.
// When none failed, the source switches to "store"; otherwise it stays, so a
// new attempt moves only the balances still at the till.
Task<TransferResult> transferPointsToStore(Host& host, Settings settings);

// Gives up the store customers' till balances (each spent as "transferred",
// without asking the store), then switches the source to "store", all in one
// transaction. Returns how many customers it covered. Customers made at the
// till keep their points.
Task<std::int64_t> discardLocalPoints(Host& host);

// `loyalty_source` "store" and `loyalty_transfer_pending` "0".
Task<void> switchLoyaltyToStore(Host& host);

// Replaces every cached balance with the extension's: all pages are read first
// (page 1, 2, … of STORE_BALANCES_PAGE_SIZE until a page lists nobody or the
// page number reaches `total_pages`), then, in one transaction, every balance
// is set to 0 and each listed customer's to its points. A page that lists the
// same customers as the page before it (an extension that ignores `page`)
// fails the read. A failed read changes nothing.
Task<void> pullStoreBalances(Host& host, const WooClient& client);

// Decides who keeps the points, saves it, and returns "off", "local" or "store":
//  1. loyalty off (`loyalty_enabled` not "1"): "off", pending flag "0";
//  2. no store configured: "local", pending flag unchanged;
//  3. the extension's GET "settings" fails, or answers something that is not
//     an object: "local";
//  4. store customers hold points at the till: "local", pending flag "1";
//  5. otherwise: the extension's balances are read, then its rules, "store",
//     pending flag "0" and the balances are written in one transaction.
// Failures of step 3 are absorbed; a failed write or balance read passes on.
Task<std::string> resolveLoyaltySource(Host& host, Settings settings);

// Saves the rule keys present in `rules` (others are ignored) where the rules
// live: in local mode straight into the settings; in store mode as a PUT of
// "settings" (ratios and days read as numbers, null when not a finite number;
// the switch as given), after which the till stores what the extension
// answered. A failed PUT writes nothing.
Task<void> saveLoyaltySettings(Host& host, SettingsPatch rules);

// In store mode, for a store customer (id above 0) with the store configured:
// the extension's log in its order (a failed read gives no entries and the
// message in `error`). Otherwise the newest 50 ledger rows, newest first.
Task<PointsHistory> pointsHistory(Host& host, Settings settings, std::int64_t customerId);

}  // namespace tolvan::ui
