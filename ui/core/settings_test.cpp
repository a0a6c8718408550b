/*
 * Exercises opening the database, loading, the readings of single values, and the store's order of
 * memory first, table second. Each test that needs a database builds its own TestHost and drives
 * the coroutines to their end with run(). The two helpers send plain SQL past the settings code,
 * so rows are planted and inspected without relying on what is being tested. Failures are provoked
 * for real: a file in the folder's place, a refusing trigger, a renamed table.
 */
#include "ui/core/settings.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_host.h"
#include "ui/core/db.h"

namespace tolvan::ui {
namespace {

using testing::TestHost;

Task<void> exec(Host& host, std::string sql) {
  DatabaseHandle db = co_await getDb(host);
  co_await db.execute(std::move(sql));
}

Task<Json> rows(Host& host, std::string sql) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await db.select(std::move(sql));
}

TEST(GetDb, AFailedOpenHoldsNothingAndTheNextCallOpensAgain) {
  testing::TempDir dir;
  const auto appData = dir.path() / "data";
  // An ordinary file takes the path, so the data folder cannot be created there and the open
  // fails.
  std::ofstream(appData) << "a file where the folder should be";
  TestHost t(appData);
  try {
    t.run(getDb(t.host()));
    ADD_FAILURE() << "the open should fail";
  } catch (const HostError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(appData.string()));
  }
  EXPECT_FALSE(t.host().heldDatabase);
  // With the obstacle gone, the same host must succeed on its second try.
  std::filesystem::remove(appData);
  DatabaseHandle db = t.run(getDb(t.host()));
  EXPECT_EQ(db.address(), "sqlite:tolvan.db");
  EXPECT_EQ(t.host().heldDatabase, "sqlite:tolvan.db");
  // The second open also ran the migrations, so this count has to follow when migrations are
  // added.
  EXPECT_EQ(t.run(rows(t.host(), "SELECT COUNT(*) AS n FROM _schema_migrations"))[0]["n"], 13);
}

TEST(LoadSettings, AnEmptyTableGivesExactlyTheDefaults) {
  TestHost t;
  Settings s = t.run(loadSettings(t.host()));
  EXPECT_EQ(s, DEFAULT_SETTINGS);
  // The comparison above would still hold if a default were dropped or changed, since both sides
  // would change together. The count, the two ends and two values are therefore pinned as
  // literals.
  ASSERT_EQ(s.entries().size(), 28u);
  EXPECT_EQ(s.entries().front().first, "woo_url");
  EXPECT_EQ(s.entries().back().first, "loyalty_transfer_pending");
  EXPECT_EQ(s.get("sync_page_size"), "25");
  EXPECT_EQ(s.get("loyalty_expire_enabled"), "no");
}

TEST(LoadSettings, NullReadsAsEmptyAndUnknownKeysAreCarried) {
  TestHost t;
  t.run(exec(t.host(), "INSERT INTO settings (key, value) VALUES ('zz_extra', 'kept'), ('currency', NULL), "
                       "('store_name', 'Quenmar')"));
  Settings s = t.run(loadSettings(t.host()));
  // A NULL row differs from a missing one: it overrides the default "EUR" with the empty text.
  EXPECT_EQ(s.get("currency"), "");
  EXPECT_EQ(s.get("store_name"), "Quenmar");
  // Two of the three rows replace known keys in place and one is appended: 28 + 1 = 29.
  ASSERT_EQ(s.entries().size(), 29u);
  EXPECT_EQ(s.entries().back(), (Settings::Entry{"zz_extra", "kept"}));
}

TEST(NormalizeStoreUrl, Table) {
  struct Case {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"  HTTP://Shop.Example/  ", "https://Shop.Example"},
      {"https://x.example/a/shop//", "https://x.example/a/shop"},
      {"https://shop.example", "https://shop.example"},
      {"HtTpS://Shop.Example:8443/Path", "https://Shop.Example:8443/Path"},
      {"shop.example", "https://shop.example"},
      {"ftp://x", "https://ftp://x"},
      {"", ""},
      {" \t\u00a0 ", ""},
      {"///", ""},
      {"https://", "https://https:"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeStoreUrl(c.typed), c.stored) << '"' << c.typed << '"';
}

