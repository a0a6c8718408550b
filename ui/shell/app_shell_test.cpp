/*
 * Drives the whole shell through a test harness and checks what the window holds at each stage:
 * unread settings, first-run setup, the tabs and a failed read. Most tests put settings rows in
 * the database before h.start(), because the start-up work decides from them what to show. They
 * then act as the user does, by typing, clicking and firing events, and wait for an element or a
 * row, since the work behind a click ends later than the click. The results are read both from the
 * rendered elements and from the database, so a test can tell a changed screen from a saved value.
 */
#include "ui/shell/app_shell.h"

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
using testing::ShellHarness;

// A store the till can reach, with the key pair it accepts.
struct Store {
  // The "ck_good" and "cs_good" typed or inserted by the tests match this pair; "cs_wrong" is what
  // brings the 401.
  Store() { server.store().setCredentials("ck_good", "cs_good"); }
  tolvan::testing::FakeStoreServer server;
};

// A closed sheet stays in the tree with data-open "0", so its presence proves nothing. A sheet
// that is missing altogether also counts as not open here.
bool sheetOpen(ShellHarness& h, const std::string& name) { return h.attr("sheet-" + name, "data-open") == "1"; }

// Call it before h.start(), so that the start-up work finds a complete connection and goes
// straight to the tabs. The values are pasted into the SQL text as they are and must not contain a
// quote.
void configure(ShellHarness& h, const std::string& url, const std::string& locale = "en") {
  h.exec("INSERT INTO settings (key, value) VALUES ('woo_url', '" + url +
         "'), ('consumer_key', 'ck_good'), ('consumer_secret', 'cs_good'), ('locale', '" + locale + "')");
}

TEST(AppShellTest, BeforeTheSettingsAreReadTheWindowHoldsOnlyClosedSheets) {
  ShellHarness h;
  h.mount();  // shown, its start-up work not yet run: the settings are unread
  h.renderAgain();
  const std::vector<std::string> shown = h.read([](const view::View& v) {
    std::vector<std::string> out;
    for (const auto& child : v.root().children) {
      out.push_back(child->tag + "#" + child->attribute("id").value_or("") + " open=" +
                    child->attribute("data-open").value_or("-"));
    }
    return out;
  });
  // Neither the setup form, the tabs nor the load failure may show yet, because which of them
  // applies is known only after the read. A child without data-open would appear as "open=-" and
  // fail the comparison.
  EXPECT_EQ(shown, (std::vector<std::string>{"dialog#sheet-language open=0", "dialog#sheet-about open=0"}));
}

TEST(AppShellTest, FirstRunChoosesTheLanguageThenSetsUpTheStoreThenShowsTheTabs) {
  Store store;
  ShellHarness h;
  h.start();

  // The language sheet lies over the setup form, and only it can end.
  ASSERT_TRUE(h.waitFor([](const view::View& v) { return view::findById(v.root(), "setup-woo_url") != nullptr; },
                        "the setup form"));
  // No locale row exists in this run, and that is what opens the sheet unasked.
  EXPECT_TRUE(sheetOpen(h, "language"));
  EXPECT_EQ(h.attr("sheet-language", "data-dismissible"), "0");
  EXPECT_FALSE(h.has("tab-sale"));
  EXPECT_EQ(h.text("language-en"), "English");
  // A close that the web view forced through anyway leaves it open.
  h.fire("sheet-language", view::Event{.type = "close"});
  // Without a new render the check would read the tree from before the close event and prove
  // nothing.
  h.renderAgain();
  EXPECT_TRUE(sheetOpen(h, "language"));

  h.click("language-es-ES");
  ASSERT_TRUE(h.waitFor(
      [](const view::View& v) {
        const auto* sheet = view::findById(v.root(), "sheet-language");
        return sheet && sheet->attribute("data-open") == "0";
      },
      "the language sheet to close"));
  // The form under the sheet must already be in the chosen language. The locale row is awaited
  // separately below, because the screen may change before the row is written.
  EXPECT_THAT(h.html(), HasSubstr(translate("es-ES", "setup.title")));
  h.waitUntil([&] { return h.setting("locale") == "es-ES"; }, "the language row");

  // The connection test runs on the typed values, normalised like a save.
  const std::string typedUrl = "http://" + store.server.url().substr(8) + "/";
  h.type("setup-woo_url", typedUrl);
  h.type("setup-consumer_key", "ck_good");
  h.type("setup-consumer_secret", "cs_good");
  h.click("setup-test");
  ASSERT_TRUE(h.waitForText("setup-test-result", translate("es-ES", "common.connection_ok")));
  EXPECT_EQ(h.attr("setup-test-result", "class"), "ok");

  // Enter in a field saves, and the tabs follow once the rows are written.
  h.keyUp("setup-consumer_secret", "Enter", "cs_good");
  ASSERT_TRUE(h.waitForId("tab-sale"));
  EXPECT_THAT(h.attr("tab-sale", "class").value_or(""), HasSubstr("active"));
  // The tabs replace the form; they do not lie over it as the language sheet did.
  EXPECT_FALSE(h.has("setup-woo_url"));
  EXPECT_EQ(h.setting("woo_url"), store.server.url());
  EXPECT_EQ(h.setting("consumer_secret"), "cs_good");
  // The start-up work logged this start in the fiscal event chain.
  EXPECT_EQ(h.query("SELECT type FROM fiscal_events")[0]["type"], "startup");
}

