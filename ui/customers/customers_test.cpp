/*
 * Checks the label, the search and the local insert for customers against the database of a test
 * host. The small coroutines below each fetch the database handle and run one operation, and the
 * tests drive them to the end with TestHost::run. The search is checked twice over: against short
 * lists of expected ids, and against a plain scan of a large random table, before and after the
 * table is changed. Each test has its own host, so rows from one are not seen by another.
 */
#include "ui/customers/customers.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_host.h"
#include "ui/core/numbers.h"

namespace tolvan::ui {
namespace {

using testing::TestHost;
using ::testing::ElementsAre;

// The handle is a local of the coroutine, so it lives until the awaited statement is done.
Task<void> exec(Host& host, std::string sql) {
  DatabaseHandle db = co_await getDb(host);
  co_await db.execute(std::move(sql));
}

Task<Json> rows(Host& host, std::string sql) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await db.select(std::move(sql));
}

Task<std::vector<CustomerRow>> search(Host& host, std::string text) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await searchCustomers(db, std::move(text));
}

Task<CustomerRow> create(Host& host, CustomerForm form, TimePoint now) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await createLocalCustomer(db, std::move(form), now);
}

// Keeps the order of the rows, so comparing ids also checks the sorting.
std::vector<std::int64_t> idsOf(const std::vector<CustomerRow>& found) {
  std::vector<std::int64_t> ids;
  for (const CustomerRow& c : found) ids.push_back(c.id);
  return ids;
}

