// The fiscal ledger: two append-only, hash-chained tables beside the order tables.
//
// `fiscal_records` holds one row per recorded sale ("alta"); `fiscal_events`
// logs every start of the program ("startup") and every failed integrity check
// ("integrity-alert"). Each row stores the canonical JSON text of its payload,
// the hash of the row before it (`prev_hash`, GENESIS_HASH for the first) and
// its own hash, chainHash(prev_hash, payload). The database refuses any UPDATE
// or DELETE of these rows, so a break in a chain, once there, stays.
//
// The hash is unkeyed: the chains show edits made behind the program's back,
// not a rewrite of a whole chain by someone who can write the file.
#pragma once

#include <cstddef>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ui/core/clock.h"
#include "ui/core/db.h"
#include "ui/core/host.h"

namespace tolvan::ui {

// The prev_hash of the first row of each chain: 64 "0".
inline constexpr const char* GENESIS_HASH = "0000000000000000000000000000000000000000000000000000000000000000";

// The canonical text of a value, the form the chain hashes:
// - null, and a discarded value (an absent member), as null;
// - texts as JSON strings: \" \\ \b \f \n \r \t, other characters below U+0020 and
//   unpaired surrogates as \u and four lower-case hex digits, everything else as itself;
// - numbers as the web platform writes them (1.0 -> 1, -0 -> 0, 1e21 -> 1e+21, 1e-7),
//   not finite -> null; whole numbers are read as doubles first, as the web platform holds them;
// - object members sorted by their names' UTF-16 code units, at every level; every member is
//   written, an absent value as null;
// - no blanks or line breaks outside texts.
std::string canonicalJson(const Json& value);

// SHA-256 of the previous hash's bytes immediately followed by the payload's bytes,
// as 64 lower-case hex digits.
std::string chainHash(const std::string& prevHash, const std::string& payload);

// The hash of the row with the highest seq of `table`, or GENESIS_HASH when it is empty.
// `table` must be "fiscal_records" or "fiscal_events"; any other name throws
// std::invalid_argument before anything reaches the database.
Task<std::string> lastChainHash(const Sql& sql, const std::string& table);

// Appends a row (type, order id, canonical payload) to fiscal_records, chained to the
// last one. Runs on `tx`, the caller's open transaction, so that reading the last hash
// and inserting are one step; it opens none of its own. A failure passes to the caller.
Task<void> appendFiscalRecord(const Sql& tx, const std::string& type, const std::string& orderId,
                              const Json& payload, TimePoint now = std::chrono::system_clock::now());

// Appends an event (type, detail) to fiscal_events, its payload the record {type, detail}.
// Same rule as appendFiscalRecord: runs inside the caller's transaction.
Task<void> appendFiscalEvent(const Sql& tx, const std::string& type, const std::string& detail = "",
                             TimePoint now = std::chrono::system_clock::now());

// One stored row of a chain, as the verification reads it.
struct ChainRow {
  std::string prevHash;
  std::string hash;
  std::string payload;
};

// The 0-based position of the first row (rows in seq order) whose prev_hash is not the
// hash of the row before it (GENESIS_HASH for the first) or whose hash is not
// chainHash(prev_hash, payload) of what is stored; none when every row passes.
// The stored payload is hashed as it is, never parsed again.
std::optional<std::size_t> findChainBreak(const std::vector<ChainRow>& rows);

// Where each chain first breaks; none for a chain that verifies.
struct ChainCheckResult {
  std::optional<std::size_t> records;
  std::optional<std::size_t> events;

  bool intact() const { return !records && !events; }
  friend bool operator==(const ChainCheckResult&, const ChainCheckResult&) = default;
};

// The result as compact JSON with the members "records" then "events" (in this order),
// each a number or null: the detail of an "integrity-alert" event.
std::string chainCheckText(const ChainCheckResult& result);

// Reads every row of fiscal_records, then of fiscal_events, in seq order and finds
// the first break of each.
Task<ChainCheckResult> verifyFiscalChains(const Sql& sql);

// The check made at every start: appends a "startup" event, verifies both chains,
// and when one breaks appends an "integrity-alert" event whose detail is
// chainCheckText of the result and writes the line
// "Fiscal chain integrity check FAILED <that text>" to `console`.
// Each append runs in a transaction of its own. Returns the result.
Task<ChainCheckResult> checkFiscalChainsAtStartup(Host& host, std::ostream& console = std::cerr);

}  // namespace tolvan::ui
