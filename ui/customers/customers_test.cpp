#include "ui/customers/customers.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_host.h"

namespace tolvan::ui {
namespace {

using testing::TestHost;
using ::testing::ElementsAre;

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

std::vector<std::int64_t> idsOf(const std::vector<CustomerRow>& found) {
  std::vector<std::int64_t> ids;
  for (const CustomerRow& c : found) ids.push_back(c.id);
  return ids;
}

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

TEST(CreateLocalCustomer, WritesTheRowWithANegativeIdAndFailsOnACollision) {
  TestHost t;
  const TimePoint now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1740821400123));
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
  EXPECT_EQ(stored[0]["loyalty_points"], 0);

  CustomerRow empty = t.run(create(t.host(), EMPTY_CUSTOMER_FORM, now + std::chrono::milliseconds(1)));
  EXPECT_EQ(empty.id, -1740821400124);
  EXPECT_EQ(t.run(rows(t.host(), "SELECT billing_json FROM customers WHERE id = -1740821400124"))[0]["billing_json"],
            R"({"phone":""})");

  // The same millisecond again: the insert fails and nothing is retried.
  EXPECT_THROW(t.run(create(t.host(), form, now)), HostError);
  EXPECT_EQ(t.run(rows(t.host(), "SELECT COUNT(*) AS n FROM customers"))[0]["n"], 2);
}

}  // namespace
}  // namespace tolvan::ui
