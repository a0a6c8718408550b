/*
 * Checks the dictionaries, translation, language names and the money and date formats against
 * fixed expected texts. The dictionary tests read the compiled-in JSON directly and compare the
 * languages with each other and with a key list kept here; the later tests go through the public
 * functions. Money and date results depend on ICU's default locale, which is shared by the whole
 * process, so those tests set it for the length of a block and put it back. Expected dates are
 * worked out from the machine's own time zone, so they hold wherever the tests run.
 */
#include "ui/core/i18n.h"

#include <unicode/locid.h>

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_host.h"
#include "ui/core/settings.h"

namespace tolvan::ui {

namespace embedded {
// These declarations have to match the definitions they link to, member order and types included.
// They stand outside the unnamed namespace because names declared inside it would have internal
// linkage and not reach those definitions.
struct File { std::string_view name; std::string_view data; };
extern const File kLocales[];
// The array is declared without a bound, so its length has to come from this count.
extern const std::size_t kLocaleCount;
}  // namespace embedded

namespace {

// The keys the screens use, family by family.
struct Family {
  // The part of the key before its first dot.
  std::string name;
  // The rest of each key, which may hold a dot of its own, as "err.download" does.
  std::vector<std::string> keys;
};

// Holds the list that the dictionaries are checked against. A new key belongs here as well as in
// both dictionaries, and the count expected in the dictionary test changes with it.
const std::vector<Family>& keyList() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<Family> families = {
      {"common", {"cancel", "create", "close", "back", "prev", "next", "save", "saving", "saved", "search", "email",
                  "phone", "first_name", "last_name", "store_url", "store_url_https", "consumer_key",
                  "consumer_secret", "testing", "test_connection", "connection_ok", "save_failed", "total", "vat",
                  "no_results", "stock", "ticket", "invalid_amount", "invalid_quantity"}},
      {"nav", {"sale", "customers", "categories", "products", "sync", "settings", "about"}},
      {"about", {"version", "close"}},
      {"setup", {"title", "intro", "save_enter"}},
      {"sale", {"scan_placeholder", "search_placeholder", "all", "search_category", "on_sale", "featured",
                "variants", "top_sellers", "no_products", "no_match", "empty_cart", "net", "tax", "customer_named",
                "add_customer", "clear", "checkout", "no_variations"}},
      {"custom", {"button", "title", "hint", "name", "price", "qty", "add", "name_ph"}},
      {"cart", {"tab", "new", "close", "close_title", "close_warning", "close_confirm"}},
      {"discount", {"open", "list_price", "none", "manual", "apply", "badge", "surcharge_badge", "resulting",
                    "resulting_up", "resulting_none"}},
      {"checkout", {"method", "method_cash", "method_card", "method_other", "tendered", "tendered_cash",
                    "exact_hint", "split", "parts", "rest", "rest_hint", "remaining", "change", "confirm", "payment",
                    "new_sale", "print"}},
      {"update", {"tab", "title", "no_notes", "warning", "install", "installing", "downloading",
                  "downloading_percent", "later", "check", "checking", "err.download", "err.install"}},
      {"settings", {"title", "store_heading", "sync_page_size", "sync_page_size_hint", "auto_sync", "sync_time",
                    "sync_many_times", "sync_times", "sync_times_hint", "store_name", "currency", "tax_rate",
                    "tax_from_store", "tax_none", "tax_manual", "tax_excluded_warning", "language",
                    "ticket_heading", "ticket_prefix", "ticket_prefix_hint", "ticket_header", "ticket_footer",
                    "ticket_show_surcharge", "ticket_show_surcharge_hint", "ticket_footer_ph", "preview", "sample1",
                    "sample2"}},
      {"sync", {"title", "last", "never", "pending", "customers_pending", "failed", "syncing", "sync_now", "full",
                "full_hint", "full_confirm", "configure_first", "result", "products", "variations", "categories",
                "customers", "orders_pushed", "customers_pushed", "categories_pushed", "categories_pending",
                "errors"}},
      {"customers", {"title", "new", "created", "unsynced", "none"}},
      {"history", {"loading", "load_web", "loading_web", "none", "source.till", "source.web", "summary",
                   "web_unavailable", "unsynced_customer"}},
      {"customerpicker", {"title", "search", "new_unsynced", "create_select"}},
      {"categories", {"title", "intro", "offline", "name", "slug", "slug_hint", "description", "products", "edit",
                      "delete", "deleting", "delete_title", "delete_warning", "deleted", "saved", "none", "new",
                      "create", "created", "unsynced", "local_hint", "delete_warning_local"}},
      {"products", {"title", "intro", "offline", "from_sync", "never_synced", "search", "edit", "load_failed",
                    "name", "short_description", "short_description_hint", "regular_price", "price_hint",
                    "sale_price", "sale_price_hint", "variation_note", "manage_stock", "manage_stock_hint",
                    "quantity", "status_label", "status.instock", "status.outofstock", "status.onbackorder", "units",
                    "error.price_required", "error.price_invalid", "error.sale_not_lower", "saved", "none",
                    "page"}},
      {"loyalty", {"balance", "use_max", "applied", "rate", "receipt_line", "heading", "enabled", "enabled_hint",
                   "source_label", "source.store", "source.local", "source.off", "source_hint", "store_managed",
                   "earn_ratio", "earn_ratio_hint", "redeem_ratio", "redeem_ratio_hint", "expire_enabled",
                   "expire_days", "expire_days_hint", "transfer_title", "transfer_detail", "transfer_skipped",
                   "transfer_upload", "transfer_discard", "transfer_working", "transfer_done", "transfer_failed",
                   "points_title", "points_balance", "points_none", "history_unavailable", "unsynced_customer",
                   "type.earned", "type.spent", "type.adjusted", "type.expired", "type.transferred"}},
  };
  return families;
}

// Joins family and name with a dot: "update" and "err.download" give "update.err.download". A name
// listed twice would appear twice here and so be counted twice.
std::vector<std::string> allKeys() {
  std::vector<std::string> keys;
  for (const Family& family : keyList()) {
    for (const std::string& name : family.keys) keys.push_back(family.name + "." + name);
  }
  return keys;
}

// Collects the names between braces: "{pct}% of {total}" gives pct and total. Being a set, the
// result ignores order and repeats, so a translation may move a placeholder or use it more often.
std::set<std::string> placeholdersOf(const std::string& text) {
  std::set<std::string> names;
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    // An opening brace with no closing one after it ends the scan, since no later one could be
    // closed either.
    if (close == std::string::npos) break;
    names.insert(text.substr(open + 1, close - open - 1));
  }
  return names;
}

