/*
 * Builds and checks two hash chains kept in SQL tables. An append reads the last stored hash,
 * writes the payload as canonical text, hashes the two together and inserts the row, all on the
 * transaction it is given. Verification reads the rows back in seq order and walks them in memory.
 * The startup check joins both: it appends its own event first, then verifies, then logs and
 * prints a break. No state is kept here between calls, so the stored hashes alone link one append
 * to the next.
 */
#include "ui/sale/fiscal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "ui/core/json_text.h"
#include "ui/core/numbers.h"

namespace tolvan::ui {
namespace {

constexpr const char* kRecordsTable = "fiscal_records";
constexpr const char* kEventsTable = "fiscal_events";

// The statements are fixed texts: a table name never comes from outside.
constexpr const char* kLastRecordHash = "SELECT hash FROM fiscal_records ORDER BY seq DESC LIMIT 1";
constexpr const char* kLastEventHash = "SELECT hash FROM fiscal_events ORDER BY seq DESC LIMIT 1";
constexpr const char* kRecordRows = "SELECT prev_hash, hash, payload FROM fiscal_records ORDER BY seq";
constexpr const char* kEventRows = "SELECT prev_hash, hash, payload FROM fiscal_events ORDER BY seq";
constexpr const char* kInsertRecord =
    "INSERT INTO fiscal_records (type, order_id, payload, prev_hash, hash, created_at) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertEvent =
    "INSERT INTO fiscal_events (type, detail, payload, prev_hash, hash, created_at) VALUES (?, ?, ?, ?, ?, ?)";

constexpr char16_t kReplacement = 0xFFFD;

// Looks at the top two bits alone: 0xA9 (10101001) passes, 0x41 and 0xC3 do not.
bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// A member name as UTF-16 code units. Names are UTF-8, with a lone surrogate held
// in its 3-byte form; a byte that starts no well-formed sequence counts as U+FFFD.
std::u16string utf16Units(std::string_view s) {
  std::u16string units;
  // One unit per byte is enough: the longest sequence turns four bytes into two units.
  units.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Does no range check of its own, so each branch tests the length before it calls this.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (b0 < 0x80) {
      units.push_back(b0);
      i += 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < s.size() && isContinuation(at(1))) {
      // Lead bytes 0xC0 and 0xC1 are kept out because they could only spell values below 0x80 in
      // two bytes. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      units.push_back(static_cast<char16_t>(((b0 & 0x1F) << 6) | (at(1) & 0x3F)));
      i += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && i + 2 < s.size() && isContinuation(at(1)) && isContinuation(at(2)) &&
               (b0 != 0xE0 || at(1) >= 0xA0)) {
      // After 0xE0 the second byte must be at least 0xA0, which refuses overlong forms. Surrogates
      // are let through: ED A0 80 gives the single unit 0xD800.
      units.push_back(static_cast<char16_t>(((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)));
      i += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && i + 3 < s.size() && isContinuation(at(1)) && isContinuation(at(2)) &&
               isContinuation(at(3)) && (b0 != 0xF0 || at(1) >= 0x90) && (b0 != 0xF4 || at(1) < 0x90)) {
      // The bounds on the second byte after 0xF0 and 0xF4 hold cp within 0x10000..0x10FFFF, so the
      // subtraction below cannot wrap and v fits in 20 bits.
      const std::uint32_t cp = ((b0 & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) | ((at(2) & 0x3Fu) << 6) | (at(3) & 0x3Fu);
      const std::uint32_t v = cp - 0x10000;
      // For F0 9F 98 80, cp is 0x1F600 and v is 0xF600, which gives the pair D83D DE00.
      units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
      i += 4;
    } else {
      // Steps over one byte only, so the bytes after it are tried afresh: E2 82 41 gives U+FFFD
      // twice and then "A".
      units.push_back(kReplacement);
      i += 1;
    }
  }
  return units;
}

void appendNumber(std::string& out, double d) { out += std::isfinite(d) ? jsNumberToString(d) : "null"; }

// Names and text values both pass through here, so they share one set of escaping rules.
void appendString(std::string& out, const std::string& s) {
  Json text = s;
  out += toJsonText(text);
}

// Recursion adds to a single buffer, one call level per level of nesting. If a nested value
// throws, the half-written text is dropped with canonicalJson's local string.
void appendCanonical(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      // Beyond 2^53 the cast rounds, so neighbouring whole numbers can share one text and
      // therefore one hash.
      appendNumber(out, static_cast<double>(value.get<std::int64_t>()));
      return;
    case Json::value_t::number_unsigned:
      appendNumber(out, static_cast<double>(value.get<std::uint64_t>()));
      return;
    case Json::value_t::number_float:
      appendNumber(out, value.get<double>());
      return;
    case Json::value_t::string:
      appendString(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        appendCanonical(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // The pointers lead into the object being written, which must stay unchanged until the loop
      // below ends. The UTF-16 key is worked out once per member instead of at every comparison.
      struct Member {
        std::u16string key;
        const std::string* name;
        const Json* value;
      };
      std::vector<Member> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        members.push_back({utf16Units(it.key()), &it.key(), &it.value()});
      }
      // Names such as the single bytes FE and FF both become U+FFFD. Without the comparison of raw
      // bytes their order would be left to std::sort, which promises none for equal elements.
      std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        if (a.key != b.key) return a.key < b.key;
        return *a.name < *b.name;  // only names that are not well-formed text can tie
      });
      out += '{';
      bool first = true;
      for (const Member& m : members) {
        if (!first) out += ',';
        first = false;
        appendString(out, *m.name);
        out += ':';
        appendCanonical(out, *m.value);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary:
      throw std::invalid_argument("a binary value has no canonical JSON text");
  }
  throw std::invalid_argument("unknown JSON value type");
}

// Keeps the order of the query, because positions in this list are what findChainBreak reports.
std::vector<ChainRow> chainRows(const Json& rows) {
  std::vector<ChainRow> out;
  out.reserve(rows.size());
  for (const Json& row : rows) {
    // A value that is not text (a row forged with another type) reads as "" and fails the check.
    out.push_back({textOf(row.value("prev_hash", Json())), textOf(row.value("hash", Json())),
                   textOf(row.value("payload", Json()))});
  }
  return out;
}

// The members are sorted on writing, so "detail" comes before "type" whatever the order of the
// assignments.
std::string eventPayloadText(const std::string& type, const std::string& detail) {
  Json payload = Json::object();
  payload["type"] = type;
  payload["detail"] = detail;
  return canonicalJson(payload);
}

// One event appended in a transaction of its own, so that no other append can
// come between its read of the last hash and its insert.
Task<void> appendEventAlone(Host& host, std::string type, std::string detail, TimePoint now) {
  // The references point at this coroutine's own parameters, which live in its frame until the
  // await below is over. The task returned by appendFiscalEvent holds references too, so the
  // strings must outlast it.
  std::function<Task<void>(Transaction&)> body = [&type, &detail, now](Transaction& tx) {
    return appendFiscalEvent(tx, type, detail, now);
  };
  co_await inTransaction(host, std::move(body));
}

}  // namespace

std::string canonicalJson(const Json& value) {
  std::string out;
  appendCanonical(out, value);
  return out;
}

std::string chainHash(const std::string& prevHash, const std::string& payload) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The null test comes first, so no call gets a missing context. Any step that does not return 1
  // ends in the throw, and no partial digest can reach a row.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), prevHash.data(), prevHash.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), payload.data(), payload.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  // The size is set by the final step: 32 bytes for SHA-256, hence 64 digits, high half first
  // (0x0A gives "0a").
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

Task<std::string> lastChainHash(const Sql& sql, const std::string& table) {
  const char* query = nullptr;
  if (table == kRecordsTable) {
    query = kLastRecordHash;
  } else if (table == kEventsTable) {
    query = kLastEventHash;
  } else {
    throw std::invalid_argument("not a fiscal chain: " + table);
  }
  std::string statement = query;
  Json noValues = Json::array();
  Json rows = co_await sql.select(std::move(statement), std::move(noValues));
  if (rows.empty()) co_return std::string(GENESIS_HASH);
  co_return textOf(rows[0].value("hash", Json()));
}

Task<void> appendFiscalRecord(const Sql& tx, const std::string& type, const std::string& orderId,
                              const Json& payload, TimePoint now) {
  const std::string table = kRecordsTable;
  std::string prev = co_await lastChainHash(tx, table);
  std::string text = canonicalJson(payload);
  // Has to come before the moves below, which give away prev and text. The hash covers these two
  // alone; type, order id and time are stored beside it.
  std::string hash = chainHash(prev, text);
  // Values are bound by position, so their order must match the column list of kInsertRecord.
  Json values = Json::array();
  values.push_back(type);
  values.push_back(orderId);
  values.push_back(std::move(text));
  values.push_back(std::move(prev));
  values.push_back(std::move(hash));
  values.push_back(isoUtc(now));
  std::string statement = kInsertRecord;
  co_await tx.execute(std::move(statement), std::move(values));
}

Task<void> appendFiscalEvent(const Sql& tx, const std::string& type, const std::string& detail, TimePoint now) {
  const std::string table = kEventsTable;
  std::string prev = co_await lastChainHash(tx, table);
  // Type and detail are stored twice, as columns and within the hashed payload; verification reads
  // the payload only.
  std::string text = eventPayloadText(type, detail);
  std::string hash = chainHash(prev, text);
  Json values = Json::array();
  values.push_back(type);
  values.push_back(detail);
  values.push_back(std::move(text));
  values.push_back(std::move(prev));
  values.push_back(std::move(hash));
  values.push_back(isoUtc(now));
  std::string statement = kInsertEvent;
  co_await tx.execute(std::move(statement), std::move(values));
}

std::optional<std::size_t> findChainBreak(const std::vector<ChainRow>& rows) {
  std::string expectedPrev = GENESIS_HASH;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ChainRow& row = rows[i];
    // Both tests are needed. If a row's payload and hash are rewritten together, the row itself
    // still passes, and the next one fails because its prev_hash holds the old hash.
    if (row.prevHash != expectedPrev || chainHash(row.prevHash, row.payload) != row.hash) return i;
    expectedPrev = row.hash;
  }
  return std::nullopt;
}

