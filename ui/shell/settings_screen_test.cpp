/*
 * Drives the settings screen through a rendered page and checks what it shows against the rows of
 * the settings table. ScreenHarness puts the screen alone on a page over its own SettingsStore: a
 * test seeds rows through the constructor or exec, then calls open, which loads the store and
 * builds the screen from it. After that the tests type, tick and click by element id and wait for
 * the page or the table to change, because saves and transfers finish some time after the click.
 * The last test runs the whole shell instead, since it has to leave the screen by its tabs and
 * come back.
 */
#include "ui/shell/settings_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/core/i18n.h"
#include "ui/shell/setup_form.h"
#include "ui/shell/shell_test_harness.h"

namespace tolvan::ui::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::PageHarness;
using testing::ShellHarness;

// The settings screen alone on a page, over its own settings store.
class ScreenHarness : public PageHarness {
 public:
  // `settingsSql` is the list of rows that follows VALUES, such as "('locale', 'en')". The rows go
  // in before open() loads the store, so the form copy starts from them; with empty text the table
  // is left as it is.
  explicit ScreenHarness(std::string settingsSql = {}) : store_(host()) {
    if (!settingsSql.empty()) exec("INSERT INTO settings (key, value) VALUES " + settingsSql);
  }
  ~ScreenHarness() override { close(); }

  // The order matters: the store is loaded first because the screen copies its form from it when
  // it is built. The page opens before the screen exists, so the callback draws nothing until
  // `screen_` is set, and the last render brings the screen up. The short default notice time lets
  // a test watch the notice go without waiting three seconds.
  void open(std::chrono::milliseconds noticeFor = std::chrono::milliseconds(150)) {
    t().run(store_.load());
    openPage([this](view::View& v) {
      if (screen_) screen_->render(v);
    });
    onLoop([&] {
      screen_ = std::make_unique<SettingsScreen>(context(), store_, noticeFor);
      page().markDirty();
    });
    renderAgain();
  }
  // The screen is destroyed on the loop, where it was built, and before the page closes. The
  // destructor calls this while the page and the store are still alive.
  void close() {
    onLoop([&] { screen_.reset(); });
    closePage();
  }
  // Returns a snapshot taken on the loop, so the test can compare it on its own thread while the
  // store goes on changing.
  Settings copy() {
    return onLoop([&] { return store_.state().data; });
  }

 private:
  SettingsStore store_;
  std::unique_ptr<SettingsScreen> screen_;
};

// Has no comma or semicolon at the end, so a test can append more rows with ", (...)".
constexpr const char* kConfigured =
    "('woo_url', 'https://shop.invalid'), ('consumer_key', 'ck_good'), ('consumer_secret', 'cs_topsecret_123'), "
    "('locale', 'en')";

