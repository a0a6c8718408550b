/*
 * Tests how the store's tax setup becomes a configuration, a signature and a rate per product. The
 * pure functions, productTaxRate and taxSignature, get tables of hand-built configurations;
 * resolveStoreTaxes runs through resolveFlow against a fake store whose answers can be made to
 * fail. Those tests compare the saved settings as well as the returned configuration or error,
 * because the two differ on purpose when the tax switch cannot be read. The failure tests for the
 * switch and the rate table first save a known set of four settings, so that a rewritten one
 * stands out.
 */
#include "ui/sync/tax_resolution.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/sync/pull_test_fixture.h"

namespace tolvan::ui {
namespace {

using pulltest::StoreLink;
using testing::StoreFault;
using testing::StoreTaxRate;

// The signature is worked out last because taxSignature reads both source and rates; before source
// is "store" it would return just the source word.
TaxConfig storeConfig(std::map<std::string, double> rates) {
  TaxConfig c;
  c.source = "store";
  c.rates = std::move(rates);
  c.signature = taxSignature(c);
  return c;
}

// For "none" and "manual" the signature is the source word itself, and the rates stay empty.
TaxConfig sourceOnly(const char* source) {
  TaxConfig c;
  c.source = source;
  c.signature = source;
  return c;
}

TEST(ProductTaxRate, TheFirstRuleThatAppliesDecides) {
  // The two rates differ, so a result tells which class was looked up: 21 is standard, 10 is
  // reduced-rate.
  const TaxConfig store = storeConfig({{"standard", 21}, {"reduced-rate", 10}});
  struct Case {
    const char* what;
    TaxConfig config;
    const char* product;
    // Several rows hand in 21 where an earlier rule has to win: under "manual" the result is still
    // no rate, and under "none" or an untaxed status it is 0.
    std::optional<double> parentRate;
    // No value and 0.0 are different results: the first leaves the rate open until the sale, the
    // second is a stored rate of zero.
    std::optional<double> expected;
  } cases[] = {
      {"manual mode leaves the rate unresolved", sourceOnly("manual"), R"({"tax_status":"taxable"})", 21.0,
       std::nullopt},
      {"manual mode, shipping only", sourceOnly("manual"), R"({"tax_status":"shipping"})", {}, std::nullopt},
      {"taxes off in the store", sourceOnly("none"), R"({"tax_class":"reduced-rate"})", 21.0, 0.0},
      {"shipping-only status", store, R"({"tax_status":"shipping"})", {}, 0.0},
      {"no-tax status beats the parent rate", store, R"({"tax_status":"none","tax_class":"parent"})", 21.0, 0.0},
      {"empty status is taxable; the parent's rate", store, R"({"tax_status":"","tax_class":"parent"})", 21.0,
       21.0},
      {"parent class whose parent has no rate", store, R"({"tax_class":"parent"})", {}, 0.0},
      {"empty class is the standard class", store, R"({"tax_status":"taxable","tax_class":""})", {}, 21.0},
      {"missing class and status", store, R"({})", {}, 21.0},
      {"a class of the store", store, R"({"tax_class":"reduced-rate"})", {}, 10.0},
      {"a class the store does not have", store, R"({"tax_class":"zero-rate"})", {}, 0.0},
      {"wrong types read as missing", store, R"({"tax_status":[],"tax_class":{"a":1}})", {}, 21.0},
      {"not a record at all", store, R"("text")", {}, 21.0},
  };
  for (const Case& c : cases) {
    // Exact comparison of doubles is fine here, since the rates are handed through and never
    // calculated. A product that is the bare text "text" has no fields, so its class reads as
    // empty, becomes standard and gives 21.
    EXPECT_EQ(productTaxRate(Json::parse(c.product), c.config, c.parentRate), c.expected) << c.what;
  }
}

// The map hands its classes over in byte order, so the rows where that order is wrong show the
// function's own sort: "a" comes before "a+" in the map but after it in the signature. The sort
// key joins class and rate with a comma, the output with a colon.
TEST(TaxSignature, OrdersPairsByTheirTextInUtf16CodeUnits) {
  struct Case {
    const char* what;
    TaxConfig config;
    const char* expected;
  } cases[] = {
      {"three classes", storeConfig({{"zero-rate", 0}, {"standard", 21}, {"reduced-rate", 10}}),
       "reduced-rate:10,standard:21,zero-rate:0"},
      {"shortest number form", storeConfig({{"standard", 10.5}, {"tiny", 0.000001}}), "standard:10.5,tiny:0.000001"},
      // "a+,5" sorts before "a,1" because '+' < ','; ordering by class alone gets this wrong.
      {"the comma takes part in the order", storeConfig({{"a", 1}, {"a+", 5}}), "a+:5,a:1"},
      // U+1F600 is a surrogate pair (D83D ...) and sorts before U+FF5E in UTF-16,
      // although its UTF-8 bytes sort after.
      {"UTF-16 order, not byte order", storeConfig({{"\uFF5E", 1}, {"\U0001F600", 2}}),
       "\U0001F600:2,\uFF5E:1"},
      {"taxes off", sourceOnly("none"), "none"},
      {"manual", sourceOnly("manual"), "manual"},
  };
  for (const Case& c : cases) EXPECT_EQ(taxSignature(c.config), c.expected) << c.what;
}

// The position matters: the table is requested sorted by it, and the first rate of a class wins.
// The country only sets apart a second rate of the same class.
StoreTaxRate rate(std::string taxClass, std::string percent, int order, std::string country = "ES") {
  StoreTaxRate r;
  r.taxClass = std::move(taxClass);
  r.rate = std::move(percent);
  r.order = order;
  r.country = std::move(country);
  return r;
}

Task<TaxConfig> resolveFlow(Host& host) {
  Settings settings = co_await loadSettings(host);
  // The client is passed on by reference, so it has to live until the resolution is done. Awaiting
  // inside this coroutine keeps it alive; handing back the unawaited task would leave it with a
  // dead client.
  WooClient client(host, settings);
  co_return co_await resolveStoreTaxes(host, client);
}

// In the first row four rates give three classes: the empty class and "standard" are the same one,
// so 21 counts and the later 10 for PT is dropped. The second row lists the same winning rates in
// another order and has to give the same signature, or a mere reordering in the store would cause
// a full pull.
TEST(ResolveStoreTaxes, TheStoresAnswersBecomeTheConfigAndTheFourSettings) {
  struct Case {
    const char* what;
    const char* calcTaxes;  // nullptr: the answer has no value
    std::vector<StoreTaxRate> rates;
    const char* pricesInclude;
    // Routes below the API root; the loop turns them into full paths with the link's own store.
    std::vector<std::string> failingRoutes;
    // Expected
    const char* source;
    // The underscore sets the expected rates apart from the store's input rates above.
    std::map<std::string, double> rates_;
    bool pricesIncludeTax;
    const char* signature;
    // Counts classes, not rows of the store's table, and is "0" when taxes are off even if the
    // store has rates.
    const char* classesSetting;
    const char* includeSetting;
  } cases[] = {
      {"first rate of each class; an empty class is standard; 10.5000 reads as 10.5",
       "yes",
       {rate("", "21.0000", 0), rate("standard", "10.0000", 1, "PT"), rate("reduced-rate", "10.5000", 2),
        rate("zero-rate", "0.0000", 3)},
       "yes",
       {},
       "store",
       {{"standard", 21}, {"reduced-rate", 10.5}, {"zero-rate", 0}},
       true,
       "reduced-rate:10.5,standard:21,zero-rate:0",
       "3",
       "1"},
      {"the same first rates listed in another order give the same signature",
       "yes",
       {rate("zero-rate", "0.0000", 0), rate("standard", "21.0000", 1), rate("reduced-rate", "10.5000", 2),
        rate("standard", "4.0000", 3, "FR")},
       "no",
       {},
       "store",
       {{"standard", 21}, {"reduced-rate", 10.5}, {"zero-rate", 0}},
       false,
       "reduced-rate:10.5,standard:21,zero-rate:0",
       "3",
       "0"},
      {"a switch without a value counts as on; a rate that is no number is 0", nullptr, {rate("standard", "abc", 0)}, "yes",
       {}, "store", {{"standard", 0}}, true, "standard:0", "1", "1"},
      {"taxes on with an empty rate table", "yes", {}, "no", {}, "none", {}, false, "none", "0", "0"},
      {"taxes off", "no", {rate("standard", "21.0000", 0)}, "yes", {}, "none", {}, true, "none", "0", "1"},
      {"an unreadable prices-include setting means prices include tax", "yes", {rate("standard", "21.0000", 0)},
       "no", {"settings/tax/woocommerce_prices_include_tax"}, "store", {{"standard", 21}}, true, "standard:21",
       "1", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreLink link(2);  // two rates per page: the rate table takes several pages
    if (c.calcTaxes) {
      link.store.setSetting("general", "woocommerce_calc_taxes", c.calcTaxes);
    } else {
      StoreFault noValue;
      noValue.method = "GET";
      noValue.path = link.store.wcPath("settings/general/woocommerce_calc_taxes");
      // Status 200 makes this a successful read with no `value`, which counts as taxes on. An
      // error status would lead to the unreadable-store result instead.
      noValue.status = 200;
      noValue.body = R"({"id":"woocommerce_calc_taxes","label":"Enable taxes"})";
      link.store.addFault(noValue);
    }
    link.store.setSetting("tax", "woocommerce_prices_include_tax", c.pricesInclude);
    for (const StoreTaxRate& r : c.rates) link.store.addTaxRate(r);
    for (const std::string& route : c.failingRoutes) {
      link.store.addFault(StoreFault::serverError("GET", link.store.wcPath(route)));
    }

    const TaxConfig config = link.t.run(resolveFlow(link.host()));
    EXPECT_EQ(config.source, c.source);
    EXPECT_EQ(config.rates, c.rates_);
    EXPECT_EQ(config.pricesIncludeTax, c.pricesIncludeTax);
    EXPECT_EQ(config.signature, c.signature);
    // The flag concerns the tax switch alone, so it stays false in the row where the
    // prices-include read fails.
    EXPECT_FALSE(config.readFailed);
    // Read back from the host, so this checks what was written and not just what was returned.
    const Settings saved = link.settings();
    EXPECT_EQ(saved.get("tax_source"), c.source);
    EXPECT_EQ(saved.get("tax_classes"), c.classesSetting);
    EXPECT_EQ(saved.get("tax_prices_include"), c.includeSetting);
    EXPECT_EQ(saved.get("tax_signature"), c.signature);
  }
}

TEST(ResolveStoreTaxes, RatesAreReadInTheStoresOrderPageByPage) {
  StoreLink link(2);
  link.store.setSetting("general", "woocommerce_calc_taxes", "yes");
  // Five distinct classes at two per page make pages of 2, 2 and 1, hence three requests.
  for (int i = 0; i < 5; ++i) link.store.addTaxRate(rate("c" + std::to_string(i), "1.0000", i));
  link.t.run(resolveFlow(link.host()));
  const auto requests = link.store.requestsTo("GET", link.store.wcPath("taxes"));
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].param("orderby"), "order");
    EXPECT_EQ(requests[i].param("order"), "asc");
    EXPECT_EQ(requests[i].param("per_page"), "2");
    // Pages count from 1: the request at index 0 asks for page "1".
    EXPECT_EQ(requests[i].param("page"), std::to_string(i + 1));
  }
}

