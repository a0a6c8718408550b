// Shared records of the sync run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tolvan::ui {

// The result of one run: counts downloaded and uploaded, and the error lines.
struct SyncResult {
  std::int64_t products = 0;
  std::int64_t variations = 0;
  std::int64_t categories = 0;
  std::int64_t categoriesPushed = 0;
  std::int64_t customers = 0;
  std::int64_t customersPushed = 0;
  std::int64_t ordersPushed = 0;
  std::vector<std::string> errors;
};

// The store's tax configuration as one run worked it out.
struct TaxConfig {
  std::string source = "manual";        // "store", "none" or "manual"
  std::map<std::string, double> rates;  // tax class to percent
  bool pricesIncludeTax = true;
  std::string signature = "manual";
  bool readFailed = false;              // the store's tax switch could not be read at all
};

// What the rest of the interface must follow when the run changes it.
struct SyncHooks {
  // A customer made at the till got the store's id.
  std::function<void(std::int64_t oldId, std::int64_t newId)> customerRenumbered;
};

}  // namespace tolvan::ui
