#include "ui/core/i18n.h"

#include <unicode/dtptngen.h>
#include <unicode/locdspnm.h>
#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "ui/core/numbers.h"
#include "ui/core/settings.h"

namespace tolvan::ui {

namespace embedded {
// The dictionaries as the build compiles them in (ui/core/locales/*.json):
// name is the file name, data its exact bytes. Sorted by name.
struct File { std::string_view name; std::string_view data; };
extern const File kLocales[];
extern const std::size_t kLocaleCount;
}  // namespace embedded

namespace {

using Dictionary = std::map<std::string, std::string, std::less<>>;
using Locales = std::map<std::string, Dictionary, std::less<>>;

bool isCodeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A document's language code: the run of letters, digits, "_" and "-" just
// before ".json" at the end of its name; nothing when there is no such run.
std::optional<std::string> codeOfFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  const std::size_t end = name.size() - kSuffix.size();
  std::size_t begin = end;
  while (begin > 0 && isCodeChar(name[begin - 1])) --begin;
  if (begin == end) return std::nullopt;
  return std::string(name.substr(begin, end - begin));
}

Locales buildLocales() {
  Locales locales;
  for (std::size_t i = 0; i < embedded::kLocaleCount; ++i) {
    const embedded::File& file = embedded::kLocales[i];
    auto code = codeOfFileName(file.name);
    if (!code) continue;
    // A document that does not parse as one flat object holds no texts; the
    // dictionary tests keep that from ever reaching a build.
    const nlohmann::json doc = nlohmann::json::parse(file.data, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) continue;
    Dictionary dictionary;
    for (const auto& [key, value] : doc.items()) {
      if (value.is_string()) dictionary.emplace(key, value.get<std::string>());
    }
    locales.insert_or_assign(std::move(*code), std::move(dictionary));
  }
  return locales;
}

// Language code to dictionary, built once from the compiled-in documents.
const Locales& LOCALES() {
  static const Locales locales = buildLocales();
  return locales;
}

const Dictionary* dictionaryOf(std::string_view code) {
  const Locales& locales = LOCALES();
  if (auto it = locales.find(code); it != locales.end()) return &it->second;
  return nullptr;
}

const std::string* lookup(const Dictionary* dictionary, std::string_view key) {
  if (dictionary == nullptr) return nullptr;
  if (auto it = dictionary->find(key); it != dictionary->end()) return &it->second;
  return nullptr;
}

// Every "{name}" in `text` becomes `value`, left to right; the inserted value
// is not searched again by this same entry.
void fillPlaceholder(std::string& text, const Param& param) {
  const std::string placeholder = "{" + param.name + "}";
  std::size_t from = 0;
  while ((from = text.find(placeholder, from)) != std::string::npos) {
    text.replace(from, placeholder.size(), param.value);
    from += param.value.size();
  }
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The system's regional format. ICU takes it from the process locale (LC_ALL,
// LC_MESSAGES, LANG). The C/POSIX locale means no regional choice at all; a
// browser shows American English then, and so does the till.
icu::Locale regionalLocale() {
  const icu::Locale& locale = icu::Locale::getDefault();
  const std::string_view name = locale.getName();
  if (name.empty() || name == "en_US_POSIX" || name == "root" || locale.isBogus()) return icu::Locale("en_US");
  return locale;
}

// The amount with exactly two decimals, rounded on its exact binary value with
// an exact half going away from zero, "." as separator and no grouping; -0
// reads as "0.00". Beyond 1e21 and for non-finite values, the shortest form.
std::string fixedTwoDecimals(double x) {
  if (!std::isfinite(x) || std::fabs(x) >= 1e21) return jsNumberToString(x);
  const bool negative = x < 0;
  // A double's exact decimal expansion has at most 1074 fraction digits.
  static thread_local char buffer[1400];
  std::snprintf(buffer, sizeof buffer, "%.1100f", std::fabs(x));
  const std::string_view text(buffer);
  const std::size_t dot = text.find('.');
  std::string digits = std::string(text.substr(0, dot)) + std::string(text.substr(dot + 1, 2));
  if (text[dot + 3] >= '5') {
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i > 0) {
      ++digits[i - 1];
    } else {
      digits.insert(digits.begin(), '1');
    }
  }
  std::string out = digits.substr(0, digits.size() - 2) + "." + digits.substr(digits.size() - 2);
  return negative ? "-" + out : out;
}

bool isThreeAsciiLetters(std::string_view code) {
  return code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// One currency formatter per regional locale and currency, made on first use on
// each thread (a render formats hundreds of amounts).
const icu::number::LocalizedNumberFormatter* moneyFormatter(const icu::Locale& locale, const std::string& currency) {
  static thread_local std::unordered_map<std::string, std::unique_ptr<icu::number::LocalizedNumberFormatter>> cache;
  const std::string cacheKey = std::string(locale.getName()) + "|" + currency;
  if (auto it = cache.find(cacheKey); it != cache.end()) return it->second.get();
  UErrorCode status = U_ZERO_ERROR;
  icu::CurrencyUnit unit(icu::StringPiece(currency.data(), static_cast<int32_t>(currency.size())), status);
  if (U_FAILURE(status)) return nullptr;
  // The currency's own digits (precision defaults to the currency's); halves
  // go away from zero, as the web platform's "halfExpand".
  auto formatter = std::make_unique<icu::number::LocalizedNumberFormatter>(
      icu::number::NumberFormatter::withLocale(locale).unit(unit).roundingMode(UNUM_ROUND_HALFUP));
  auto* raw = formatter.get();
  cache.emplace(cacheKey, std::move(formatter));
  return raw;
}

// A date format of the regional locale from a skeleton, as the web platform's
// toLocaleString() ("yMdjms") and toLocaleDateString() ("yMd") pick theirs.
icu::SimpleDateFormat* dateFormatter(const char* skeleton) {
  static thread_local std::unordered_map<std::string, std::unique_ptr<icu::SimpleDateFormat>> cache;
  const icu::Locale locale = regionalLocale();
  const std::string cacheKey = std::string(locale.getName()) + "|" + skeleton;
  if (auto it = cache.find(cacheKey); it != cache.end()) return it->second.get();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
  if (U_FAILURE(status)) return nullptr;
  const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
  if (U_FAILURE(status)) return nullptr;
  auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
  if (U_FAILURE(status)) return nullptr;
  auto* raw = format.get();
  cache.emplace(cacheKey, std::move(format));
  return raw;
}

std::string formatMoment(std::int64_t epochMillis, const char* skeleton) {
  icu::SimpleDateFormat* format = dateFormatter(skeleton);
  if (format == nullptr) return jsNumberToString(static_cast<double>(epochMillis));
  icu::UnicodeString out;
  format->format(static_cast<UDate>(epochMillis), out);
  // Browsers write a plain blank where ICU puts a narrow no-break space ("10:13:20 PM").
  out.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x202F)), icu::UnicodeString(static_cast<UChar>(0x20)));
  return utf8(out);
}

}  // namespace