std::string chainCheckText(const ChainCheckResult& result) {
  Json text = Json::object();
  text["records"] = result.records ? Json(*result.records) : Json();
  text["events"] = result.events ? Json(*result.events) : Json();
  // Not canonicalJson, which would sort "events" before "records".
  return toJsonText(text);
}

Task<ChainCheckResult> verifyFiscalChains(const Sql& sql) {
  std::string recordQuery = kRecordRows;
  Json noValues = Json::array();
  Json recordRows = co_await sql.select(std::move(recordQuery), noValues);
  std::string eventQuery = kEventRows;
  Json eventRows = co_await sql.select(std::move(eventQuery), std::move(noValues));
  ChainCheckResult result;
  result.records = findChainBreak(chainRows(recordRows));
  result.events = findChainBreak(chainRows(eventRows));
  co_return result;
}

Task<ChainCheckResult> checkFiscalChainsAtStartup(Host& host, std::ostream& console) {
  std::string startup = "startup";
  std::string noDetail;
  TimePoint startedAt = std::chrono::system_clock::now();
  // Comes before the verification, so the new event is among the rows checked. If the append
  // fails, the exception ends the check here.
  co_await appendEventAlone(host, std::move(startup), std::move(noDetail), startedAt);
  DatabaseHandle db = co_await getDb(host);
  ChainCheckResult result = co_await verifyFiscalChains(db);
  if (!result.intact()) {
    std::string detail = chainCheckText(result);
    std::string alert = "integrity-alert";
    TimePoint alertAt = std::chrono::system_clock::now();
    // A copy, since the console line below still needs the text after the append has taken its
    // own.
    std::string alertDetail = detail;
    // The event is stored before the line is printed, so a failed append leaves the console
    // silent.
    co_await appendEventAlone(host, std::move(alert), std::move(alertDetail), alertAt);
    console << "Fiscal chain integrity check FAILED " << detail << std::endl;
  }
  co_return result;
}

}  // namespace tolvan::ui