// The compiled-in documents as they are, not through translate, whose fallbacks
// would hide a key missing from one language.
std::map<std::string, nlohmann::json> documents() {
  // Keyed by file name with its extension, such as "en.json", not by language code. Text that is
  // not valid JSON makes parse throw, which fails the calling test.
  std::map<std::string, nlohmann::json> docs;
  for (std::size_t i = 0; i < embedded::kLocaleCount; ++i) {
    docs[std::string(embedded::kLocales[i].name)] = nlohmann::json::parse(embedded::kLocales[i].data);
  }
  return docs;
}

// Accepts a non-empty string on one line with no angle brackets. The type check has to come first,
// because get_ref throws for a value that is not a string.
bool isPlainText(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.find_first_of("\r\n<>") == std::string::npos;
}

TEST(Dictionaries, TheLanguagesAreTheCompiledInDocumentsInPlainTextOrder) {
  EXPECT_EQ(availableLocales(), (std::vector<std::string>{"en", "es-ES"}));
}

// Compares in three steps: the listed keys exist in both documents, each English key has a Spanish
// partner with the same placeholders, and no Spanish key lacks an English one. A key that both
// documents hold but the list lacks does not fail.
TEST(Dictionaries, BothHoldTheListedKeysAndTheSameKeysWithTheSamePlaceholders) {
  const std::vector<std::string> keys = allKeys();
  // Guards the list itself: dropping a key from it by mistake would otherwise just check less.
  // Adding or removing a key on purpose means changing this number.
  ASSERT_EQ(keys.size(), 272u);
  auto docs = documents();
  ASSERT_EQ(docs.size(), 2u);
  // On a missing name, operator[] would insert a null document instead of failing; the is_object
  // checks below stop the test in that case. Inserting into a std::map leaves earlier references
  // valid, so `en` survives the second lookup.
  const nlohmann::json& en = docs["en.json"];
  const nlohmann::json& es = docs["es-ES.json"];
  ASSERT_TRUE(en.is_object());
  ASSERT_TRUE(es.is_object());
  for (const std::string& key : keys) {
    EXPECT_TRUE(en.contains(key)) << key;
    EXPECT_TRUE(es.contains(key)) << key;
  }
  // The permitted placeholder names. Comparing the two languages cannot reveal a misspelling made
  // in both, but this set does.
  const std::set<std::string> placeholderNames = {"amount", "code",  "customers", "label", "message",
                                                  "n",      "name",  "pct",       "percent", "points",
                                                  "price",  "rate",  "total",     "version", "when"};
  for (const auto& [key, value] : en.items()) {
    SCOPED_TRACE(key);
    // Has to stop the test rather than just record a failure, because es[key] on a const object is
    // undefined when the key is absent.
    ASSERT_TRUE(es.contains(key));
    ASSERT_TRUE(isPlainText(value)) << value;
    ASSERT_TRUE(isPlainText(es[key])) << es[key];
    const auto names = placeholdersOf(value.get<std::string>());
    EXPECT_EQ(names, placeholdersOf(es[key].get<std::string>()));
    for (const std::string& name : names) EXPECT_TRUE(placeholderNames.count(name)) << name;
  }
  // The loop above starts from the English keys, so it cannot notice a key that only the Spanish
  // document has.
  for (const auto& [key, value] : es.items()) EXPECT_TRUE(en.contains(key)) << key;
}

