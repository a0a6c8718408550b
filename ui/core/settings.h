// The settings record and its store.
//
// `settings` holds one row per key, every value text. A loaded record always has
// the 28 known keys (their defaults where no row exists) followed by any other key
// that has a row. `SettingsStore` keeps the in-memory copy the screens show and edit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/core/host.h"
#include "ui/core/store.h"

namespace tolvan::ui {

inline constexpr int DEFAULT_SYNC_PAGE_SIZE = 25;
inline constexpr int MAX_SYNC_PAGE_SIZE = 100;
inline constexpr const char* APP_VERSION = "0.8.0";

// An ordered record from settings key to text.
class Settings {
 public:
  using Entry = std::pair<std::string, std::string>;

  Settings() = default;
  Settings(std::initializer_list<Entry> entries) : entries_(entries) {}

  // The key's value, or the empty text when the record lacks the key.
  const std::string& get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Sets a key, keeping its place when present, else adding it at the end.
  void set(std::string_view key, std::string value);
  const std::vector<Entry>& entries() const { return entries_; }

  friend bool operator==(const Settings&, const Settings&) = default;

 private:
  std::vector<Entry> entries_;
};

// A partial record for saving: keys in the order to write them; a missing value
// is written as the empty text.
using SettingsPatch = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The 28 keys with their defaults, in their fixed order.
extern const Settings DEFAULT_SETTINGS;

class Sql;

// A fresh record read from the table.
Task<Settings> loadSettings(Host& host);
// The same, read through `sql` (inside a transaction: as that transaction sees it).
Task<Settings> loadSettingsFrom(const Sql& sql);
// One upsert per key in the patch's order, each waited for; stops at the first failure.
Task<void> saveSettings(Host& host, const SettingsPatch& patch);

// The stored form of a store address: trimmed, without trailing "/", with
// "https://" in place of a leading "http://" or "https://" (any case) or in front.
std::string normalizeStoreUrl(std::string_view url);

bool isStoreConfigured(const Settings& settings);
double fallbackTaxRate(const Settings& settings);
bool pricesIncludeTaxSetting(const Settings& settings);

struct SettingsState {
  bool loaded = false;
  Settings data = DEFAULT_SETTINGS;
};

class SettingsStore : public Store<SettingsState> {
 public:
  explicit SettingsStore(Host& host) : Store(SettingsState{}), host_(host) {}

  // Reads the table; on success replaces `data` and sets `loaded` in one change.
  // On failure nothing changes and the failure passes on. A read that ends after
  // the store is gone changes nothing.
  Task<void> load();
  // Normalises `woo_url` when present, merges the patch into `data` (subscribers
  // are told at once), then writes exactly the patch's keys. Memory is not rolled
  // back when a write fails.
  Task<void> save(SettingsPatch patch);

 private:
  Host& host_;
};

}  // namespace tolvan::ui