TEST(AppShellTest, TheConnectionTestShowsTheStoresRefusalAsTyped) {
  Store store;
  ShellHarness h;
  // With a locale row the language sheet stays closed and the expected texts can be plain English.
  h.exec("INSERT INTO settings (key, value) VALUES ('locale', 'en')");
  h.start();
  ASSERT_TRUE(h.waitForId("setup-woo_url"));
  h.type("setup-woo_url", store.server.url());
  h.type("setup-consumer_key", "ck_good");
  h.type("setup-consumer_secret", "cs_wrong");
  h.click("setup-test");
  // Read right after the click, before waiting for the answer, so this catches the state while the
  // test is under way.
  EXPECT_EQ(h.text("setup-test"), "Testing…");
  // An empty string means the attribute is present without a value. An enabled button would have
  // no such attribute and the comparison would fail.
  EXPECT_EQ(h.attr("setup-test", "disabled"), "");
  ASSERT_TRUE(h.waitFor([](const view::View& v) { return view::findById(v.root(), "setup-test-result") != nullptr; },
                        "the test result"));
  EXPECT_THAT(h.text("setup-test-result"), StartsWith("Error: GET products -> 401 "));
  EXPECT_THAT(h.text("setup-test-result"), HasSubstr("woocommerce_rest_cannot_view"));
  EXPECT_EQ(h.attr("setup-test-result", "class"), "error");
  // The label returns even after a refusal, so the user can correct the secret and test again.
  EXPECT_EQ(h.text("setup-test"), "Test connection");
  // Nothing was saved.
  EXPECT_EQ(h.setting("woo_url"), "<none>");
}