// Joins each prefix with its possible values, such as "checkout.method_" and "cash", and looks the
// result up in both documents. A new value for one of these prefixes needs an entry here and a
// text in each language.
TEST(Dictionaries, EveryKeyFormedAtRunTimeExists) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> formed = {
      {"checkout.method_", {"cash", "card", "other"}},
      {"history.source.", {"till", "web"}},
      {"loyalty.source.", {"store", "local", "off"}},
      {"loyalty.type.", {"earned", "spent", "adjusted", "expired", "transferred"}},
      {"products.error.", {"price_required", "price_invalid", "sale_not_lower"}},
      {"products.status.", {"instock", "outofstock", "onbackorder"}},
      {"update.err.", {"download", "install"}},
  };
  const auto docs = documents();
  for (const auto& [name, doc] : docs) {
    for (const auto& [prefix, values] : formed) {
      // Asks the documents directly, since translate would answer a missing Spanish key with the
      // English text.
      for (const std::string& value : values) EXPECT_TRUE(doc.contains(prefix + value)) << name << " " << prefix + value;
    }
  }
}

// Compares whole texts, so each row shows which step answered: "Efectivo" comes from the Spanish
// dictionary, "Cash" from the English one, and the key itself from neither.
TEST(Translate, FallsBackToEnglishThenToTheKey) {
  struct Case {
    std::string code;
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {"en", "checkout.method_cash", "Cash"},
      {"es-ES", "checkout.method_cash", "Efectivo"},
      {"fr", "checkout.method_cash", "Cash"},       // no dictionary: English
      {"", "checkout.method_cash", "Cash"},         // no language chosen yet: English
      {"es", "checkout.method_cash", "Cash"},       // codes match whole, not by prefix
      {"es-ES", "no.such_key", "no.such_key"},      // in no dictionary: the key
      {"fr", "no.such_key", "no.such_key"},
  };
  for (const Case& c : cases) EXPECT_EQ(translate(c.code, c.key), c.expected) << c.code << " " << c.key;
}

