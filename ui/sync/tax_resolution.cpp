#include "ui/sync/tax_resolution.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "ui/core/numbers.h"
#include "ui/core/settings.h"

namespace tolvan::ui {
namespace {

constexpr const char* kCalcTaxesPath = "settings/general/woocommerce_calc_taxes";
constexpr const char* kPricesIncludePath = "settings/tax/woocommerce_prices_include_tax";

// A store field as text: texts as they are, numbers in their shortest form,
// anything else (missing, null, a list, a record, a flag) as "".
std::string fieldText(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return jsNumberToString(it->get<double>());
  return {};
}

// The `value` of a settings answer is exactly this text.
bool valueIs(const Json& answer, const char* text) {
  if (!answer.is_object()) return false;
  auto it = answer.find("value");
  return it != answer.end() && it->is_string() && it->get<std::string>() == text;
}

// A rate's `rate`: its text read as a number, 0 when it is none.
double rateOf(const Json& rate) {
  if (!rate.is_object()) return 0;
  auto it = rate.find("rate");
  if (it == rate.end()) return 0;
  double value = 0;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    value = jsToNumber(it->get<std::string>());
  }
  return std::isnan(value) ? 0 : value;
}

// UTF-8 text as UTF-16 code units, for ordering as the web platform orders text.
// A byte that starts no valid sequence stands for U+FFFD.
std::u16string utf16Units(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    auto cont = [&](std::size_t k) {
      return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    };
    auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && cont(1)) {
      cp = (static_cast<char32_t>(c & 0x1F) << 6) | bits(1);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      cp = (static_cast<char32_t>(c & 0x0F) << 12) | (bits(1) << 6) | bits(2);
      len = 3;
    } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      cp = (static_cast<char32_t>(c & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
      len = 4;
    }
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp));
    }
    i += len;
  }
  return out;
}

TaxConfig unreadableStore() {
  TaxConfig config;
  config.source = "manual";
  config.pricesIncludeTax = true;
  config.signature = "manual";
  config.readFailed = true;
  return config;
}

}  // namespace

std::string taxSignature(const TaxConfig& config) {
  if (config.source != "store") return config.source;
  struct Pair {
    std::u16string order;
    std::string text;
  };
  std::vector<Pair> pairs;
  pairs.reserve(config.rates.size());
  for (const auto& [taxClass, rate] : config.rates) {
    const std::string rateText = jsNumberToString(rate);
    pairs.push_back(Pair{utf16Units(taxClass + "," + rateText), taxClass + ":" + rateText});
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.order < b.order; });
  std::string signature;
  for (const Pair& p : pairs) {
    if (!signature.empty()) signature += ',';
    signature += p.text;
  }
  return signature;
}

Task<std::map<std::string, double>> fetchTaxRates(const WooClient& client) {
  Query query;
  query.emplace_back("orderby", std::string("order"));
  query.emplace_back("order", std::string("asc"));
  Json all;
  try {
    all = co_await client.getAll("taxes", std::move(query));
  } catch (const StoreError&) {
    throw;
  } catch (const HostError&) {
    throw;
  } catch (const std::exception& e) {
    // Answered, but not with a list of rates: a proxy's page, a warning in
    // front of the JSON, a cut body.
    throw std::runtime_error(std::string("GET taxes: the store's answer is not a list of tax rates (") + e.what() +
                             "); the till keeps its tax settings");
  }
  std::map<std::string, double> rates;
  for (const Json& rate : all) {
    if (!rate.is_object()) {
      throw std::runtime_error("GET taxes: the store's answer is not a list of tax rates (an entry is " +
                               std::string(rate.type_name()) + "); the till keeps its tax settings");
    }
    std::string taxClass = fieldText(rate, "class");
    if (taxClass.empty()) taxClass = "standard";
    if (rates.contains(taxClass)) continue;
    rates.emplace(std::move(taxClass), rateOf(rate));
  }
  co_return rates;
}

Task<TaxConfig> resolveStoreTaxes(Host& host, const WooClient& client) {
  // 1. The tax switch. A store that cannot be read at all keeps its saved
  // configuration but loses its signature, so the next good read is a full pull.
  Json calcTaxes;
  bool switchRead = false;
  try {
    calcTaxes = co_await client.get(kCalcTaxesPath);
    switchRead = true;
  } catch (const std::exception&) {
  }
  if (!switchRead) {
    SettingsPatch patch;
    patch.emplace_back("tax_signature", std::string("manual"));
    co_await saveSettings(host, patch);
    co_return unreadableStore();
  }

  TaxConfig config;
  config.source = valueIs(calcTaxes, "no") ? "none" : "store";

  // 2. The rate table. A store that taxes but whose rates cannot be read
  // fails the pull: falling back to the manual rate would tax every sale at
  // it (0 % by default) until a good run.
  if (config.source == "store") {
    config.rates = co_await fetchTaxRates(client);
    if (config.rates.empty()) config.source = "none";
  }

  // 3. Whether catalogue prices include tax.
  config.pricesIncludeTax = true;
  try {
    Json answer = co_await client.get(kPricesIncludePath);
    config.pricesIncludeTax = !valueIs(answer, "no");
  } catch (const std::exception&) {
  }

  // 4. and 5.
  config.signature = taxSignature(config);
  const std::size_t classes = config.source == "store" ? config.rates.size() : 0;
  SettingsPatch patch;
  patch.emplace_back("tax_source", config.source);
  patch.emplace_back("tax_classes", std::to_string(classes));
  patch.emplace_back("tax_prices_include", std::string(config.pricesIncludeTax ? "1" : "0"));
  patch.emplace_back("tax_signature", config.signature);
  co_await saveSettings(host, patch);
  co_return config;
}

std::optional<double> productTaxRate(const Json& product, const TaxConfig& config, std::optional<double> parentRate) {
  if (config.source == "manual") return std::nullopt;
  if (config.source == "none") return 0.0;
  const std::string status = fieldText(product, "tax_status");
  if (!status.empty() && status != "taxable") return 0.0;
  if (parentRate) return *parentRate;
  std::string taxClass = fieldText(product, "tax_class");
  if (taxClass.empty()) taxClass = "standard";
  auto it = config.rates.find(taxClass);
  return it == config.rates.end() ? 0.0 : it->second;
}

}  // namespace tolvan::ui