TEST(AppShellTest, AFailedSetupSaveKeepsTheFormWithItsErrorUntilASaveSucceeds) {
  Store store;
  ShellHarness h;
  h.exec("INSERT INTO settings (key, value) VALUES ('locale', 'en')");
  // Only the secret's row is refused, with a text of its own, so the message can be traced from
  // the database up to the form.
  h.exec("CREATE TRIGGER refuse_secret BEFORE INSERT ON settings WHEN NEW.key = 'consumer_secret' "
         "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  h.start();
  ASSERT_TRUE(h.waitForId("setup-woo_url"));
  h.type("setup-woo_url", store.server.url());
  h.type("setup-consumer_key", "ck_good");
  h.type("setup-consumer_secret", "cs_good");
  h.click("setup-save");
  ASSERT_TRUE(h.waitForId("setup-save-error"));
  EXPECT_THAT(h.text("setup-save-error"), StartsWith("Couldn't save: "));
  EXPECT_THAT(h.text("setup-save-error"), HasSubstr("disk says no"));
  // The window never showed the tabs, not even while the rows were being written.
  for (const std::string& message : h.sent()) EXPECT_THAT(message, Not(HasSubstr("topbar")));
  // The typed values stay in the form (the secret only as typed, never the stored one).
  EXPECT_EQ(h.attr("setup-woo_url", "data-prop-value"), store.server.url());

  // The second save needs no typing: it succeeds with the values the form kept.
  h.exec("DROP TRIGGER refuse_secret");
  h.click("setup-save");
  ASSERT_TRUE(h.waitForId("tab-sale"));
  EXPECT_EQ(h.setting("consumer_secret"), "cs_good");
}

// The secret is left out on purpose. The typed fields are still written, but the connection is
// incomplete, so setup stays; this is not an error and shows none.
TEST(AppShellTest, ASetupSaveWithAnEmptyFieldStaysWithoutAMessage) {
  ShellHarness h;
  h.exec("INSERT INTO settings (key, value) VALUES ('locale', 'en')");
  h.start();
  ASSERT_TRUE(h.waitForId("setup-woo_url"));
  h.type("setup-woo_url", "shop.example");
  h.type("setup-consumer_key", "ck_good");
  h.click("setup-save");
  h.waitUntil([&] { return h.setting("consumer_key") == "ck_good"; }, "the save");
  // The label turns back when the save has ended. Only then does the absence of an error or of the
  // tabs mean anything.
  ASSERT_TRUE(h.waitForText("setup-save", "Save and enter"));
  EXPECT_FALSE(h.has("setup-save-error"));
  EXPECT_FALSE(h.has("tab-sale"));
  EXPECT_EQ(h.attr("setup-woo_url", "data-prop-value"), "shop.example");
  // The row holds the normalised address while the field above still shows what was typed.
  EXPECT_EQ(h.setting("woo_url"), "https://shop.example");
}

// A locale row counts as a choice already made even if no dictionary matches it, so the user is
// not asked again.
TEST(AppShellTest, ALanguageWithoutADictionaryKeepsTheSheetClosedAndReadsEnglish) {
  ShellHarness h;
  h.exec("INSERT INTO settings (key, value) VALUES ('locale', 'fr')");
  h.start();
  ASSERT_TRUE(h.waitForId("setup-woo_url"));
  EXPECT_FALSE(sheetOpen(h, "language"));
  EXPECT_THAT(h.html(), HasSubstr(">Set up Tolvan<"));
}

TEST(AppShellTest, SettingsThatCannotBeReadShowTheFailureAndATryAgain) {
  ShellHarness h;
  // With the table renamed, the read fails with an error that names it; the rows themselves stay
  // untouched.
  h.exec("ALTER TABLE settings RENAME TO settings_away");
  h.start();
  ASSERT_TRUE(h.waitForId("settings-load-failed"));
  EXPECT_THAT(h.text("settings-load-error"), HasSubstr("settings"));
  EXPECT_FALSE(h.has("setup-woo_url"));
  // A failed read must not be mistaken for a first run, which would ask for language and store
  // again.
  EXPECT_FALSE(sheetOpen(h, "language"));

  h.exec("ALTER TABLE settings_away RENAME TO settings");
  h.click("settings-load-retry");
  ASSERT_TRUE(h.waitForId("setup-woo_url"));
  EXPECT_FALSE(h.has("settings-load-failed"));
  // The table is back but has no locale row, so the retry ends as a true first run does.
  EXPECT_TRUE(sheetOpen(h, "language"));
}

TEST(AppShellTest, TheTopBarSwitchesTabsAndOpensTheAboutSheet) {
  Store store;
  ShellHarness h;
  configure(h, store.server.url());
  h.start();
  ASSERT_TRUE(h.waitForId("tab-sale"));
  const std::vector<std::string> order = h.read([](const view::View& v) {
    std::vector<std::string> seen;
    const view::Element* bar = view::findByClass(v.root(), "topbar");
    // Waiting for tab-sale first makes sure the bar is drawn before it is used here. Each child
    // becomes one word, and an unexpected child without an id shows up as "?" in the comparison.
    for (const auto& child : bar->children) {
      seen.push_back(child->hasClass("brand") ? "brand:" + child->textContent()
                     : child->hasClass("spacer") ? std::string("spacer")
                                                 : child->attribute("id").value_or("?"));
    }
    return seen;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"brand:Tolvan", "tab-sale", "tab-customers", "tab-categories",
                                             "tab-products", "tab-sync", "spacer", "tab-settings", "tab-about"}));
  for (const char* tab : {"sale", "customers", "categories", "products", "sync", "settings", "about"}) {
    EXPECT_EQ(h.text(std::string("tab-") + tab), translate("en", std::string("nav.") + tab));
  }

  h.click("tab-customers");
  ASSERT_TRUE(h.waitForId("screen-customers"));
  EXPECT_EQ(h.attr("tab-customers", "class"), "tab active");
  // The whole class is compared, so a leftover "active" on the tab just left would fail.
  EXPECT_EQ(h.attr("tab-sale", "class"), "tab");

  // Leaving a tab discards its screen and its unsaved input.
  h.click("tab-settings");
  ASSERT_TRUE(h.waitForId("settings-store_name"));
  h.type("settings-store_name", "Not saved");
  // The typed text must have reached the form first; otherwise the empty field further down would
  // not prove that leaving the tab discarded it.
  h.waitUntil([&] { return h.attr("settings-store_name", "data-prop-value") == "Not saved"; },
            "the typed name");
  h.click("tab-sale");
  ASSERT_TRUE(h.waitForId("screen-sale"));
  h.click("tab-settings");
  ASSERT_TRUE(h.waitForId("settings-store_name"));
  EXPECT_EQ(h.attr("settings-store_name", "data-prop-value"), "");

  // About: the version, closed by Escape (a close the page reports) or its button.
  EXPECT_FALSE(sheetOpen(h, "about"));
  h.click("tab-about");
  ASSERT_TRUE(h.waitUntil([&] { return sheetOpen(h, "about"); }, "the About sheet"));
  EXPECT_EQ(h.attr("sheet-about", "data-dismissible"), "1");
  EXPECT_EQ(h.text("about-version"), "Version 0.8.0");
  // Unlike the language sheet on a first run, this one is dismissible, so the same close event
  // does close it.
  h.fire("sheet-about", view::Event{.type = "close"});
  ASSERT_TRUE(h.waitUntil([&] { return !sheetOpen(h, "about"); }, "Escape to close it"));
  h.click("tab-about");
  ASSERT_TRUE(h.waitUntil([&] { return sheetOpen(h, "about"); }, "the About sheet again"));
  h.click("about-close");
  ASSERT_TRUE(h.waitUntil([&] { return !sheetOpen(h, "about"); }, "its button to close it"));
}