// Each entry is applied to the text the previous ones left behind, which makes the order of the
// list part of the result.
TEST(Translate, FillsPlaceholdersLiterallyInOrder) {
  struct Case {
    std::string code;
    std::string key;
    Params params;
    std::string expected;
  };
  // Numbers reach the text through double, yet 3 is written "3" and not "3.0". In the discount row
  // the minus sign and the percent sign belong to the dictionary text; the value passed is a plain
  // 10.
  const Case cases[] = {
      {"en", "cart.tab", {{"n", 3}}, "Ticket 3"},
      {"es-ES", "cart.tab", {{"n", 2.5}}, "Ticket 2.5"},
      {"en", "cart.tab", {{"n", 1e21}}, "Ticket 1e+21"},           // shortest form, as the web writes it
      {"en", "cart.tab", {{"other", "x"}}, "Ticket {n}"},           // no entry for it: left as is
      {"en", "cart.tab", {{"n", "$1 \\1 {n}"}}, "Ticket $1 \\1 {n}"}, // the value is text, not a pattern
      {"en", "cart.tab", {{"n", "{m}"}, {"m", "7"}}, "Ticket 7"},   // a later entry fills an earlier value
      {"en", "cart.tab", {{"m", "7"}, {"n", "{m}"}}, "Ticket {m}"}, // but not an earlier entry a later value
      {"en", "discount.resulting", {{"pct", 10}, {"total", "€9.00"}}, "−10% off. Line: €9.00"},
      {"en", "no.key {n} {n}", {{"n", "x"}}, "no.key x x"},         // every occurrence; the key is a text too
  };
  for (const Case& c : cases) EXPECT_EQ(translate(c.code, c.key, c.params), c.expected) << c.key;
  // Without params nothing is filled in, so the placeholder itself stays visible.
  EXPECT_EQ(translate("en", "cart.tab"), "Ticket {n}");
  EXPECT_EQ(translate("es-ES", "cart.tab"), "Ticket {n}");
}

// Calls useT afresh after each save, because a T holds its own copy of the locale and would go on
// translating into the earlier language.
TEST(UseT, FollowsTheLocaleSettingInMemory) {
  // Declared before the store so that it is destroyed after it, as the store is built on this
  // host.
  testing::TestHost t;
  SettingsStore store(t.host());
  EXPECT_EQ(useT(store)("checkout.method_card"), "Card");  // the default, empty locale
  t.run(store.save({{"locale", std::string("es-ES")}}));
  EXPECT_EQ(useT(store).locale(), "es-ES");
  // A parameter with no matching placeholder changes nothing.
  EXPECT_EQ(useT(store)("checkout.method_card", {{"unused", 1}}), "Tarjeta");
  // The setting may name a language without a dictionary; the texts then come out in English.
  t.run(store.save({{"locale", std::string("de")}}));
  EXPECT_EQ(useT(store)("checkout.method_card"), "Card");
}

TEST(LanguageName, IsTheLanguagesOwnNameOrTheCode) {
  EXPECT_EQ(languageName("en"), "English");
  EXPECT_EQ(languageName("es-ES"), "español de España");
  EXPECT_EQ(languageName("fr"), "français");
  // These come back unchanged, "es_ES" among them: with an underscore instead of a hyphen it gets
  // no name, though "es-ES" does.
  for (const char* refused : {"", "xx", "es_ES", "!!"}) EXPECT_EQ(languageName(refused), refused);
}

// Sets ICU's default locale (the regional format) for one test and puts it back.
class RegionalFormat {
 public:
  // The current default is copied in the initialiser, before the body replaces it; the other way
  // round there would be nothing left to restore.
  explicit RegionalFormat(const char* name) : saved_(icu::Locale::getDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(name), status);
  }
  // Runs at the end of the enclosing block, on an early return too, so a later test does not
  // inherit this format.
  ~RegionalFormat() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved_, status);
  }

 private:
  icu::Locale saved_;
};

// One row for both money tests: the amount, the code as passed in, and the exact text expected.
struct MoneyCase {
  double amount;
  std::string currency;
  std::string expected;
};

TEST(FormatMoney, FollowsTheRegionalFormatNotTheInterfaceLanguage) {
  // The Spanish format puts a no-break space before the symbol. With an ordinary space the texts
  // would look alike in a failure message and still differ.
  const std::string nbsp = "\u00A0";
  {
    RegionalFormat spain("es_ES");
    const MoneyCase cases[] = {
        {12.5, "EUR", "12,50" + nbsp + "€"},
        {12.5, "eur", "12,50" + nbsp + "€"},        // any letter case
        {1234.5, "EUR", "1234,50" + nbsp + "€"},    // no grouping below five digits in Spain
        {12345.5, "EUR", "12.345,50" + nbsp + "€"},
        {1234.5, "JPY", "1235" + nbsp + "JPY"},     // no minor unit; a half goes up
        {12.5, "XYZ", "12,50" + nbsp + "XYZ"},      // well formed, no such currency: its letters
    };
    for (const MoneyCase& c : cases) EXPECT_EQ(formatMoney(c.amount, c.currency), c.expected) << c.amount << " " << c.currency;
    EXPECT_EQ(formatMoney(12.5), "12,50" + nbsp + "€");  // EUR when no code is passed
  }
  {
    RegionalFormat us("en_US");
    // 1.005 is stored as slightly less than 1.005, yet this path gives 1.01 because it rounds the
    // shortest decimal form. The fallback form in the next test rounds the stored value and gives
    // 1.00.
    const MoneyCase cases[] = {
        {12.5, "EUR", "€12.50"},
        {1234.5, "EUR", "€1,234.50"},
        {1234.5, "JPY", "¥1,235"},
        {1.005, "EUR", "€1.01"},     // rounds the number as written, not its binary value
        {0.125, "EUR", "€0.13"},     // a half goes away from zero, not to even
        {-0.125, "EUR", "-€0.13"},
        {-3, "usd", "-$3.00"},
    };
    for (const MoneyCase& c : cases) EXPECT_EQ(formatMoney(c.amount, c.currency), c.expected) << c.amount << " " << c.currency;
  }
  {
    RegionalFormat none("en_US_POSIX");  // the C locale: no regional choice, shown as a browser would
    // The same text as the en_US block expects for this amount.
    EXPECT_EQ(formatMoney(1234.5, "EUR"), "€1,234.50");
  }
}