// The name is trimmed after joining: "  " and " \t" give only blanks, so the label falls through
// to the e-mail, while "Ana" with no last name loses the joining space.
TEST(CustomerLabel, NameThenEmailThenPhoneThenId) {
  struct Case {
    CustomerRow row;
    const char* label;
  } cases[] = {
      {{1, "Ana", "Ruiz", "ana@x.es", "600"}, "Ana Ruiz"},
      {{1, "Ana", "", "ana@x.es", "600"}, "Ana"},
      {{1, "", "Ruiz", "", ""}, "Ruiz"},
      {{1, "  ", " \t", "ana@x.es", "600"}, "ana@x.es"},
      {{1, "", "", "", "600 111 222"}, "600 111 222"},
      {{42, "", "", "", ""}, "#42"},
      {{-1700000000000, " ", "", "", ""}, "#-1700000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(customerLabel(c.row), c.label) << c.label;
}

TEST(SearchCustomers, MatchesAnyColumnWhateverTheCaseOfAsciiLetters) {
  TestHost t;
  // Customer 5 has NULL in three columns. LIKE on NULL is not true, but the OR still lets the
  // first name match.
  t.run(exec(t.host(),
             "INSERT INTO customers (id, first_name, last_name, email, phone) VALUES "
             "(1, 'Ana', 'Ruiz', 'ana@shop.es', '600111222'), "
             "(2, 'Bruno', 'Díaz', 'bruno@mail.com', '611000000'), "
             "(3, 'Álvaro', 'Ortega', 'alv@mail.com', '622000000'), "
             "(4, 'Carla', 'Anaya', 'carla@mail.com', '633000000'), "
             "(5, 'Zoe', NULL, NULL, NULL)"));
  struct Case {
    const char* text;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"ANA", {1, 4}},            // first name and, inside, a last name
      {"  shop.ES ", {1}},        // blanks at the ends dropped; e-mail
      {"0000", {2, 4, 3}},        // phone; "Á" sorts after ASCII letters
      {"díaz", {2}},              // non-ASCII letters only as typed
      {"álvaro", {}},
      {"a_a", {1, 4}},            // "_" acts as a wildcard
      {"nobody", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(idsOf(t.run(search(t.host(), c.text))), c.ids) << c.text;

  // Columns the store left NULL read as empty texts.
  EXPECT_THAT(t.run(search(t.host(), "zoe")), ElementsAre(CustomerRow{5, "Zoe", "", "", ""}));
}

TEST(SearchCustomers, EmptyTextListsTheFirstFiftyByName) {
  TestHost t;
  std::string insert = "INSERT INTO customers (id, first_name, last_name, email, phone) VALUES ";
  // Each first name comes twice, with last names A and B, so both sort columns count. For i = 49
  // the row is id 51, N24, B, which is the fiftieth and last one listed.
  for (int i = 0; i < 60; ++i) {
    // Ids run against the name order, so an id order would show.
    insert += fmt::format("{}({}, 'N{:02}', '{}', '', '')", i ? "," : "", 100 - i, i / 2, i % 2 ? "B" : "A");
  }
  t.run(exec(t.host(), insert));
  auto found = t.run(search(t.host(), "   "));
  ASSERT_EQ(found.size(), 50u);
  EXPECT_EQ(found[0], (CustomerRow{100, "N00", "A", "", ""}));
  EXPECT_EQ(found[1], (CustomerRow{99, "N00", "B", "", ""}));
  EXPECT_EQ(found[49], (CustomerRow{51, "N24", "B", "", ""}));
}

// The search as one LIKE scan over every customer, with no index to help: what
// the trigram lookup must always give, row for row. (Equal names come in id
// order in both.)
constexpr const char* kScan =
    "SELECT id FROM customers WHERE first_name LIKE ?1 OR last_name LIKE ?1 OR email LIKE ?1 OR phone LIKE ?1 "
    "ORDER BY first_name, last_name, id LIMIT 50";

// Trims the text as the search does and leaves "%" and "_" unescaped, so wildcards mean the same
// on both sides of the comparison.
Task<std::vector<std::int64_t>> scanIds(Host& host, std::string text) {
  DatabaseHandle db = co_await getDb(host);
  Json values = Json::array();
  values.push_back("%" + std::string(jsTrim(text)) + "%");
  Json found = co_await db.select(kScan, std::move(values));
  std::vector<std::int64_t> ids;
  for (const Json& row : found) ids.push_back(row["id"].get<std::int64_t>());
  co_return ids;
}

TEST(SearchCustomers, TheTrigramLookupGivesTheRowsOfAFullScan) {
  TestHost t;
  const char* firsts[] = {"Ana", "ANABEL", "Álvaro", "álvaro", "Zoë", "O'Neil", "Jo\"hn", "Maria", "María", "Straße"};
  const char* lasts[] = {"Ruiz", "RUIZ", "Núñez", "nuñez", "de la Fuente", "Anaya", "50% Off", "a_b"};
  std::string insert = "INSERT INTO customers (id, first_name, last_name, email, phone) VALUES ";
  // A fixed seed repeats the same data on each run of a build. The product wraps, as unsigned
  // arithmetic may, and the division drops the low 16 bits, which vary least in such a generator.
  unsigned seed = 7;
  auto next = [&](unsigned n) { return (seed = seed * 1103515245u + 12345u) / 65536u % n; };
  auto text = [](std::string v) { return "'" + v + "'"; };
  // More customers than a search looks at in name order before it asks the
  // trigram index, so that texts are found in each of its ways.
  for (int i = 0; i < 12000; ++i) {
    // Sends 2000 rows per statement and starts the next text afresh. The loop sends five batches;
    // the sixth, from i = 10000, goes out after it.
    if (i > 0 && i % 2000 == 0) {
      t.run(exec(t.host(), insert));
      insert = "INSERT INTO customers (id, first_name, last_name, email, phone) VALUES ";
    }
    // Quotes are doubled for the SQL literal. The search resumes at + 2, past both quotes; from at
    // + 1 it would find the same one forever.
    std::string first = firsts[next(std::size(firsts))], last = lasts[next(std::size(lasts))];
    for (std::string* v : {&first, &last})
      for (std::size_t at = v->find('\''); at != std::string::npos; at = v->find('\'', at + 2)) v->insert(at, "'");
    const std::string email = fmt::format("user{}@{}.es", next(300), next(2) ? "Correo" : "mail");
    // Ids are negative for multiples of 17, like those made at the till, and i + 1 for the rest.
    // About one value in ten is NULL in each text column.
    insert += fmt::format("{}({}, {}, {}, {}, {})", i % 2000 ? "," : "", i % 17 == 0 ? -1700000000000 - i : i + 1,
                          next(10) == 0 ? "NULL" : text(first), next(10) == 0 ? "NULL" : text(last),
                          next(10) == 0 ? "NULL" : text(email),
                          next(10) == 0 ? "NULL" : text(fmt::format("6{:08}", next(100000000))));
  }
  t.run(exec(t.host(), insert));
  // A text that a few of the first customers in name order hold, and many of the last.
  insert = "INSERT INTO customers (id, first_name, last_name) VALUES ";
  // With 63 matches, "quixote" goes through the index and still exceeds the limit of 50: the three
  // AAA rows must come first, then ids 30003 to 30049.
  for (int i = 0; i < 63; ++i) insert += fmt::format("{}({}, '{}', 'Quixote')", i ? "," : "", 30000 + i, i < 3 ? "AAA" : "ÿÿ");
  t.run(exec(t.host(), insert));
  // The texts reach each branch of the search. "an" is too short for trigrams and "50%" has a
  // wildcard, so both use LIKE alone; "correo" is in roughly 5400 e-mails, above the 3000
  // candidates that switch to name order; "nobody" stays with the index. "\"hn" needs its quote
  // doubled in the phrase.
  const char* texts[] = {"",     "a",      "an",    "ana",      " ANA ",  "anab",   "Álv",    "álv",     "ÁLVARO",
                         "zoë",  "ZOË",    "o'ne",  "jo\"h",    "\"hn",   "maría",  "MARÍA",  "strasse", "straße",
                         "núñ",  "NÚÑEZ",  "uñe",   "la fu",    "50%",    "% of",   "a_b",    "_b",      "user1",
                         "@cor", "correo", "6123",  "61234567", "nobody", "zz",     "  ruiz ", "quixote"};
  auto check = [&](const char* when) {
    for (const char* typed : texts) {
      SCOPED_TRACE(std::string(when) + ": \"" + typed + "\"");
      EXPECT_EQ(idsOf(t.run(search(t.host(), typed))), t.run(scanIds(t.host(), typed)));
    }
  };
  check("as written");

  // Every way the till and a sync run change customers.
  t.run(create(t.host(), {"Anabel", "Núñez", "", ""}, std::chrono::system_clock::now()));
  // Ids 2 and 9000 were both written by the loop, so these rows take the update path of the
  // upsert.
  t.run(exec(t.host(),
             "INSERT INTO customers (id, first_name, last_name, email, phone) VALUES "
             "(2, 'Rosa', 'Ruiz', 'rosa@mail.es', NULL), (9000, 'Álvaro', 'Anaya', NULL, '600') "
             "ON CONFLICT(id) DO UPDATE SET first_name = excluded.first_name, last_name = excluded.last_name, "
             "email = excluded.email, phone = excluded.phone"));
  // This is the row of i = 17. The search joins on the index's rowid, so the index has to follow a
  // changed id.
  t.run(exec(t.host(), "UPDATE customers SET id = 50001 WHERE id = -1700000000017"));  // renumbered after upload
  t.run(exec(t.host(), "UPDATE customers SET first_name = 'Straße' WHERE id = 3"));
  // Changes no searched column, so the results must stay as they were.
  t.run(exec(t.host(), "UPDATE customers SET loyalty_points = 5 WHERE id = 4"));
  t.run(exec(t.host(), "DELETE FROM customers WHERE id = 5"));
  // Replaces the whole row of id 6, so its earlier name, e-mail and phone must no longer be found.
  t.run(exec(t.host(), "INSERT OR REPLACE INTO customers (id, first_name) VALUES (6, 'Zoë')"));
  // A customer lost from the index shows up as an id that only the scan finds. A leftover entry
  // would not show, since LIKE decides on the row itself.
  check("after changes");
}

TEST(CreateLocalCustomer, WritesTheRowWithANegativeIdAndFailsOnACollision) {
  TestHost t;
  const TimePoint now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1740821400123));
  // The quotes in the phone show that it is stored as typed in its column but escaped inside
  // billing_json.
  const CustomerForm form{"Eva", "", "", "600 \"1\" 2"};
  CustomerRow made = t.run(create(t.host(), form, now));
  EXPECT_EQ(made, (CustomerRow{-1740821400123, "Eva", "", "", "600 \"1\" 2"}));

  Json stored = t.run(rows(t.host(), "SELECT * FROM customers"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], -1740821400123);
  EXPECT_EQ(stored[0]["first_name"], "Eva");
  EXPECT_EQ(stored[0]["last_name"], "");
  EXPECT_EQ(stored[0]["email"], "");
  EXPECT_EQ(stored[0]["billing_json"], R"({"phone":"600 \"1\" 2"})");
  EXPECT_EQ(stored[0]["updated_at"], "2025-03-01T09:30:00.123Z");
  // The insert does not name this column, so the 0 comes from the table's default.
  EXPECT_EQ(stored[0]["loyalty_points"], 0);

  // One millisecond later gives an id lower by one, so the two rows can stand side by side. An
  // empty phone still gets its key in billing_json.
  CustomerRow empty = t.run(create(t.host(), EMPTY_CUSTOMER_FORM, now + std::chrono::milliseconds(1)));
  EXPECT_EQ(empty.id, -1740821400124);
  EXPECT_EQ(t.run(rows(t.host(), "SELECT billing_json FROM customers WHERE id = -1740821400124"))[0]["billing_json"],
            R"({"phone":""})");

  // The same millisecond again: the insert fails and nothing is retried.
  EXPECT_THROW(t.run(create(t.host(), form, now)), HostError);
  // Still the two earlier rows: the failed insert neither added one nor replaced the first.
  EXPECT_EQ(t.run(rows(t.host(), "SELECT COUNT(*) AS n FROM customers"))[0]["n"], 2);
}

}  // namespace
}  // namespace tolvan::ui
