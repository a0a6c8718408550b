// Localisation: the compiled-in dictionaries, translation with "{name}"
// placeholders, language names, and money and date formats from ICU.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::ui {

class SettingsStore;

// One placeholder value: a text, or a number written in its shortest form.
struct Param {
  Param(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}
  Param(std::string name, const char* value) : name(std::move(name)), value(value) {}
  Param(std::string name, double value);
  Param(std::string name, std::int64_t value) : Param(std::move(name), static_cast<double>(value)) {}
  Param(std::string name, int value) : Param(std::move(name), static_cast<double>(value)) {}
  std::string name;
  std::string value;
};
using Params = std::vector<Param>;  // applied in order

inline constexpr const char* FALLBACK_LOCALE = "en";

// The language codes of the dictionaries, in plain text order ("en", "es-ES").
const std::vector<std::string>& availableLocales();

// The text of `key` in `code`'s dictionary, else English, else the key itself,
// with the placeholders filled in order when `params` is given.
std::string translate(std::string_view code, std::string_view key);
std::string translate(std::string_view code, std::string_view key, const Params& params);

// Translation bound to one language, as a screen uses it for one render.
class T {
 public:
  explicit T(std::string locale) : locale_(std::move(locale)) {}
  std::string operator()(std::string_view key) const { return translate(locale_, key); }
  std::string operator()(std::string_view key, const Params& params) const { return translate(locale_, key, params); }
  const std::string& locale() const { return locale_; }

 private:
  std::string locale_;
};

// Translation for the setting `locale` of the store's settings copy, as of now.
T useT(const SettingsStore& settings);

// The language's name in that language ("English", "español de España"); the code
// itself when ICU has no name for it.
std::string languageName(std::string_view code);

// An amount in the system's regional money format for `currency`; for a code that
// is not three ASCII letters, the amount with two decimals, a blank and the code.
std::string formatMoney(double amount, std::string_view currency = "EUR");

// A moment (milliseconds since the epoch) as date and time, date only, in the
// system's regional format.
std::string formatDateTime(std::int64_t epochMillis);
std::string formatDate(std::int64_t epochMillis);

}  // namespace tolvan::ui