TEST(FormatMoney, ACodeThatIsNotThreeLettersGivesTwoDecimalsABlankAndTheCode) {
  RegionalFormat spain("es_ES");  // the fallback form ignores the regional format
  // "€" takes three bytes in UTF-8, so a check of length alone would let it through as a code. The
  // sign depends on the amount being below zero, not on the rounded digits: -0.001 keeps its minus
  // as "-0.00", while -0.0 is not below zero and loses it. 99.999 carries over into a third digit
  // before the point.
  const MoneyCase cases[] = {
      {12.5, "EURO", "12.50 EURO"},
      {12.5, "", "12.50 "},
      {-3, "EU", "-3.00 EU"},
      {1234567.891, "E1R", "1234567.89 E1R"},  // a digit is not a letter; no grouping
      {1.005, "€", "1.00 €"},                   // the exact value of 1.005 lies below the half
      {0.125, "XX", "0.13 XX"},                 // an exact half goes away from zero
      {-0.125, "XX", "-0.13 XX"},
      {-0.0, "XX", "0.00 XX"},
      {-0.001, "XX", "-0.00 XX"},
      {9.995, "XX", "9.99 XX"},
      {99.999, "XX", "100.00 XX"},
  };
  // The brackets make an empty code visible in a failure message.
  for (const MoneyCase& c : cases) EXPECT_EQ(formatMoney(c.amount, c.currency), c.expected) << c.amount << " [" << c.currency << "]";
}

// Builds the expected texts from the C library's local time, so the test compares two separate
// conversions of one moment.
TEST(FormatDates, ReadLikeTheBrowsersLocaleStringsInTheRegionalFormat) {
  // The local day can differ from the UTC one: at UTC+2 this is 00:13:20 on the 15th.
  const std::int64_t moment = 1700000000000;  // 2023-11-14 22:13:20 UTC, shown in local time
  const std::time_t seconds = moment / 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_mon counts from 0 and tm_year from 1900, so 10 and 123 become November 2023.
  const int day = local.tm_mday, month = local.tm_mon + 1, year = local.tm_year + 1900;
  const int hour = local.tm_hour, minute = local.tm_min, second = local.tm_sec;
  {
    RegionalFormat spain("es_ES");
    const std::string date = fmt::format("{}/{}/{}", day, month, year);
    EXPECT_EQ(formatDate(moment), date);
    // The hour is written without a leading zero, minutes and seconds always with two digits.
    EXPECT_EQ(formatDateTime(moment), fmt::format("{}, {}:{:02}:{:02}", date, hour, minute, second));
  }
  {
    RegionalFormat us("en_US");
    const std::string date = fmt::format("{}/{}/{}", month, day, year);
    EXPECT_EQ(formatDate(moment), date);
    // Turns 0 to 23 into a 12-hour clock: 0 gives 12, 12 gives 12, 13 gives 1 and 22 gives 10.
    EXPECT_EQ(formatDateTime(moment), fmt::format("{}, {}:{:02}:{:02} {}", date, (hour + 11) % 12 + 1, minute,
                                                  second, hour < 12 ? "AM" : "PM"));
  }
}

}  // namespace
}  // namespace tolvan::ui
