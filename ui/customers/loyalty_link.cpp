/*
 * Decides whether the till or the store's extension holds loyalty points, and carries rules and
 * balances across when that changes. Extension answers and setting rows pass through small readers
 * that turn a wrong type into "none", so the steps above them branch on missing values instead of
 * catching type errors. Functions ending in "In", and the helpers taking tx, write on the Sql they
 * are given, so a caller can join several of them in one transaction. Network reads come before
 * the transaction that uses their results. A transfer is the delicate path: its record in the
 * settings has to be committed before the request goes out, because a later attempt relies on that
 * record to learn from the store's log what happened.
 */
#include "ui/customers/loyalty_link.h"

#include <cmath>
#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "ui/core/json_text.h"
#include "ui/core/numbers.h"
#include "ui/customers/ledger.h"

namespace tolvan::ui {
namespace {

constexpr double kLargestWhole = 9007199254740992.0;  // 2^53

// One shared null that lives as long as the program, so member can hand out a reference even when
// there is nothing to point at.
const Json kNull;

// Looks up a name without throwing: a record that is not an object and a missing name both give
// null. The result refers into the record, so the record must outlive it.
const Json& member(const Json& record, const char* name) {
  if (!record.is_object()) return kNull;
  auto it = record.find(name);
  return it == record.end() ? kNull : *it;
}

// Drops infinities and NaN as well as non-numbers, so callers can compare and cast the result
// without further checks.
std::optional<double> finiteNumber(const Json& value) {
  const std::optional<double> d = numberOf(value);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// A whole number (ids, points); anything else is none.
std::optional<std::int64_t> wholeOf(const Json& value) {
  const std::optional<double> d = finiteNumber(value);
  // The size limit keeps the cast exact, since above it a double can no longer tell neighbouring
  // whole numbers apart. For example 120 passes, 12.5 fails the trunc test, and 1e300 is whole but
  // fails the limit.
  if (!d || *d != std::trunc(*d) || std::fabs(*d) > kLargestWhole) return std::nullopt;
  return static_cast<std::int64_t>(*d);
}

// A rule number from the extension: a JSON number, or a text that reads as one.
std::optional<double> ruleNumber(const Json& value) {
  // Numbers and texts are the two accepted forms; a boolean, null, array or object falls through
  // to none.
  if (value.is_number()) return finiteNumber(value);
  if (value.is_string()) {
    const double d = jsToNumber(value.get<std::string>());
    if (std::isfinite(d)) return d;
  }
  return std::nullopt;
}

// The same upsert as saveSettings, on the given Sql (a transaction's).
Task<void> saveSettingsIn(const Sql& sql, const SettingsPatch& patch) {
  // Entries are written in patch order, so when a key occurs twice the later value stays. A value
  // of nullopt is stored as an empty text, not as NULL.
  for (const auto& [key, value] : patch) {
    Json values = Json::array();
    values.push_back(key);
    values.push_back(value.value_or(std::string()));
    co_await sql.execute(
        "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        std::move(values));
  }
}

// The two settings change together: once the store is the source, no till balance is waiting for a
// decision. It is shared by the plain switch, the discard and the full switch, so they cannot
// drift apart.
SettingsPatch storeSourcePatch() {
  SettingsPatch patch;
  patch.emplace_back("loyalty_source", "store");
  patch.emplace_back("loyalty_transfer_pending", "0");
  return patch;
}

// Every page of the extension's balances, read before anything is written.
Task<std::vector<PointsBalance>> readStoreBalances(const WooClient& client) {
  std::vector<PointsBalance> balances;
  std::vector<std::int64_t> previous;  // the ids the page before listed
  for (int page = 1; page <= MAX_STORE_BALANCE_PAGES; ++page) {
    Query query;
    query.emplace_back("page", static_cast<double>(page));
    query.emplace_back("per_page", static_cast<double>(STORE_BALANCES_PAGE_SIZE));
    Json answer = co_await client.get("customers/points", std::move(query));
    const Json& listed = member(answer, "customers");
    if (!listed.is_array() || listed.empty()) co_return balances;
    std::vector<std::int64_t> ids;
    for (const Json& entry : listed) {
      const std::optional<std::int64_t> id = wholeOf(member(entry, "id"));
      const std::optional<std::int64_t> points = wholeOf(member(entry, "points"));
      // An unreadable id is noted as 0, so the list still has one place per entry and can be
      // compared with the next page's. Such an entry is not added to the balances.
      ids.push_back(id.value_or(0));
      if (id && points) balances.push_back({*id, *points});
    }
    // An extension (or a proxy) that ignores `page` lists the same customers
    // again and again: the read could never finish.
    if (ids == previous) {
      throw std::runtime_error("GET customers/points: page " + std::to_string(page) +
                               " repeats the page before it; the extension does not page its answers");
    }
    previous = std::move(ids);
    const std::optional<double> totalPages = finiteNumber(member(answer, "total_pages"));
    // With total_pages 3 the read ends after page 3 without asking for a fourth. When the member
    // is missing, the loop goes on until a page lists nobody.
    if (totalPages && page >= *totalPages) co_return balances;
  }
  throw std::runtime_error("GET customers/points: no end after " + std::to_string(MAX_STORE_BALANCE_PAGES) +
                           " pages");
}

Task<void> applyStoreBalances(const Sql& tx, const std::vector<PointsBalance>& balances) {
  // Zeroing first is what clears customers the extension does not list. It has to share a
  // transaction with the updates below, or a failure between them would leave balances at 0.
  co_await tx.execute("UPDATE customers SET loyalty_points = 0");
  for (const PointsBalance& b : balances) {
    Json values = Json::array();
    values.push_back(b.points);
    values.push_back(b.id);
    // An id the till does not have matches no row and changes nothing; if an id is listed twice,
    // the later points stay.
    co_await tx.execute("UPDATE customers SET loyalty_points = ? WHERE id = ?", std::move(values));
  }
}

// Spends a customer's whole balance as "transferred"; throws when the ledger
// no longer holds it.
Task<void> spendTransferred(const Sql& tx, std::int64_t customerId, std::int64_t points) {
  std::string type = "transferred";
  std::optional<std::string> noOrder;
  std::string description = TRANSFER_DESCRIPTION;
  const bool spent =
      co_await spendPoints(tx, customerId, points, std::move(type), std::move(noOrder), std::move(description));
  // Throwing, rather than returning false, makes the caller's transaction body fail, so the steps
  // after the spend, such as removing the record, are not reached.
  if (!spent) throw std::runtime_error("the balance changed while it was transferred");
}

// A transfer sent to the extension whose outcome the till does not know yet:
// recorded before it is sent, and removed once the store's answer (or its
// log) settles it. `afterLogId` is the newest entry of the customer's log
// before the transfer was sent.
struct UnconfirmedTransfer {
  std::int64_t customerId = 0;
  std::int64_t points = 0;
  std::int64_t afterLogId = 0;
};

// Reads the list leniently: no row, or a value that is not a JSON array, gives an empty list, and
// an entry lacking one of its three whole numbers is skipped.
Task<std::vector<UnconfirmedTransfer>> unconfirmedTransfers(const Sql& sql) {
  Json values = Json::array();
  values.push_back(UNCONFIRMED_TRANSFERS_KEY);
  Json rows = co_await sql.select("SELECT value FROM settings WHERE key = ?", std::move(values));
  std::vector<UnconfirmedTransfer> list;
  if (!rows.is_array() || rows.empty()) co_return list;
  // The last argument turns exceptions off: broken text yields a discarded value, which is not an
  // array and so ends in the empty list below.
  const Json parsed = Json::parse(textOf(member(rows[0], "value")), nullptr, false);
  if (!parsed.is_array()) co_return list;
  for (const Json& entry : parsed) {
    const auto id = wholeOf(member(entry, "customer_id"));
    const auto points = wholeOf(member(entry, "points"));
    const auto after = wholeOf(member(entry, "after_log_id"));
    if (id && points && after) list.push_back({*id, *points, *after});
  }
  co_return list;
}

// Replaces the whole stored list, so callers read it, change it and write it back on the same Sql.
// An empty list is stored as an empty array; the row itself is not deleted.
Task<void> writeUnconfirmed(const Sql& sql, const std::vector<UnconfirmedTransfer>& list) {
  Json array = Json::array();
  for (const UnconfirmedTransfer& u : list) {
    Json entry = Json::object();
    entry["customer_id"] = u.customerId;
    entry["points"] = u.points;
    entry["after_log_id"] = u.afterLogId;
    array.push_back(std::move(entry));
  }
  SettingsPatch patch;
  patch.emplace_back(UNCONFIRMED_TRANSFERS_KEY, toJsonText(array));
  co_await saveSettingsIn(sql, patch);
}

Task<void> rememberTransfer(const Sql& sql, UnconfirmedTransfer transfer) {
  std::vector<UnconfirmedTransfer> list = co_await unconfirmedTransfers(sql);
  // Keeps at most one record per customer: an older one is replaced. That is why
  // transferPointsToStore skips customers whose earlier record could not be settled, as sending
  // again would lose it.
  std::erase_if(list, [&](const UnconfirmedTransfer& u) { return u.customerId == transfer.customerId; });
  list.push_back(transfer);
  co_await writeUnconfirmed(sql, list);
}

Task<void> forgetTransfer(const Sql& sql, std::int64_t customerId) {
  std::vector<UnconfirmedTransfer> list = co_await unconfirmedTransfers(sql);
  // A customer without a record is no error; the list is then written back as it was.
  std::erase_if(list, [&](const UnconfirmedTransfer& u) { return u.customerId == customerId; });
  co_await writeUnconfirmed(sql, list);
}

// The customer's log at the extension, as given.
Task<Json> storeLog(const WooClient& client, std::int64_t customerId) {
  Json answer = co_await client.get("customers/" + std::to_string(customerId) + "/points/log");
  const Json& entries = member(answer, "entries");
  // Failing here matters to transferApplied: an unreadable log must count as unknown, not as proof
  // that the transfer is absent.
  if (!entries.is_array()) throw std::runtime_error("the extension's points log is not a list");
  co_return entries;
}

// Whether the log holds the transfer: an entry newer than the one noted before
// it was sent, of its points, with the transfer's description.
Task<bool> transferApplied(const WooClient& client, const UnconfirmedTransfer& u) {
  const Json entries = co_await storeLog(client, u.customerId);
  for (const Json& e : entries) {
    const auto id = wholeOf(member(e, "id"));
    // With afterLogId 40 and 120 points, entry 41 of 120 points with the transfer's description is
    // a match, while entry 40 is too old. An unreadable points value reads as none, which equals
    // no number.
    if (id && *id > u.afterLogId && wholeOf(member(e, "points")) == u.points &&
        textOf(member(e, "description")) == TRANSFER_DESCRIPTION) {
      co_return true;
    }
  }
  co_return false;
}

// One customer's balance to the extension: noted at the till, sent, then spent
// at the till. A refusal (nothing applied) drops the note; any other failure
// keeps it for the next attempt to settle. Throws for any failure.
Task<void> transferOne(const WooClient& client, const DatabaseHandle& db, const PointsBalance& b) {
  const Json entries = co_await storeLog(client, b.id);
  // Finds the highest id whatever order the log is in. An empty log leaves 0, so a first entry
  // with a positive id will count as newer.
  std::int64_t newest = 0;
  for (const Json& e : entries) newest = std::max(newest, wholeOf(member(e, "id")).value_or(0));
  const UnconfirmedTransfer transfer{b.id, b.points, newest};
  std::function<Task<void>(Transaction&)> note = [transfer](Transaction& tx) -> Task<void> {
    co_await rememberTransfer(tx, transfer);
  };
  // Must be committed before the POST. If the till stops between sending and spending, this record
  // is the only sign that the store may already hold the points.
  co_await db.transaction(std::move(note));

  Json body = Json::object();
  body["amount"] = b.points;
  body["description"] = TRANSFER_DESCRIPTION;
  // C++ does not allow co_await inside a catch handler, so the exception is kept here and dealt
  // with after the block.
  std::exception_ptr failure;
  try {
    co_await client.post("customers/" + std::to_string(b.id) + "/points", std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Only a refusal proves that nothing was applied. After a timeout, for instance, the store may
    // have booked the points, so the record stays for the log to settle.
    if (isStoreRefusal(failure)) {
      const std::int64_t id = b.id;
      std::function<Task<void>(Transaction&)> drop = [id](Transaction& tx) -> Task<void> {
        co_await forgetTransfer(tx, id);
      };
      co_await db.transaction(std::move(drop));
    }
    std::rethrow_exception(failure);
  }
  // Spending and forgetting belong in one transaction. A spend without the removal would let the
  // next attempt spend again for the same log entry; a removal without the spend would let the
  // balance be sent twice. If the spend throws, the record remains and the next attempt settles it
  // from the log.
  std::function<Task<void>(Transaction&)> spend = [transfer](Transaction& tx) -> Task<void> {
    co_await spendTransferred(tx, transfer.customerId, transfer.points);
    co_await forgetTransfer(tx, transfer.customerId);
  };
  co_await db.transaction(std::move(spend));
}

// Runs wholly on the caller's transaction, so a spend that throws also keeps the source from being
// switched. The result counts customers, not points.
Task<std::int64_t> discardIn(const Sql& tx) {
  std::vector<PointsBalance> balances = co_await positiveLedgerBalances(tx);
  std::int64_t covered = 0;
  for (const PointsBalance& b : balances) {
    if (b.id <= 0) continue;
    co_await spendTransferred(tx, b.id, b.points);
    ++covered;
  }
  SettingsPatch patch = storeSourcePatch();
  co_await saveSettingsIn(tx, patch);
  co_return covered;
}

Task<void> switchToStoreIn(const Sql& tx, const SettingsPatch& rules, const std::vector<PointsBalance>& balances) {
  // The rules are copied and the source settings added behind them, so the rules, the source and
  // the balances are written on the same transaction.
  SettingsPatch patch = rules;
  for (auto& entry : storeSourcePatch()) patch.push_back(std::move(entry));
  co_await saveSettingsIn(tx, patch);
  co_await applyStoreBalances(tx, balances);
}

// The filter for saveLoyaltySettings: it keeps other keys, such as loyalty_source, from being
// changed through a rules form.
bool isRuleKey(const std::string& key) {
  return key == "loyalty_earn_ratio" || key == "loyalty_redeem_ratio" || key == "loyalty_expire_enabled" ||
         key == "loyalty_expire_days";
}

// A typed rule number for the extension: the text read as a number, null when
// it is not a finite one.
Json typedRuleNumber(const std::optional<std::string>& text) {
  const double d = jsToNumber(text.value_or(std::string()));
  return std::isfinite(d) ? Json(d) : Json();
}

}  // namespace

WooClient loyaltyClient(Host& host, const Settings& settings) { return WooClient(host, settings, LOYALTY_NAMESPACE); }

SettingsPatch storeLoyaltySettingsToLocal(const Json& answer) {
  SettingsPatch patch;
  // Converting to a number and back normalizes the text: "0.50" from the extension is stored as
  // "0.5".
  if (auto v = ruleNumber(member(answer, "earn_ratio"))) patch.emplace_back("loyalty_earn_ratio", jsNumberToString(*v));
  if (auto v = ruleNumber(member(answer, "redeem_ratio"))) {
    patch.emplace_back("loyalty_redeem_ratio", jsNumberToString(*v));
  }
  const Json& expire = member(answer, "expire_enabled");
  // Missing and null leave the till's switch alone, whereas a present value other than the text
  // "yes" writes "no".
  if (!expire.is_null()) {
    patch.emplace_back("loyalty_expire_enabled",
                       expire.is_string() && expire.get<std::string>() == "yes" ? "yes" : "no");
  }
  if (auto v = ruleNumber(member(answer, "expire_days"))) {
    patch.emplace_back("loyalty_expire_days", jsNumberToString(*v));
  }
  return patch;
}

// Balances are summed from the ledger rows, not taken from the cached loyalty_points column: rows
// of 100 and -30 give 70. Negative ids are included, so callers have to sort out the customers
// made at the till.
Task<std::vector<PointsBalance>> positiveLedgerBalances(const Sql& sql) {
  Json rows = co_await sql.select(
      "SELECT customer_id AS id, SUM(points) AS points FROM loyalty_ledger GROUP BY customer_id "
      "HAVING SUM(points) > 0 ORDER BY customer_id");
  std::vector<PointsBalance> balances;
  if (rows.is_array()) {
    for (const Json& row : rows) {
      const std::optional<std::int64_t> id = wholeOf(member(row, "id"));
      const std::optional<std::int64_t> points = wholeOf(member(row, "points"));
      if (id && points && *points > 0) balances.push_back({*id, *points});
    }
  }
  co_return balances;
}

Task<TransferSummary> transferSummary(const Sql& sql) {
  std::vector<PointsBalance> balances = co_await positiveLedgerBalances(sql);
  TransferSummary summary;
  for (const PointsBalance& b : balances) {
    // An id of 0 falls in neither branch and is not counted.
    if (b.id > 0) {
      ++summary.customers;
      summary.points += b.points;
    } else if (b.id < 0) {
      ++summary.skipped;
    }
  }
  co_return summary;
}

Task<TransferResult> transferPointsToStore(Host& host, Settings settings) {
  DatabaseHandle db = co_await getDb(host);
  const WooClient client = loyaltyClient(host, settings);
  // Both steps below add to these sets, and a customer can land in both. Sets also count a
  // customer once who had an old transfer settled and a new one sent.
  std::set<std::int64_t> transferred;
  std::set<std::int64_t> failed;

  // Transfers whose answer never came: the store's log says whether each was
  // applied. Applied: the till spends the points now. Proven absent: the
  // record goes, and the balance is sent below like any other.
  for (const UnconfirmedTransfer& u : co_await unconfirmedTransfers(db)) {
    try {
      const bool applied = co_await transferApplied(client, u);
      const UnconfirmedTransfer settled = u;
      std::function<Task<void>(Transaction&)> settle = [settled, applied](Transaction& tx) -> Task<void> {
        if (applied) {
          // What the till still holds of it: points spent at the till since
          // then cannot be spent twice.
          const std::int64_t held = std::min(settled.points, co_await ledgerBalance(tx, settled.customerId));
          if (held > 0) co_await spendTransferred(tx, settled.customerId, held);
        }
        co_await forgetTransfer(tx, settled.customerId);
      };
      co_await db.transaction(std::move(settle));
      if (applied) transferred.insert(u.customerId);
    } catch (...) {
      failed.insert(u.customerId);  // still unknown: kept for the next attempt
    }
  }

  // Read only after the settling above, so points just spent there are not sent again. If 120 of
  // 150 were settled, the remaining 30 go out as a new transfer.
  std::vector<PointsBalance> balances = co_await positiveLedgerBalances(db);
  for (const PointsBalance& b : balances) {
    // Customers who failed to settle are left out because their points may already be at the
    // store; sending them now could credit them twice.
    if (b.id <= 0 || failed.contains(b.id)) continue;
    try {
      co_await transferOne(client, db, b);
      transferred.insert(b.id);
    } catch (...) {
      failed.insert(b.id);
    }
  }
  // Failure wins: a customer whose old transfer was settled but whose remaining balance failed is
  // counted only as failed.
  for (std::int64_t id : failed) transferred.erase(id);
  TransferResult result;
  result.transferred = static_cast<std::int64_t>(transferred.size());
  result.failed = static_cast<std::int64_t>(failed.size());
  // Also switches when there was nothing to move. After a failure the source has to stay, since
  // the till's ledger still holds points the store may not have.
  if (result.failed == 0) co_await switchLoyaltyToStore(host);
  co_return result;
}

Task<std::int64_t> discardLocalPoints(Host& host) {
  DatabaseHandle db = co_await getDb(host);
  std::int64_t covered = 0;
  // The body writes its count through this pointer. It stays valid because the transaction is
  // awaited while this coroutine's frame, and covered in it, still exists.
  std::int64_t* out = &covered;
  std::function<Task<void>(Transaction&)> body = [out](Transaction& tx) -> Task<void> {
    *out = co_await discardIn(tx);
  };
  co_await db.transaction(std::move(body));
  co_return covered;
}

Task<void> switchLoyaltyToStore(Host& host) {
  SettingsPatch patch = storeSourcePatch();
  co_await saveSettings(host, patch);
}

Task<void> pullStoreBalances(Host& host, const WooClient& client) {
  std::vector<PointsBalance> balances = co_await readStoreBalances(client);
  DatabaseHandle db = co_await getDb(host);
  // A pointer spares copying the list into the lambda; balances outlives the awaited transaction.
  const std::vector<PointsBalance>* listed = &balances;
  std::function<Task<void>(Transaction&)> body = [listed](Transaction& tx) -> Task<void> {
    co_await applyStoreBalances(tx, *listed);
  };
  co_await db.transaction(std::move(body));
}

Task<std::string> resolveLoyaltySource(Host& host, Settings settings) {
  if (settings.get("loyalty_enabled") != "1") {
    SettingsPatch patch;
    patch.emplace_back("loyalty_source", "off");
    patch.emplace_back("loyalty_transfer_pending", "0");
    co_await saveSettings(host, patch);
    co_return "off";
  }
  // The common answer of the "local" exits below. It leaves out the pending flag, so that flag is
  // changed only where points are found at the till.
  SettingsPatch local;
  local.emplace_back("loyalty_source", "local");
  if (!isStoreConfigured(settings)) {
    co_await saveSettings(host, local);
    co_return "local";
  }

  const WooClient client = loyaltyClient(host, settings);
  Json answer;
  bool present = false;
  try {
    // One request does two jobs: an object as the answer shows that the extension is there, and
    // the same object later supplies the rules.
    answer = co_await client.get("settings");
    present = answer.is_object();
  } catch (...) {
    present = false;
  }
  if (!present) {
    co_await saveSettings(host, local);
    co_return "local";
  }

  DatabaseHandle db = co_await getDb(host);
  const TransferSummary summary = co_await transferSummary(db);
  // The switch would overwrite the cached balances with the store's, so till points have to be
  // transferred or given up first. Customers counted as skipped add nothing to points and do not
  // hold the switch back.
  if (summary.points > 0) {
    local.emplace_back("loyalty_transfer_pending", "1");
    co_await saveSettings(host, local);
    co_return "local";
  }

  // Outside the try above on purpose of order: a failure here leaves the function before the
  // transaction starts, so source, rules and balances stay as they were.
  std::vector<PointsBalance> balances = co_await readStoreBalances(client);
  const SettingsPatch rules = storeLoyaltySettingsToLocal(answer);
  const SettingsPatch* rulesIn = &rules;
  const std::vector<PointsBalance>* listed = &balances;
  std::function<Task<void>(Transaction&)> body = [rulesIn, listed](Transaction& tx) -> Task<void> {
    co_await switchToStoreIn(tx, *rulesIn, *listed);
  };
  co_await db.transaction(std::move(body));
  co_return "store";
}

Task<void> saveLoyaltySettings(Host& host, SettingsPatch rules) {
  const Settings settings = co_await loadSettings(host);
  std::erase_if(rules, [](const auto& entry) { return !isRuleKey(entry.first); });
  // In local mode the texts are saved as typed, without the number conversion of the store path.
  if (settings.get("loyalty_source") != "store") {
    co_await saveSettings(host, rules);
    co_return;
  }
  // Returns a pointer to tell two cases apart: null when the key is not in the patch, and an empty
  // optional when it is there without a value. The pointer refers into rules, which must not
  // change while it is used.
  auto find = [&](const char* key) -> const std::optional<std::string>* {
    for (const auto& [k, v] : rules) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  Json body = Json::object();
  if (auto v = find("loyalty_earn_ratio")) body["earn_ratio"] = typedRuleNumber(*v);
  if (auto v = find("loyalty_redeem_ratio")) body["redeem_ratio"] = typedRuleNumber(*v);
  if (auto v = find("loyalty_expire_enabled")) body["expire_enabled"] = v->value_or(std::string());
  if (auto v = find("loyalty_expire_days")) body["expire_days"] = typedRuleNumber(*v);
  const WooClient client = loyaltyClient(host, settings);
  Json answer = co_await client.put("settings", std::move(body));
  // Saving the answer instead of the typed values keeps the till in step with what the extension
  // accepted, for example when it adjusts a ratio. Members it leaves out keep their old setting.
  SettingsPatch stored = storeLoyaltySettingsToLocal(answer);
  co_await saveSettings(host, stored);
}

Task<PointsHistory> pointsHistory(Host& host, Settings settings, std::int64_t customerId) {
  PointsHistory history;
  // All three conditions are needed to ask the store. A customer made at the till has a negative
  // id, so even in store mode the history comes from the ledger below.
  if (settings.get("loyalty_source") == "store" && customerId > 0 && isStoreConfigured(settings)) {
    const WooClient client = loyaltyClient(host, settings);
    try {
      std::string path = "customers/" + std::to_string(customerId) + "/points/log";
      Json answer = co_await client.get(std::move(path));
      const Json& entries = member(answer, "entries");
      if (entries.is_array()) {
        for (const Json& e : entries) {
          PointsHistoryEntry entry;
          entry.id = wholeOf(member(e, "id")).value_or(0);
          entry.points = finiteNumber(member(e, "points")).value_or(0);
          entry.type = textOf(member(e, "type"));
          entry.description = textOf(member(e, "description"));
          entry.created_at = textOf(member(e, "date_created"));
          history.entries.push_back(std::move(entry));
        }
      }
    } catch (const std::exception& e) {
      // A failure partway through may have left some entries, so they are dropped: a history with
      // an error is never half filled.
      history.entries.clear();
      history.error = e.what();
    } catch (...) {
      history.entries.clear();
      history.error = "Error";
    }
    co_return history;
  }
  DatabaseHandle db = co_await getDb(host);
  Json values = Json::array();
  values.push_back(customerId);
  // The id breaks ties between rows with the same created_at, so the order and the cut at 50 are
  // stable.
  Json rows = co_await db.select(
      "SELECT id, points, type, description, created_at FROM loyalty_ledger WHERE customer_id = ? "
      "ORDER BY created_at DESC, id DESC LIMIT 50",
      std::move(values));
  if (rows.is_array()) {
    for (const Json& row : rows) {
      PointsHistoryEntry entry;
      // An unreadable id or points value shows as 0 and the row is kept. Points are read as a
      // finite number here, not a whole one, so fractions survive.
      entry.id = wholeOf(member(row, "id")).value_or(0);
      entry.points = finiteNumber(member(row, "points")).value_or(0);
      entry.type = textOf(member(row, "type"));
      entry.description = textOf(member(row, "description"));
      entry.created_at = textOf(member(row, "created_at"));
      history.entries.push_back(std::move(entry));
    }
  }
  co_return history;
}

}  // namespace tolvan::ui