TEST(ResolveStoreTaxes, AStoreThatCannotBeReadKeepsTheSavedConfigButLosesItsSignature) {
  StoreLink link;
  SettingsPatch before;
  before.emplace_back("tax_source", std::string("store"));
  before.emplace_back("tax_classes", std::string("1"));
  before.emplace_back("tax_prices_include", std::string("0"));
  before.emplace_back("tax_signature", std::string("standard:21"));
  // Each saved value except the source's meaning differs from the fallback in a visible way: "0"
  // for prices against true, "standard:21" against "manual".
  link.save(before);
  link.store.addFault(StoreFault::serverError("GET", link.store.wcPath("settings/general/woocommerce_calc_taxes")));

  // The failed read is returned as a result, not thrown, so the caller can tell it by readFailed.
  const TaxConfig config = link.t.run(resolveFlow(link.host()));
  EXPECT_EQ(config.source, "manual");
  EXPECT_TRUE(config.rates.empty());
  EXPECT_TRUE(config.pricesIncludeTax);
  EXPECT_EQ(config.signature, "manual");
  EXPECT_TRUE(config.readFailed);
  // Nothing more is asked of the store once its switch could not be read.
  EXPECT_TRUE(link.store.requestsTo("GET", link.store.wcPath("taxes")).empty());
  const Settings saved = link.settings();
  EXPECT_EQ(saved.get("tax_source"), "store");
  EXPECT_EQ(saved.get("tax_classes"), "1");
  EXPECT_EQ(saved.get("tax_prices_include"), "0");
  // The one setting rewritten. A later good read giving "standard:21" then differs from "manual",
  // which is what makes that pull a full one.
  EXPECT_EQ(saved.get("tax_signature"), "manual");
}