TEST(PreviewTicketNumber, PadsTheCounterToFourCharacters) {
  struct Case {
    const char* prefix;
    const char* next;
    // Padding counts characters, not digits: "2.5" has three, so it gets one zero and gives
    // "02.5". "12345" is already longer than four and is not cut. "0", "abc" and the empty text
    // all fall back to 1, and the spaces around " 7 " are dropped before padding.
    const char* shown;
  } cases[] = {
      {"T-", "1", "T-0001"},   {"T-", "57", "T-0057"},   {"", "12345", "12345"}, {"T-", "0", "T-0001"},
      {"T-", "abc", "T-0001"}, {"T-", "", "T-0001"},     {"A/", " 7 ", "A/0007"}, {"", "2.5", "02.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(previewTicketNumber(c.prefix, c.next), c.shown) << c.prefix << c.next;
}

TEST(SettingsScreenTest, SaveWritesItsKeysAndTheRulesAndLeavesEverythingElse) {
  // The rows hold both keys the screen edits and keys that belong to other flows, so a save that
  // wrote too much would change one of the values checked below.
  ScreenHarness h(std::string(kConfigured) +
                  ", ('ticket_next_number', '57'), ('last_sync_at', '2025-03-01T09:00:00.000Z'), "
                  "('sync_time', '03:00, 14:00'), ('sync_enabled', '1'), ('open_carts', 'kept'), "
                  "('tax_source', 'store'), ('tax_rate', '10'), ('tax_classes', '3'), ('tax_signature', 'sig')");
  h.open();
  EXPECT_FALSE(h.has("settings-tax_rate"));  // store mode: no tax-rate field
  h.type("settings-store_name", "Quenmar");
  h.type("settings-currency", "USD");
  h.type("settings-sync_page_size", "500");
  h.type("settings-ticket_prefix", "T-");
  // A rule typed while loyalty was ticked is saved with loyalty unticked all the same.
  h.check("settings-loyalty_enabled", true);
  // The ratio field is drawn only after a render has seen the ticked box, so the test waits for it
  // before typing.
  ASSERT_TRUE(h.waitForId("settings-loyalty_earn_ratio"));
  h.type("settings-loyalty_earn_ratio", "2");
  h.check("settings-loyalty_enabled", false);
  h.click("settings-save");
  ASSERT_TRUE(h.waitForText("settings-saved", "Saved ✓"));
  EXPECT_EQ(h.attr("settings-saved", "class"), "ok");
  // The notice goes by itself.
  ASSERT_TRUE(h.waitFor([](const view::View& v) { return view::findById(v.root(), "settings-saved") == nullptr; },
                        "the saved notice to go"));

  struct Stored {
    const char* key;
    const char* value;
  } expected[] = {
      {"store_name", "Quenmar"},        {"currency", "USD"},
      {"sync_page_size", "500"},        {"ticket_prefix", "T-"},
      {"loyalty_earn_ratio", "2"},      {"loyalty_enabled", "0"},
      {"consumer_secret", "cs_topsecret_123"},
      // Not the screen's to write.
      {"tax_rate", "10"},               {"ticket_next_number", "57"},
      {"last_sync_at", "2025-03-01T09:00:00.000Z"},
      {"sync_time", "03:00, 14:00"},    {"sync_enabled", "1"},
      {"open_carts", "kept"},           {"tax_source", "store"},
      {"tax_signature", "sig"},         {"locale", "en"},
  };
  // Read from the table itself, so a value that only the form or the settings copy holds would not
  // pass.
  for (const Stored& s : expected) EXPECT_EQ(h.setting(s.key), s.value) << s.key;
  // The settings copy was read again after the save.
  EXPECT_EQ(h.copy().get("currency"), "USD");
}

TEST(SettingsScreenTest, AFailedSaveShowsItsErrorAndTheCopyFollowsTheTable) {
  ScreenHarness h(kConfigured);
  // Only the currency row is refused. The other keys can still be written, which gives a save that
  // fails part of the way.
  h.exec("CREATE TRIGGER refuse_currency BEFORE INSERT ON settings WHEN NEW.key = 'currency' "
         "BEGIN SELECT RAISE(ABORT, 'currency refused'); END");
  h.open();
  h.type("settings-store_name", "Quenmar");
  h.type("settings-currency", "USD");
  h.click("settings-save");
  ASSERT_TRUE(h.waitForId("settings-save-error"));
  EXPECT_THAT(h.text("settings-save-error"), StartsWith("Couldn't save: "));
  EXPECT_THAT(h.text("settings-save-error"), HasSubstr("currency refused"));
  EXPECT_FALSE(h.has("settings-saved"));
  // The form keeps what was typed; the settings copy holds what the table holds,
  // not the value that was never stored.
  EXPECT_EQ(h.attr("settings-currency", "data-prop-value"), "USD");
  h.waitUntil([&] { return h.copy().get("currency") == "EUR"; }, "the copy to be read again");
  EXPECT_EQ(h.copy().get("store_name"), "Quenmar");
  EXPECT_EQ(h.setting("currency"), "<none>");
}

TEST(SettingsScreenTest, TheTaxTextFollowsTheTaxMode) {
  // Two settings act independently: `source` picks the text and decides on the rate field, while
  // `include` "0" raises the warning whatever the source. The last case has both a store text and
  // the warning. The 3 in the texts is the `tax_classes` value seeded for every case.
  struct Case {
    const char* source;
    const char* include;
    bool rateField;
    std::string text;
    bool warning;
  } cases[] = {
      {"manual", "1", true, translate("en", "settings.tax_manual"), false},
      {"store", "1", false, translate("en", "settings.tax_from_store", {{"n", 3}}), false},
      {"none", "0", false, translate("en", "settings.tax_none"), true},
      {"store", "0", false, translate("en", "settings.tax_from_store", {{"n", 3}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " include " + c.include);
    ScreenHarness h(std::string(kConfigured) + ", ('tax_classes', '3'), ('tax_source', '" + c.source +
                    "'), ('tax_prices_include', '" + c.include + "')");
    h.open();
    EXPECT_EQ(h.has("settings-tax_rate"), c.rateField);
    EXPECT_EQ(h.text("settings-tax-text"), c.text);
    EXPECT_EQ(h.attr("settings-tax-text", "class"), "muted");
    EXPECT_EQ(h.has("settings-tax-warning"), c.warning);
    if (c.warning) {
      EXPECT_EQ(h.attr("settings-tax-warning", "class"), "error");
      EXPECT_EQ(h.text("settings-tax-warning"), translate("en", "settings.tax_excluded_warning"));
    }
  }
}

// Nothing is saved in this test, so each change seen in the preview comes from the form alone.
TEST(SettingsScreenTest, ThePreviewFollowsTheFormAtOnce) {
  ScreenHarness h(std::string(kConfigured) + ", ('ticket_next_number', '7')");
  h.open();
  auto preview = [&] { return h.text("settings-preview"); };
  // Counts the surcharge lines inside the preview, which must be on the page because the lookup is
  // dereferenced unchecked by the lambda.
  auto rows = [&] {
    return h.read([](const view::View& v) {
      return view::findAllByClass(*view::findById(v.root(), "settings-preview"), "receipt-discount").size();
    });
  };
  // With no shop name the receipt opens with the word "Ticket", and with no prefix the counter 7
  // shows as "0007".
  EXPECT_THAT(preview(), StartsWith("Ticket"));
  EXPECT_EQ(h.text("settings-preview-number"), "0007");
  EXPECT_EQ(rows(), 1u);
  // The sample amounts fit together: a list price of 8 with 12.5% on top is 9, and 9 plus the
  // second line's 1.2 gives the total of 10.2.
  EXPECT_THAT(preview(), HasSubstr("2× " + translate("en", "settings.sample1") + formatMoney(9, "EUR")));
  EXPECT_THAT(preview(), HasSubstr(formatMoney(8, "EUR") + " +12.5%"));

  h.type("settings-store_name", "Quenmar");
  h.type("settings-ticket_prefix", "T-");
  // An emptied currency is not replaced by the default: the amounts below end in the space that
  // would stand before the currency, as in "1.20 ".
  h.type("settings-currency", "");
  h.check("settings-ticket_show_surcharge", false);
  h.renderAgain();
  EXPECT_THAT(preview(), StartsWith("Quenmar"));
  EXPECT_EQ(h.text("settings-preview-number"), "T-0007");
  EXPECT_EQ(rows(), 0u);
  EXPECT_THAT(preview(), HasSubstr("1× " + translate("en", "settings.sample2") + "1.20 "));
  EXPECT_THAT(preview(), HasSubstr("10.20 "));
  h.check("settings-ticket_show_surcharge", true);
  h.renderAgain();
  EXPECT_EQ(rows(), 1u);
}

TEST(SettingsScreenTest, TheStoredSecretNeverReachesThePage) {
  ScreenHarness h(kConfigured);
  h.open();
  // Searches the whole page, so a secret placed in any attribute or text would be found, not just
  // one in the field's value.
  EXPECT_THAT(h.html(), Not(HasSubstr("cs_topsecret_123")));
  EXPECT_EQ(h.attr("settings-consumer_secret", "type"), "password");
  EXPECT_EQ(h.attr("settings-consumer_secret", "data-prop-value"), "");
  EXPECT_EQ(h.attr("settings-consumer_secret", "placeholder"), CONSUMER_SECRET_STORED_PLACEHOLDER);

  // A save without a typed secret keeps the stored one.
  h.click("settings-save");
  ASSERT_TRUE(h.waitForId("settings-saved"));
  EXPECT_EQ(h.setting("consumer_secret"), "cs_topsecret_123");

  // A typed secret replaces it; once stored it is not shown either.
  h.type("settings-consumer_secret", "cs_new_456");
  h.click("settings-save");
  // The notice of the first save may still be showing, so the second save is recognised by its
  // row. The field is waited for separately, because the row can be stored before the form has
  // emptied the field.
  h.waitUntil([&] { return h.setting("consumer_secret") == "cs_new_456"; }, "the new secret");
  ASSERT_TRUE(h.waitUntil([&] { return h.attr("settings-consumer_secret", "data-prop-value") == ""; },
                        "the field to empty"));
  EXPECT_THAT(h.html(), Not(HasSubstr("cs_new_456")));
  EXPECT_THAT(h.html(), Not(HasSubstr("cs_topsecret_123")));
}

TEST(SettingsScreenTest, ChoosingALanguageSavesItAloneAndSwitchesAtOnce) {
  ScreenHarness h(kConfigured);
  h.open();
  EXPECT_EQ(h.attr("settings-locale", "data-prop-value"), "en");
  // An edit left unsaved on purpose: if choosing a language saved the whole form, this name would
  // turn up in the table at the end.
  h.type("settings-store_name", "Not saved");
  h.choose("settings-locale", "es-ES");
  h.renderAgain();
  // Checked before waiting for the row, since the page has to change language without waiting for
  // the write. The angle brackets make the title match as an element's full text.
  EXPECT_THAT(h.html(), HasSubstr(">" + translate("es-ES", "settings.title") + "<"));
  h.waitUntil([&] { return h.setting("locale") == "es-ES"; }, "the language row");
  EXPECT_EQ(h.setting("store_name"), "<none>");
}

// The points kept by the till, moved to the store's loyalty extension.
struct TransferCase {
  const char* what;
  // Makes the store answer the points request for customer 7 with status 500.
  bool postFails;
  std::string message;  // shown after the transfer; empty when the box goes
  // The `loyalty_source` expected afterwards: "store" once the points have moved, "local" while
  // the till still keeps them.
  const char* source;
  // The `loyalty_transfer_pending` expected afterwards; "1" keeps the box on offer.
  const char* pending;
};

TEST(SettingsScreenTest, TheTransferBoxMovesThePointsOrStaysForAnotherTry) {
  const TransferCase cases[] = {
      {"all moved", false, "", "store", "0"},
      {"the store refuses", true, translate("en", "loyalty.transfer_failed", {{"n", 1}}), "local", "1"},
  };
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.what);
    tolvan::testing::FakeStoreServer server;
    server.store().setCredentials("ck_good", "cs_good");
    server.store().setLoyaltyPresent(true);
    tolvan::testing::StoreCustomer customer;
    customer.id = 7;
    customer.email = "c7@example.com";
    server.store().addCustomer(customer);
    if (c.postFails) {
      server.store().addFault(tolvan::testing::StoreFault::serverError(
          "POST", server.store().loyaltyPath("customers/7/points"), 500));
    }
    ScreenHarness h("('woo_url', '" + server.url() +
                    "'), ('consumer_key', 'ck_good'), ('consumer_secret', 'cs_good'), ('locale', 'en'), "
                    "('loyalty_enabled', '1'), ('loyalty_source', 'local'), ('loyalty_transfer_pending', '1')");
    // Customer 7 also exists in the fake store and can receive points. Customer -5 does not, so it
    // is counted as skipped: the box says 1 customer with 120 points and 1 skipped, not 2
    // customers with 150.
    h.exec("INSERT INTO customers (id, email) VALUES (7, 'c7@example.com'), (-5, 'offline@example.com')");
    h.exec("INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) VALUES "
           "(7, 120, 120, 'earned', '2025-03-01T09:00:00.000Z'), (-5, 30, 30, 'earned', '2025-03-01T09:00:00.000Z')");
    // The balances on the customers repeat what the ledger rows add up to, so both sources agree
    // on 120 and 30.
    h.exec("UPDATE customers SET loyalty_points = 120 WHERE id = 7");
    h.exec("UPDATE customers SET loyalty_points = 30 WHERE id = -5");
    h.open();
    ASSERT_TRUE(h.waitForId("settings-transfer-detail"));
    EXPECT_EQ(h.text("settings-transfer-detail"),
              translate("en", "loyalty.transfer_detail", {{"customers", 1}, {"points", 120}}));
    EXPECT_THAT(h.text("settings-transfer"), HasSubstr(translate("en", "loyalty.transfer_skipped", {{"n", 1}})));

    h.click("settings-transfer-upload");
    if (c.message.empty()) {
      // The skipped customer does not hold the box open: it goes once customer 7's points have
      // arrived.
      ASSERT_TRUE(h.waitFor([](const view::View& v) { return view::findById(v.root(), "settings-transfer") == nullptr; },
                            "the box to go"));
      EXPECT_EQ(server.store().loyaltyBalance(7), 120);
    } else {
      ASSERT_TRUE(h.waitForText("settings-transfer-message", c.message));
      // An absent attribute means the button can be pressed again after the failure.
      EXPECT_EQ(h.attr("settings-transfer-upload", "disabled"), std::nullopt);
      // The counts stay those read when the box was shown.
      EXPECT_EQ(h.text("settings-transfer-detail"),
                translate("en", "loyalty.transfer_detail", {{"customers", 1}, {"points", 120}}));
    }
    EXPECT_EQ(h.setting("loyalty_source"), c.source);
    EXPECT_EQ(h.setting("loyalty_transfer_pending"), c.pending);
  }
}

TEST(SettingsScreenTest, ATestAnswerThatComesAfterTheScreenWasLeftIsDropped) {
  tolvan::testing::FakeStoreServer server;
  server.store().setCredentials("ck_good", "cs_good");
  // The connection test asks for products, so this delay keeps it running long enough to switch
  // tabs and back before the answer.
  server.store().addFault(
      tolvan::testing::StoreFault::slow("GET", server.store().wcPath("products"), std::chrono::milliseconds(400)));
  ShellHarness h;
  h.exec("INSERT INTO settings (key, value) VALUES ('woo_url', '" + server.url() +
         "'), ('consumer_key', 'ck_good'), ('consumer_secret', 'cs_good'), ('locale', 'en')");
  h.start();
  ASSERT_TRUE(h.waitForId("tab-settings"));
  h.click("tab-settings");
  ASSERT_TRUE(h.waitForId("settings-test"));
  h.click("settings-test");
  // Seeing this text proves the test was running when the screen was left; without it the checks
  // at the end would prove nothing.
  ASSERT_TRUE(h.waitForText("settings-test", "Testing…"));
  h.click("tab-sale");
  ASSERT_TRUE(h.waitForId("screen-sale"));
  h.click("tab-settings");
  // The screen shown on return has its own fields with no test running, so the button is back to
  // its resting text although the old request is still open.
  ASSERT_TRUE(h.waitForText("settings-test", "Test connection"));
  // Let the slow answer arrive, then look again.
  h.waitUntil([&] { return !server.store().requestsTo("GET", server.store().wcPath("products")).empty(); },
            "the store to be asked");
  // 700 ms is well over the 400 ms delay. Without the pause the checks below could pass just
  // because the answer had not come yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  h.renderAgain();
  EXPECT_FALSE(h.has("settings-test-result"));
  EXPECT_EQ(h.text("settings-test"), "Test connection");
}

}  // namespace
}  // namespace tolvan::ui::shell
