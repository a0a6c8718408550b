/*
 * Turns the key/value table into an ordered record and back, and reads a few answers out of its
 * text. Loading lays the table's rows over a copy of the defaults, so a known key is found even
 * without a row. Saving runs the other way: the store normalises the address, changes memory, then
 * upserts key by key. Values stay text throughout, so each helper at the end decides how odd text
 * counts.
 */
#include "ui/core/settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "ui/core/db.h"
#include "ui/core/numbers.h"

namespace tolvan::ui {

const Settings DEFAULT_SETTINGS = {
    {"woo_url", ""},
    {"consumer_key", ""},
    {"consumer_secret", ""},
    {"sync_time", "02:00"},
    {"sync_enabled", "0"},
    {"sync_page_size", std::to_string(DEFAULT_SYNC_PAGE_SIZE)},
    {"tax_rate", "0"},
    {"tax_source", "manual"},
    {"tax_classes", "0"},
    {"tax_prices_include", "1"},
    {"tax_signature", ""},
    {"store_name", ""},
    {"currency", "EUR"},
    {"last_sync_at", ""},
    {"ticket_prefix", ""},
    {"ticket_header", ""},
    {"ticket_footer", ""},
    {"ticket_next_number", "1"},
    {"ticket_show_surcharge", "1"},
    {"locale", ""},
    {"open_carts", ""},
    {"loyalty_enabled", "0"},
    {"loyalty_source", "off"},
    {"loyalty_earn_ratio", "1"},
    {"loyalty_redeem_ratio", "20"},
    {"loyalty_expire_enabled", "no"},
    {"loyalty_expire_days", "365"},
    {"loyalty_transfer_pending", "0"},
};

// The reference points into the record, so a later set() can change or move the text behind it;
// copy the value to keep it.
const std::string& Settings::get(std::string_view key) const {
  static const std::string empty;
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return empty;
}

bool Settings::contains(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
}

// Replacing in place keeps one entry per key, which matters because get() stops at the first
// match.
void Settings::set(std::string_view key, std::string value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

Task<Settings> loadSettings(Host& host) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await loadSettingsFrom(db);
}

Task<Settings> loadSettingsFrom(const Sql& sql) {
  Json rows = co_await sql.select("SELECT key, value FROM settings");
  Settings settings = DEFAULT_SETTINGS;
  for (const Json& row : rows) {
    auto key = row.find("key");
    if (key == row.end() || !key->is_string()) continue;
    // Every value is text; a NULL reads as the empty text.
    auto value = row.find("value");
    settings.set(key->get<std::string>(), value == row.end() ? std::string() : textOf(*value));
  }
  co_return settings;
}

// The patch is held by reference across every wait, so the caller must keep it alive until the
// task ends.
Task<void> saveSettings(Host& host, const SettingsPatch& patch) {
  if (patch.empty()) co_return;
  DatabaseHandle db = co_await getDb(host);
  for (const auto& [key, value] : patch) {
    Json values = Json::array();
    values.push_back(key);
    values.push_back(value.value_or(std::string()));
    co_await db.execute(
        "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        std::move(values));
  }
}

std::string normalizeStoreUrl(std::string_view url) {
  std::string_view s = jsTrim(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return {};
  auto startsWithNoCase = [&](std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      // The cast matters: tolower is undefined for negative char values. The prefix must be given
      // in lower case.
      if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (startsWithNoCase("http://")) {
    s.remove_prefix(7);
  } else if (startsWithNoCase("https://")) {
    s.remove_prefix(8);
  }
  return "https://" + std::string(s);
}

bool isStoreConfigured(const Settings& settings) {
  return !settings.get("woo_url").empty() && !settings.get("consumer_key").empty() &&
         !settings.get("consumer_secret").empty();
}

double fallbackTaxRate(const Settings& settings) {
  if (settings.get("tax_source") != "manual") return 0;
  const double rate = jsToNumber(settings.get("tax_rate"));
  // Text that is no number, such as "7,5", gives 0, while "-4" passes through as -4.
  return std::isnan(rate) ? 0 : rate;
}

bool pricesIncludeTaxSetting(const Settings& settings) { return settings.get("tax_prices_include") != "0"; }

Task<void> SettingsStore::load() {
  // Taken before the wait, because the store may be destroyed during it and no member may be
  // touched then.
  const std::weak_ptr<const void> alive = lifetime();
  Settings fresh = co_await loadSettings(host_);
  if (alive.expired()) co_return;
  setState(SettingsState{true, std::move(fresh)});
}

Task<void> SettingsStore::save(SettingsPatch patch) {
  for (auto& [key, value] : patch) {
    if (key == "woo_url" && value) value = normalizeStoreUrl(*value);
  }
  update([&](SettingsState& s) {
    for (const auto& [key, value] : patch) s.data.set(key, value.value_or(std::string()));
  });
  // Nothing after this wait uses the store, so no lifetime check is needed as in load().
  co_await saveSettings(host_, patch);
}

}  // namespace tolvan::ui
