// How the store taxes, worked out once per catalogue pull, and the rate each
// product carries from then on.
//
// The till keeps no tax classes and no rate table: `resolveStoreTaxes` reads
// the store's tax switch, its rate table and its prices-include setting, saves
// them as four settings (`tax_source`, `tax_classes`, `tax_prices_include`,
// `tax_signature`), and the pull stores each product's rate already resolved
// by `productTaxRate`. A changed configuration changes `taxSignature`, and a
// changed signature makes the next pull a full one.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "ui/core/host.h"
#include "ui/core/woo_client.h"
#include "ui/sync/sync_types.h"

namespace tolvan::ui {

// Reads the store's configuration, in this order and one request at a time:
//  1. "settings/general/woocommerce_calc_taxes": `value` "no" gives source
//     "none", anything else (a missing value too) "store". When this read
//     fails for any reason the result is source "manual", no rates, prices
//     including tax, signature "manual" and `readFailed` set; of the four
//     settings only `tax_signature` is saved, as "manual", so that the next
//     run that reaches the store finds a different signature and pulls in full.
//  2. Source "store" only: the rate table (fetchTaxRates); read but empty:
//     source "none". When it cannot be read (no answer, an error status, an
//     answer that is not a list of rates), the failure passes on and nothing
//     is saved: the till keeps its tax settings, and the run fails.
//  3. "settings/tax/woocommerce_prices_include_tax": prices include tax unless
//     `value` is exactly "no" (a failed read: they include it).
//  4. Saves `tax_source`, `tax_classes` (the number of rates, "0" unless source
//     is "store"), `tax_prices_include` ("1"/"0") and `tax_signature`, in that
//     order, in one saveSettings call.
// Only a failed rate table read (step 2) and a failed settings write throw.
Task<TaxConfig> resolveStoreTaxes(Host& host, const WooClient& client);

// Every page of "taxes" (orderby "order", order "asc"), walked in the order
// received: a rate's class is its `class`, "standard" when empty or missing;
// the first rate of a class counts, its `rate` text read as a number (text that
// is no number gives 0); later rates of the same class are ignored. Throws the
// client's error when a page cannot be read, and an error saying so when an
// answer is not a list of rates (not JSON, not a list, an entry that is not an
// object).
Task<std::map<std::string, double>> fetchTaxRates(const WooClient& client);

// The configuration as one comparable text. Source "store": the pairs
// "class:rate" (the rate in its shortest form, 10.5 for "10.5000"), ordered by
// the text class + "," + rate compared in UTF-16 code units, joined by ",".
// Any other source: the source word itself.
std::string taxSignature(const TaxConfig& config);

// The rate to store for one product or variation as the store sends it, the
// first rule that applies:
//  1. source "manual": none (the fallback rate of the settings applies at sale);
//  2. source "none": 0;
//  3. a `tax_status` that is not empty and not "taxable": 0;
//  4. a parent rate (the variable parent's stored rate, handed in for a
//     variation whose `tax_class` is "parent"): that rate;
//  5. the rate of the `tax_class` ("standard" when empty or missing), 0 when
//     the configuration has no such class.
std::optional<double> productTaxRate(const Json& product, const TaxConfig& config,
                                     std::optional<double> parentRate = std::nullopt);

}  // namespace tolvan::ui