TEST(SettingsTests, ConfiguredTaxAndPriceFlags) {
  Settings s = DEFAULT_SETTINGS;
  EXPECT_FALSE(isStoreConfigured(s));
  s.set("woo_url", "https://x");
  s.set("consumer_key", " ");
  // Two of the three values are filled here; the empty secret alone keeps the answer false.
  EXPECT_FALSE(isStoreConfigured(s));
  s.set("consumer_secret", "secret");
  EXPECT_TRUE(isStoreConfigured(s));  // a blank counts as content

  // The source must match "manual" exactly, so "Manual" gives 0 despite a rate of 21.
  struct TaxCase {
    const char* source;
    const char* rate;
    double expected;
  } taxes[] = {{"manual", "7.5", 7.5}, {"manual", "", 0},      {"manual", "abc", 0}, {"manual", "-4", -4},
               {"manual", "7,5", 0},   {"store", "21", 0},     {"none", "21", 0},    {"Manual", "21", 0}};
  for (const auto& c : taxes) {
    s.set("tax_source", c.source);
    s.set("tax_rate", c.rate);
    EXPECT_EQ(fallbackTaxRate(s), c.expected) << c.source << ' ' << c.rate;
  }
  // Only the exact text "0" turns the flag off; even " 0" with a leading blank leaves it on.
  for (const char* v : {"1", "", "no", "false", " 0"}) {
    s.set("tax_prices_include", v);
    EXPECT_TRUE(pricesIncludeTaxSetting(s)) << v;
  }
  s.set("tax_prices_include", "0");
  EXPECT_FALSE(pricesIncludeTaxSetting(s));
}

TEST(SettingsStoreTest, LoadTellsOnceAndSaveNormalisesIntoMemoryAndTable) {
  TestHost t;
  SettingsStore store(t.host());
  EXPECT_FALSE(store.state().loaded);
  EXPECT_EQ(store.state().data, DEFAULT_SETTINGS);
  int notices = 0;
  Subscription sub = store.subscribe([&](const SettingsState&) { ++notices; });
  t.run(store.load());
  EXPECT_TRUE(store.state().loaded);
  // One notice covers both the new data and the loaded flag, and subscribing gave none of its own.
  EXPECT_EQ(notices, 1);

  SettingsPatch patch = {{"woo_url", " http://Shop.Example/ "}, {"consumer_key", "ck"}, {"store_name", std::nullopt}};
  t.run(store.save(patch));
  EXPECT_EQ(patch[0].second, " http://Shop.Example/ ");  // the caller's record is left as it was
  EXPECT_EQ(store.state().data.get("woo_url"), "https://Shop.Example");
  EXPECT_EQ(store.state().data.get("store_name"), "");
  // Three keys were merged in one change, so the count rises by one, from 1 to 2.
  EXPECT_EQ(notices, 2);
  // The table was empty, so each upsert inserted a row and rowid order shows the order of the
  // writes.
  Json stored = t.run(rows(t.host(), "SELECT key, value FROM settings ORDER BY rowid"));
  EXPECT_EQ(stored, Json::parse(R"([{"key":"woo_url","value":"https://Shop.Example"},
                                    {"key":"consumer_key","value":"ck"},{"key":"store_name","value":""}])"));
}

TEST(SettingsStoreTest, AFailingSecondWriteKeepsMemoryAheadOfTheTable) {
  TestHost t;
  SettingsStore store(t.host());
  t.run(store.load());
  // Only the insert of "currency" is aborted. The patch puts it second, so one write comes before
  // the failure and one would follow it.
  t.run(exec(t.host(), "CREATE TRIGGER refuse_currency BEFORE INSERT ON settings WHEN NEW.key = 'currency' "
                       "BEGIN SELECT RAISE(ABORT, 'currency refused'); END"));
  SettingsPatch patch = {{"store_name", "Quenmar"}, {"currency", "USD"}, {"ticket_prefix", "T-"}};
  try {
    t.run(store.save(patch));
    ADD_FAILURE() << "the save should fail";
  } catch (const HostError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("currency refused"));
  }
  EXPECT_EQ(store.state().data.get("currency"), "USD");
  EXPECT_EQ(store.state().data.get("ticket_prefix"), "T-");
  // The first write stays because each upsert stands alone, and "ticket_prefix" was never tried,
  // though memory already holds all three.
  Json stored = t.run(rows(t.host(), "SELECT key, value FROM settings"));
  EXPECT_EQ(stored, Json::parse(R"([{"key":"store_name","value":"Quenmar"}])"));
}

TEST(SettingsStoreTest, AFailedLoadChangesNothing) {
  TestHost t;
  SettingsStore store(t.host());
  // The helper opens the database first, so the table exists to be renamed and the load's SELECT
  // then fails.
  t.run(exec(t.host(), "ALTER TABLE settings RENAME TO settings_gone"));
  int notices = 0;
  Subscription sub = store.subscribe([&](const SettingsState&) { ++notices; });
  EXPECT_THROW(t.run(store.load()), HostError);
  EXPECT_FALSE(store.state().loaded);
  EXPECT_EQ(notices, 0);
}

}  // namespace
}  // namespace tolvan::ui
