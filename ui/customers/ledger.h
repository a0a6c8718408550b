// The till's own points ledger (`loyalty_ledger`) and each customer's cached
// balance (`customers.loyalty_points`), kept when the loyalty source is "local".
//
// Every earning, spending, expiry and transfer is one ledger row; the ledger
// balance of a customer is the sum of its rows' points (at least 0), and the
// cached balance is rewritten after each change so screens read it with one
// query. Earned entries keep a remainder that spendings lower, oldest first, and
// the expiry sweep sets to 0; for each customer the sum of points equals the sum
// of the spendable remainders.
//
// Operations take the `Sql` to run on as their first argument. The ones that
// write several statements (earnPoints, spendPoints, redeemPoints,
// applyLoyaltyAfterSale) must be handed an open Transaction, so that each is
// all or nothing and its reads and writes cannot interleave with another
// writer's (a transaction begins IMMEDIATE, so writers take turns).
// `expirePoints` opens its own transaction. Database failures pass to the caller
// unchanged; nothing is retried. Values read from the ledger are not trusted: a
// value of the wrong type reads as 0 (or no text) and never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/core/clock.h"
#include "ui/core/db.h"
#include "ui/core/settings.h"
#include "ui/customers/points.h"
#include "ui/sale/sale_types.h"

namespace tolvan::ui {

// The description of an "expired" entry and of a "transferred" one (the latter
// is also sent to the store with the transferred points). Fixed texts, the same
// in every interface language.
inline constexpr const char* EXPIRY_DESCRIPTION = "Puntos caducados";
inline constexpr const char* TRANSFER_DESCRIPTION = "Traspaso desde el TPV";

// The rules from the settings: the ratios and the expiry days read as numbers
// (blanks around them ignored; empty text, a text that is not a number, and an
// infinite value all give 0); expiry on exactly when `loyalty_expire_enabled`
// is "yes".
LoyaltyConfig loyaltyConfig(const Settings& settings);

// Whether points are kept at all: `loyalty_source` is not "off".
bool isLoyaltyActive(const Settings& settings);

// The customer's ledger rows, oldest row first.
Task<std::vector<LedgerEntry>> ledgerEntries(const Sql& sql, std::int64_t customerId);

// The sum of the customer's points; 0 when it has no rows or the sum is below 0.
Task<std::int64_t> ledgerBalance(const Sql& sql, std::int64_t customerId);

// Writes the ledger balance into the customer's `loyalty_points` (writes nothing
// when the customer has no `customers` row).
Task<void> refreshLoyaltyBalance(const Sql& sql, std::int64_t customerId);

// Inserts one ledger row, `created_at` = now.
Task<void> appendLedgerEntry(const Sql& sql, std::int64_t customerId, std::int64_t points,
                             std::int64_t pointsRemaining, std::string type, std::optional<std::string> orderId,
                             std::string description, std::optional<std::string> expiryDate,
                             TimePoint now = std::chrono::system_clock::now());

// The customer's `loyalty_points`; 0 when there is no such customer.
Task<std::int64_t> cachedLoyaltyBalance(const Sql& sql, std::int64_t customerId);

// Run inside a transaction. Appends an entry of `points` with all of them
// remaining and the expiry that `config` gives for now, then refreshes the
// cached balance. Points of 0 or less write nothing.
Task<void> earnPoints(const Sql& tx, std::int64_t customerId, std::int64_t points, std::string type,
                      std::optional<std::string> orderId, std::string description, LoyaltyConfig config,
                      TimePoint now = std::chrono::system_clock::now());

// Run inside a transaction. Lowers the remainders oldest first by `points`,
// appends the entry of −points (type `type`, nothing remaining, no expiry) and
// refreshes the cached balance. True when spent; false, with nothing written,
// when the points are 0 or less or more than the ledger balance.
Task<bool> spendPoints(const Sql& tx, std::int64_t customerId, std::int64_t points, std::string type,
                       std::optional<std::string> orderId, std::string description,
                       TimePoint now = std::chrono::system_clock::now());

// Run inside a transaction. spendPoints with the type "spent".
Task<bool> redeemPoints(const Sql& tx, std::int64_t customerId, std::int64_t points,
                        std::optional<std::string> orderId, std::string description,
                        TimePoint now = std::chrono::system_clock::now());

// The expiry sweep, in one transaction of its own: every entry with points left
// whose expiry lies before now gets remainder 0 and an "expired" entry of
// −(that remainder) with EXPIRY_DESCRIPTION; then each customer touched has its
// cached balance refreshed once. It looks only at dates, whatever the loyalty
// source and whether expiry is on now. Sweeps running at once take turns, and an
// entry is expired only by the sweep that zeroes its remainder, so no points
// are expired twice.
Task<void> expirePoints(Host& host, TimePoint now = std::chrono::system_clock::now());

// The loyalty step of recording a sale; runs inside the transaction that
// records the order (`tx`) and reads the settings through it. Nothing happens
// without a customer (none or 0) or when the loyalty source is not "local".
// Otherwise the sale's points spent are redeemed first (a spending above the
// balance is passed over silently), then the points that the sale's total earns
// are earned, both entries carrying `orderId`.
Task<void> applyLoyaltyAfterSale(const Sql& tx, const SaleInput& sale, const std::string& orderId,
                                 TimePoint now = std::chrono::system_clock::now());

}  // namespace tolvan::ui