TEST(ResolveStoreTaxes, ARateTableThatCannotBeReadFailsAndKeepsTheTaxSettings) {
  struct Case {
    const char* what;
    // The path is left empty in the table, because the full one comes from a store that exists
    // only inside the loop.
    StoreFault fault;
    // The four unusable answers get the message that names the tax rates; the 503 keeps the
    // client's own error, which is passed on unchanged. The list of texts is valid JSON and a
    // list, and fails only when its first entry turns out not to be an object.
    const char* message;
  } cases[] = {
      {"HTML with status 200",
       StoreFault::malformedBody("GET", "", "<!DOCTYPE html><html><body>Maintenance</body></html>"),
       "GET taxes: the store's answer is not a list of tax rates"},
      {"a garbled list", StoreFault::malformedBody("GET", "", R"([{"id":1,"rate":"21.0000"},)"),
       "GET taxes: the store's answer is not a list of tax rates"},
      {"an object in place of the list", StoreFault::malformedBody("GET", "", R"({"rates":[]})"),
       "GET taxes: the store's answer is not a list of tax rates"},
      {"a list of texts", StoreFault::malformedBody("GET", "", R"(["21.0000"])"),
       "GET taxes: the store's answer is not a list of tax rates"},
      {"no answer", StoreFault::serverError("GET", "", 503), "GET taxes -> 503 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreLink link;
    link.store.setSetting("general", "woocommerce_calc_taxes", "yes");
    StoreTaxRate standard;
    // The store does have a rate, so the failure comes from the fault and not from an empty table,
    // which would give source "none".
    link.store.addTaxRate(standard);
    SettingsPatch before;
    before.emplace_back("tax_source", std::string("store"));
    before.emplace_back("tax_classes", std::string("1"));
    before.emplace_back("tax_prices_include", std::string("0"));
    before.emplace_back("tax_signature", std::string("standard:21"));
    link.save(before);
    StoreFault fault = c.fault;
    fault.path = link.store.wcPath("taxes");
    link.store.addFault(fault);

    EXPECT_THAT([&] { link.t.run(resolveFlow(link.host())); },
                ::testing::ThrowsMessage<std::exception>(::testing::StartsWith(c.message)));
    const Settings saved = link.settings();
    EXPECT_EQ(saved.get("tax_source"), "store");
    EXPECT_EQ(saved.get("tax_classes"), "1");
    EXPECT_EQ(saved.get("tax_prices_include"), "0");
    // Here the signature survives too, unlike after an unreadable tax switch: the error leaves
    // resolveStoreTaxes before its only write on this path.
    EXPECT_EQ(saved.get("tax_signature"), "standard:21");
  }
}

TEST(ResolveStoreTaxes, AFailedSettingsWriteIsTheOnlyFailure) {
  StoreLink link;
  link.store.setSetting("general", "woocommerce_calc_taxes", "yes");
  // tax_classes is the second of the four settings saved, and the trigger aborts its insert. No
  // rates were added, so the source is "none", but the settings are written in that case as well.
  // Nothing around that write catches the error, so the trigger's text reaches the caller in a
  // HostError.
  link.exec("CREATE TRIGGER no_tax_keys BEFORE INSERT ON settings WHEN NEW.key = 'tax_classes' "
            "BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END");
  EXPECT_THAT([&] { link.t.run(resolveFlow(link.host())); },
              ::testing::ThrowsMessage<HostError>(::testing::HasSubstr("settings are read-only")));
}

}  // namespace
}  // namespace tolvan::ui