TEST(AppShellTest, SavingAnEmptyStoreAddressBringsBackSetupAndThenAFreshSettingsTab) {
  Store store;
  ShellHarness h;
  configure(h, store.server.url());
  h.start();
  ASSERT_TRUE(h.waitForId("tab-settings"));
  h.click("tab-settings");
  ASSERT_TRUE(h.waitForId("settings-woo_url"));
  h.type("settings-store_name", "Quenmar");
  // Emptying the address makes the store count as not set up, which sends the shell back to the
  // setup form although the tabs were showing.
  h.type("settings-woo_url", "");
  h.click("settings-save");
  ASSERT_TRUE(h.waitForId("setup-woo_url"));
  EXPECT_FALSE(h.has("tab-settings"));
  // The stored secret is kept and not shown.
  EXPECT_EQ(h.attr("setup-consumer_secret", "data-prop-value"), "");
  EXPECT_EQ(h.attr("setup-consumer_secret", "placeholder"), CONSUMER_SECRET_STORED_PLACEHOLDER);

  // (The settings screen's save goes on writing behind the setup form.)
  h.waitUntil([&] { return h.setting("store_name") == "Quenmar"; }, "the settings save to write the name");
  h.type("setup-woo_url", store.server.url());
  // Only the address was typed again. The save must leave the stored secret alone although its
  // field is empty, as the last check confirms.
  h.click("setup-save");
  ASSERT_TRUE(h.waitForId("settings-woo_url"));
  // The shell still has Settings as its active tab, and the screen there is built anew from the
  // saved rows, hence the stored name in it.
  EXPECT_EQ(h.attr("tab-settings", "class"), "tab active");
  EXPECT_EQ(h.attr("settings-store_name", "data-prop-value"), "Quenmar");
  EXPECT_EQ(h.setting("consumer_secret"), "cs_good");
}

}  // namespace
}  // namespace tolvan::ui::shell