Param::Param(std::string name, double value) : name(std::move(name)), value(jsNumberToString(value)) {}

const std::vector<std::string>& availableLocales() {
  // std::map orders its keys by their bytes: plain text order.
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> out;
    for (const auto& [code, dictionary] : LOCALES()) out.push_back(code);
    return out;
  }();
  return codes;
}

std::string translate(std::string_view code, std::string_view key) {
  const Dictionary* fallback = dictionaryOf(FALLBACK_LOCALE);
  const Dictionary* chosen = dictionaryOf(code);
  if (chosen == nullptr) chosen = fallback;
  if (const std::string* text = lookup(chosen, key)) return *text;
  if (const std::string* text = lookup(fallback, key)) return *text;
  return std::string(key);
}

std::string translate(std::string_view code, std::string_view key, const Params& params) {
  std::string text = translate(code, key);
  for (const Param& param : params) fillPlaceholder(text, param);
  return text;
}

T useT(const SettingsStore& settings) {
  return T(settings.select([](const SettingsState& state) { return state.data.get("locale"); }));
}

std::string languageName(std::string_view code) {
  const std::string fallback(code);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = icu::Locale::forLanguageTag(icu::StringPiece(code.data(), static_cast<int32_t>(code.size())), status);
  if (U_FAILURE(status) || locale.isBogus() || std::string_view(locale.getLanguage()).empty()) return fallback;
  // Dialect names, as the web platform's language display names give them
  // ("español de España"); no made-up name when ICU has none.
  UDisplayContext contexts[] = {UDISPCTX_DIALECT_NAMES, UDISPCTX_NO_SUBSTITUTE};
  std::unique_ptr<icu::LocaleDisplayNames> names(icu::LocaleDisplayNames::createInstance(locale, contexts, 2));
  if (!names) return fallback;
  icu::UnicodeString name;
  names->localeDisplayName(locale, name);
  if (name.isBogus() || name.isEmpty()) return fallback;
  return utf8(name);
}

std::string formatMoney(double amount, std::string_view currency) {
  if (!isThreeAsciiLetters(currency)) return fixedTwoDecimals(amount) + " " + std::string(currency);
  std::string code(currency);
  std::transform(code.begin(), code.end(), code.begin(), [](char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; });
  const auto* formatter = moneyFormatter(regionalLocale(), code);
  if (formatter == nullptr) return fixedTwoDecimals(amount) + " " + std::string(currency);
  UErrorCode status = U_ZERO_ERROR;
  const icu::number::FormattedNumber formatted = formatter->formatDouble(amount, status);
  const icu::UnicodeString text = formatted.toString(status);
  if (U_FAILURE(status)) return fixedTwoDecimals(amount) + " " + std::string(currency);
  return utf8(text);
}

std::string formatDateTime(std::int64_t epochMillis) { return formatMoment(epochMillis, "yMdjms"); }

std::string formatDate(std::int64_t epochMillis) { return formatMoment(epochMillis, "yMd"); }

}  // namespace tolvan::ui
