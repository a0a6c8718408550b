/*
 * Tests the ledger at three levels: canonical text and hash against fixed values, the chains on a
 * real database file, and the check made at program start. Small coroutines do the database work,
 * and the tests run them to the end through a TestHost. Tampering goes through a second SQLite
 * connection to the same file, which lifts the update trigger within one transaction. Each
 * database test, and each tampering case, makes its own host, so no change carries over to the
 * next.
 */
#include "ui/sale/fiscal.h"

#include <sqlite3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_host.h"

namespace tolvan::ui {
namespace {

using testing::TestHost;
using ::testing::HasSubstr;

// Built apart from GENESIS_HASH, so that the header's constant is itself put to the test.
const std::string kGenesis(64, '0');
// sha256sum of kGenesis followed by {"detail":"","type":"startup"}, computed outside the program.
constexpr const char* kFirstStartupHash = "00153b9eeaa000ca4b0572559b5124afbe8c37babd897ca8084147bff27b9a8a";

TimePoint fixedTime() {
  using namespace std::chrono;
  // Five milliseconds show the padding to three digits: the stored text must end in "00.005Z".
  return sys_days{year{2025} / 3 / 1} + hours{9} + minutes{30} + milliseconds{5};
}

// --- canonical text and hash --------------------------------------------------

TEST(CanonicalJson, Table) {
  // Filled with "type" first, so the expected text shows that the members were reordered.
  Json startup = Json::object();
  startup["type"] = "startup";
  startup["detail"] = "";

  // Objects lie inside arrays and arrays inside objects, so sorting has to reach every level while
  // the elements of an array keep their places.
  Json nested = Json::parse(R"([{"b":1,"a":{"d":[{"z":0,"y":null}],"c":true}},[]])");

  Json absent = Json::object();
  absent["b"] = Json(Json::value_t::discarded);
  absent["a"] = 1;

  // Upper case before lower case, a prefix before its longer names, and a name above U+FFFF
  // (a surrogate pair, D83D...) before one in U+E000..U+FFFF, unlike UTF-8 byte order.
  Json names = Json::object();
  names["\xEE\x80\x80"] = 1;      // U+E000
  names["\xF0\x9F\x98\x80"] = 2;  // U+1F600
  names["aa"] = 3;
  names["a"] = 4;
  names["B"] = 5;

  struct Case {
    const char* name;
    Json value;
    std::string text;
  } cases[] = {
      {"event payload", startup, R"({"detail":"","type":"startup"})"},
      {"members sorted at every level", nested, R"([{"a":{"c":true,"d":[{"y":null,"z":0}]},"b":1},[]])"},
      {"absent member written as null", absent, R"({"a":1,"b":null})"},
      {"UTF-16 order of names", names, "{\"B\":5,\"a\":4,\"aa\":3,\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"},
      {"null", Json(), "null"},
      {"absent", Json(Json::value_t::discarded), "null"},
      {"false", Json(false), "false"},
      {"1.0", Json(1.0), "1"},
      {"-0", Json(-0.0), "0"},
      {"21", Json(21), "21"},
      {"12.5", Json(12.5), "12.5"},
      {"-3.25", Json(-3.25), "-3.25"},
      {"1e21", Json(1e21), "1e+21"},
      {"1e20", Json(1e20), "100000000000000000000"},
      {"1e-7", Json(1e-7), "1e-7"},
      {"0.000001", Json(0.000001), "0.000001"},
      {"0.1 + 0.2", Json(0.1 + 0.2), "0.30000000000000004"},
      {"NaN", Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {"Infinity", Json(std::numeric_limits<double>::infinity()), "null"},
      {"whole number beyond 2^53 held as a double", Json(std::int64_t{9007199254740993}), "9007199254740992"},
      {"escapes", Json("q\"b\\/\b\f\n\r\t\x01\x1f\x7f"), R"("q\"b\\/\b\f\n\r\t\u0001\u001f)" "\x7f\""},
      {"non-ASCII as itself", Json("Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), "\"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"unpaired surrogates", Json("a\xED\xA0\x80" "b\xED\xBF\xBF"), R"("a\ud800b\udfff")"},
  };
  // The trace names the failing row, and EXPECT lets the remaining rows run after a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalJson(c.value), c.text);
  }
}

TEST(ChainHash, IsSha256OfTheTwoTextsWithNothingBetween) {
  EXPECT_EQ(chainHash(GENESIS_HASH, R"({"detail":"","type":"startup"})"), kFirstStartupHash);
  // The FIPS 180-2 vector for "abc", however the bytes are split between the two texts.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Both calls feed the same three bytes, so a separator or a length put between the two texts
  // would change the result.
  EXPECT_EQ(chainHash("", "abc"), abc);
  EXPECT_EQ(chainHash("ab", "c"), abc);
  EXPECT_EQ(std::string(GENESIS_HASH), kGenesis);
}

// --- the chains on a real database file ----------------------------------------

Task<void> appendRecordAlone(Host& host, int n, TimePoint now) {
  std::string type = "alta";
  std::string orderId = "order-" + std::to_string(n);
  Json payload = Json::object();
  // Gives every record a payload of its own: for n = 2 the stored text is
  // {"id":"order-2","total":2.5}. The tampering cases below search for and rebuild exactly these
  // texts.
  payload["total"] = n + 0.5;
  payload["id"] = orderId;
  // Capturing by reference works because the locals stay in this coroutine's frame until the
  // transaction has been awaited.
  std::function<Task<void>(Transaction&)> body = [&](Transaction& tx) {
    return appendFiscalRecord(tx, type, orderId, payload, now);
  };
  co_await inTransaction(host, std::move(body));
}

Task<void> appendRecords(Host& host, int count) {
  // Each append is awaited before the next begins, so position in the chain equals n.
  for (int n = 0; n < count; ++n) co_await appendRecordAlone(host, n, fixedTime());
}

// The query is taken by value so that the coroutine owns the text for as long as it runs.
Task<Json> selectAll(Host& host, std::string query) {
  DatabaseHandle db = co_await getDb(host);
  Json none = Json::array();
  co_return co_await db.select(std::move(query), std::move(none));
}

Task<ChainCheckResult> verifyOn(Host& host) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await verifyFiscalChains(db);
}

Task<ChainCheckResult> startTwice(Host& host, std::ostream& first, std::ostream& second) {
  // The first result is dropped and only the second start's is returned; the two streams keep
  // their output apart.
  co_await checkFiscalChainsAtStartup(host, first);
  co_return co_await checkFiscalChainsAtStartup(host, second);
}

// Statements on the file through a connection of its own, behind the program's back.
void rawExec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // Without the create flag a wrong path is an error instead of a new, empty database. A failed
  // ASSERT leaves this helper only, not the test that called it.
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The host may hold a lock on the same file, so wait up to 5000 ms before giving up.
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // The message is null on success, hence the test, and it must be read before it is freed below.
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << "\n" << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

// An UPDATE of fiscal_records with its append-only guard dropped for the moment.
std::string updatePastTheGuard(const std::string& update) {
  // Dropping and recreating the trigger are part of the transaction, so the file ends up guarded
  // as before. sqlite3_exec stops at the first statement that fails, and closing the connection
  // then rolls everything back, the dropped trigger included.
  return "BEGIN; DROP TRIGGER fiscal_records_no_update; " + update +
         "; CREATE TRIGGER fiscal_records_no_update BEFORE UPDATE ON fiscal_records FOR EACH ROW "
         "BEGIN SELECT RAISE(ABORT, 'fiscal_records is append-only'); END; COMMIT;";
}

std::string atPosition(int i) {
  // Counts from 0 as findChainBreak does, and looks the seq up instead of assuming which numbers
  // the table gave out.
  return "seq = (SELECT seq FROM fiscal_records ORDER BY seq LIMIT 1 OFFSET " + std::to_string(i) + ")";
}

TEST(FiscalChain, AppendedRecordsChainInOrderWithCanonicalPayloads) {
  TestHost t;
  t.run(appendRecords(t.host(), 3));
  Json rows = t.run(selectAll(t.host(), "SELECT type, order_id, payload, prev_hash, hash, created_at "
                                        "FROM fiscal_records ORDER BY seq"));
  // ASSERT, because the loop below indexes three rows.
  ASSERT_EQ(rows.size(), 3u);
  std::string prev = kGenesis;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Json& row = rows[i];
    // Spelled out by hand, so the test does not lean on canonicalJson. For i = 1 it is
    // {"id":"order-1","total":1.5}.
    const std::string payload = "{\"id\":\"order-" + std::to_string(i) + "\",\"total\":" + std::to_string(i) + ".5}";
    EXPECT_EQ(row["type"], "alta");
    EXPECT_EQ(row["order_id"], "order-" + std::to_string(i));
    EXPECT_EQ(row["payload"], payload);
    EXPECT_EQ(row["prev_hash"], prev);
    EXPECT_EQ(row["hash"], chainHash(prev, payload));
    EXPECT_EQ(row["created_at"], "2025-03-01T09:30:00.005Z");
    // Carries the hash just checked into the next turn, where it must appear as prev_hash.
    prev = row["hash"];
  }
  EXPECT_EQ(t.run(verifyOn(t.host())), ChainCheckResult{});
}

Task<void> appendThenFail(Host& host) {
  // This lambda is a coroutine with locals of its own. It captures nothing, so its frame does not
  // depend on the closure staying alive.
  std::function<Task<void>(Transaction&)> body = [](Transaction& tx) -> Task<void> {
    std::string type = "alta";
    std::string orderId = "lost";
    Json payload = Json::object();
    co_await appendFiscalRecord(tx, type, orderId, payload);
    // Thrown once the insert has been carried out, so only a rollback can remove the row.
    throw std::runtime_error("the sale failed after its fiscal record");
  };
  co_await inTransaction(host, std::move(body));
}

TEST(FiscalChain, AnAppendBelongsToTheCallersTransaction) {
  TestHost t;
  EXPECT_THROW(t.run(appendThenFail(t.host())), std::runtime_error);
  EXPECT_EQ(t.run(selectAll(t.host(), "SELECT COUNT(*) AS n FROM fiscal_records"))[0]["n"], 0);
  t.run(appendRecords(t.host(), 1));
  // The next record starts from the genesis value, which shows that the lost row left no hash
  // behind to chain to.
  EXPECT_EQ(t.run(selectAll(t.host(), "SELECT prev_hash FROM fiscal_records"))[0]["prev_hash"], kGenesis);
}

Task<std::string> lastHashOf(Host& host, std::string table) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await lastChainHash(db, table);
}

TEST(FiscalChain, LastChainHashTakesOnlyTheTwoChains) {
  TestHost t;
  EXPECT_EQ(t.run(lastHashOf(t.host(), "fiscal_records")), kGenesis);
  t.run(appendRecords(t.host(), 2));
  Json last = t.run(selectAll(t.host(), "SELECT hash FROM fiscal_records ORDER BY seq DESC LIMIT 1"));
  EXPECT_EQ(t.run(lastHashOf(t.host(), "fiscal_records")), last[0]["hash"]);
  // Two records are stored by now, yet the event chain still counts as empty: the chains share
  // nothing.
  EXPECT_EQ(t.run(lastHashOf(t.host(), "fiscal_events")), kGenesis);
  // Names must match exactly. A trailing blank or an empty name is refused just like another
  // table's name.
  for (const char* table : {"orders", "fiscal_records ", "fiscal_records; DROP TABLE orders", ""}) {
    SCOPED_TRACE(table);
    EXPECT_THROW(t.run(lastHashOf(t.host(), table)), std::invalid_argument);
  }
}

TEST(FiscalChain, VerificationFindsTheFirstRowThatWasChangedOrForged) {
  struct Case {
    const char* name;
    // Tampering made with the chain's five records (payloads {"id":"order-N","total":N.5}) in place.
    std::function<void(TestHost&)> tamper;
    // The expected break in the record chain; the event chain is expected whole in every case.
    std::optional<std::size_t> records;
  } cases[] = {
      {"untouched", [](TestHost&) {}, std::nullopt},
      {"columns outside the hash changed",
       [](TestHost& t) {
         // The hash covers only prev_hash and payload, so changes to these three columns go
         // unreported.
         rawExec(t.databaseFile(), updatePastTheGuard("UPDATE fiscal_records SET created_at = 'x', order_id = 'y', "
                                                      "type = 'anulacion' WHERE " + atPosition(1)));
       },
       std::nullopt},
      {"payload altered",
       [](TestHost& t) {
         // Turns the total of order-2 from 2.5 into 0.5 but leaves the stored hash, so the row
         // fails its own check at position 2.
         rawExec(t.databaseFile(),
                 updatePastTheGuard("UPDATE fiscal_records SET payload = replace(payload, '2.5', '0.5') WHERE " +
                                    atPosition(2)));
       },
       2},
      {"payload altered and its hash recomputed",
       [](TestHost& t) {
         Json row = t.run(selectAll(t.host(), "SELECT prev_hash FROM fiscal_records WHERE " + atPosition(2)));
         const std::string payload = R"({"id":"order-2","total":0.5})";
         // Row 2 now agrees with itself and with row 1. The break appears at position 3, whose
         // prev_hash still holds the old hash of row 2.
         const std::string hash = chainHash(row[0]["prev_hash"].get<std::string>(), payload);
         rawExec(t.databaseFile(), updatePastTheGuard("UPDATE fiscal_records SET payload = '" + payload +
                                                      "', hash = '" + hash + "' WHERE " + atPosition(2)));
       },
       3},
      {"only the first break is reported",
       [](TestHost& t) {
         // One added blank leaves the JSON meaning as it was but changes the bytes, and the bytes
         // are what is hashed. Rows 1 and 3 are both broken; the walk stops at 1.
         rawExec(t.databaseFile(),
                 updatePastTheGuard("UPDATE fiscal_records SET payload = payload || ' ' WHERE " + atPosition(3) +
                                    " OR " + atPosition(1)));
       },
       1},
      {"row forged with a wrong prev_hash and a matching hash",
       [](TestHost& t) {
         // The forged row is the sixth, at position 5. Its hash fits its contents, but its
         // prev_hash is the genesis value instead of the hash of row 4. An insert does not fire
         // the update trigger, so nothing is dropped here.
         const std::string payload = R"({"id":"forged","total":9})";
         rawExec(t.databaseFile(), "INSERT INTO fiscal_records (type, order_id, payload, prev_hash, hash, created_at) "
                                   "VALUES ('alta', 'forged', '" + payload + "', '" + kGenesis + "', '" +
                                       chainHash(kGenesis, payload) + "', 'now')");
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost t;
    t.run(appendRecords(t.host(), 5));
    c.tamper(t);
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(t.run(verifyOn(t.host())), (ChainCheckResult{c.records, std::nullopt}));
  }
}

TEST(StartupCheck, FirstStartOnEmptyTablesWritesOnlyTheStartupEvent) {
  TestHost t;
  std::ostringstream first, second;
  // The startup check reads the system clock itself, so its time can only be bracketed by a
  // reading on either side.
  const std::string before = nowIsoUtc();
  EXPECT_EQ(t.run(startTwice(t.host(), first, second)), ChainCheckResult{});
  const std::string after = nowIsoUtc();
  EXPECT_EQ(first.str(), "");
  EXPECT_EQ(second.str(), "");

  Json events = t.run(selectAll(t.host(), "SELECT type, detail, payload, prev_hash, hash, created_at "
                                          "FROM fiscal_events ORDER BY seq"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "startup");
  EXPECT_EQ(events[0]["detail"], "");
  EXPECT_EQ(events[0]["payload"], R"({"detail":"","type":"startup"})");
  EXPECT_EQ(events[0]["prev_hash"], kGenesis);
  EXPECT_EQ(events[0]["hash"], kFirstStartupHash);
  // ISO texts of one length sort as the times they stand for.
  const std::string createdAt = events[0]["created_at"].get<std::string>();
  // The comparison of texts below stands for one of times only while the lengths are equal.
  EXPECT_EQ(createdAt.size(), before.size());
  EXPECT_TRUE(before <= createdAt && createdAt <= after) << before << " " << createdAt << " " << after;
  EXPECT_EQ(events[1]["type"], "startup");
  // The second start chains to the event of the first, whose hash is known from outside the
  // program.
  EXPECT_EQ(events[1]["prev_hash"], kFirstStartupHash);
  EXPECT_EQ(t.run(selectAll(t.host(), "SELECT COUNT(*) AS n FROM fiscal_records"))[0]["n"], 0);
}

TEST(StartupCheck, ABrokenChainIsLoggedAndReportedAtEveryStart) {
  TestHost t;
  t.run(appendRecords(t.host(), 5));
  // The new payload is valid JSON, but it no longer matches the hash stored at position 3.
  rawExec(t.databaseFile(),
          updatePastTheGuard("UPDATE fiscal_records SET payload = '{}' WHERE " + atPosition(3)));

  std::ostringstream first, second;
  const ChainCheckResult broken{3, std::nullopt};
  // The result is that of the second start: the alert logged by the first repairs nothing, so the
  // same break is found again.
  EXPECT_EQ(t.run(startTwice(t.host(), first, second)), broken);
  const std::string detail = R"({"records":3,"events":null})";
  EXPECT_EQ(chainCheckText(broken), detail);
  EXPECT_EQ(first.str(), "Fiscal chain integrity check FAILED " + detail + "\n");
  EXPECT_EQ(second.str(), first.str());

  Json events = t.run(selectAll(t.host(), "SELECT type, detail, payload FROM fiscal_events ORDER BY seq"));
  // Two starts, each with a startup event and an alert.
  ASSERT_EQ(events.size(), 4u);
  const char* types[] = {"startup", "integrity-alert", "startup", "integrity-alert"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(events[i]["type"], types[i]) << i;
  EXPECT_EQ(events[1]["detail"], detail);
  // The detail is JSON text held as a string within JSON, so its quotes are escaped once more.
  EXPECT_EQ(events[1]["payload"], R"({"detail":"{\"records\":3,\"events\":null}","type":"integrity-alert"})");
  // The event chain itself stays whole.
  EXPECT_EQ(t.run(verifyOn(t.host())), broken);
}

TEST(StartupCheck, AFailedAppendEndsTheCheckWithTheDatabaseError) {
  TestHost t;
  t.run(selectAll(t.host(), "SELECT 1"));  // migrated file in place
  // Makes the very first append of the check fail, inside the database.
  rawExec(t.databaseFile(), "CREATE TRIGGER refuse_events BEFORE INSERT ON fiscal_events "
                            "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  std::ostringstream console;
  // Caught by hand instead of with EXPECT_THROW, because the message is examined too.
  try {
    t.run(checkFiscalChainsAtStartup(t.host(), console));
    ADD_FAILURE() << "the check should fail";
  } catch (const HostError& e) {
    EXPECT_THAT(e.what(), HasSubstr("disk says no"));
  }
  // The failure came before any verification, so there was nothing to report.
  EXPECT_EQ(console.str(), "");
}

Task<void> threeStartsAtOnce(Host& host, std::ostream& console) {
  using namespace boost::asio::experimental::awaitable_operators;
  Task<ChainCheckResult> a = checkFiscalChainsAtStartup(host, console);
  Task<ChainCheckResult> b = checkFiscalChainsAtStartup(host, console);
  Task<ChainCheckResult> c = checkFiscalChainsAtStartup(host, console);
  // The operator runs the three together and waits for all of them. An awaitable cannot be copied,
  // hence the moves.
  co_await (std::move(a) && std::move(b) && std::move(c));
}

TEST(StartupCheck, AppendsThatOverlapStillChain) {
  TestHost t;
  // Opens the database beforehand, so that the three starts compete over their appends and not
  // over the first opening.
  t.run(selectAll(t.host(), "SELECT 1"));
  std::ostringstream console;
  t.run(threeStartsAtOnce(t.host(), console));
  EXPECT_EQ(t.run(selectAll(t.host(), "SELECT COUNT(*) AS n FROM fiscal_events"))[0]["n"], 3);
  // Had two appends read the same last hash, two rows would share a prev_hash and the later one
  // would show as a break.
  EXPECT_EQ(t.run(verifyOn(t.host())), ChainCheckResult{});
  EXPECT_EQ(console.str(), "");
}

}  // namespace
}  // namespace tolvan::ui
