/*
 * Reads the updater's JSON response, orders versions and picks the download for this platform.
 * parseManifest checks the fields it needs and keeps the whole record, from which chooseEntry
 * later takes the address and signature; it relies on those checks, so a Manifest has to come from
 * parseManifest. Errors in the response are thrown as CommandError, while the date check returns
 * its problem as text and leaves the throwing to its caller.
 */
#include "host/updater/manifest.h"

#include <algorithm>
#include <cstddef>

namespace tolvan::host::updater {
namespace {

// The parts are views into the given text, which has to outlive them. Empty text gives no parts at
// all, while "a..b" gives three, the middle one empty.
std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Follows the Semantic Versioning rule for identifiers: two numbers compare by value, a number
// comes before a word, and two words compare by their characters. Working on the digits avoids
// overflow: "010" against "9" becomes "10" against "9", and the longer one is larger.
int compareIdentifier(std::string_view a, std::string_view b) {
  const bool na = allDigits(a);
  const bool nb = allDigits(b);
  if (na && nb) {
    // Numbers of any length: strip leading zeros, then the longer one is larger.
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // At equal length and without leading zeros, the order of the characters is the order of the
    // numbers.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The first differing identifier decides. When one list is the beginning of the other, the shorter
// one is lower: "rc" comes before "rc.1".
int compareIdentifierLists(std::string_view a, std::string_view b) {
  const auto pa = splitDots(a);
  const auto pb = splitDots(b);
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    if (int c = compareIdentifier(pa[i], pb[i]); c != 0) return c;
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

int compareNumbers(unsigned a, unsigned b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Reads `count` digits at `pos`; false when they are not all digits.
bool readDigits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  // The check lets callers pass a position near or past the end of the text, which then simply
  // fails to read.
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it has to be checked as 1 to 12 beforehand, as rfc3339Problem
// does.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Marked noreturn because callers go on to use the iterator or value they have just checked,
// without a branch of their own.
[[noreturn]] void deserializeFailure(const std::string& reason) {
  throw CommandError("failed to deserialize update response: " + reason);
}

// A missing field and an explicit null mean the same, no text; any other type than a string is an
// error.
std::optional<std::string> optionalText(const Json& record, const char* field) {
  auto it = record.find(field);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) deserializeFailure(std::string("invalid type for `") + field + "`: expected a string");
  return it->get<std::string>();
}

}  // namespace

// The order is the preference: chooseEntry takes the first key that the response contains, so the
// more specific one stands first.
std::vector<std::string> platformKeys() {
  return {std::string(kTarget) + "-" + std::string(kInstallerKind), std::string(kTarget)};
}

int compareVersions(const config::SemanticVersion& a, const config::SemanticVersion& b) {
  if (int c = compareNumbers(a.major, b.major); c != 0) return c;
  if (int c = compareNumbers(a.minor, b.minor); c != 0) return c;
  if (int c = compareNumbers(a.patch, b.patch); c != 0) return c;
  // A pre-release comes before its release, so an empty pre is the higher one: 1.0.0-rc.1 is below
  // 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compareIdentifierLists(a.pre, b.pre); c != 0) return c;
  // Semantic Versioning ignores build metadata in precedence, but here it breaks the tie, and
  // having some ranks higher: 1.0.0 is below 1.0.0+1.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compareIdentifierLists(a.build, b.build);
}

// Returns nothing for a valid timestamp and otherwise the first problem found. The fixed part has
// fixed positions: the date at 0 to 9, the T at 10 and the time at 11 to 18. Each size test stands
// before the index it guards, so the order of the conditions matters. "2023-02-29T00:00:00Z" gives
// "the day is out of range", as 2023 has no leap day.
std::optional<std::string> rfc3339Problem(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !readDigits(s, 5, 2, month) || s.size() < 8 ||
      s[7] != '-' || !readDigits(s, 8, 2, day))
    return "the date is not written as YYYY-MM-DD";
  if (month < 1 || month > 12) return "the month is out of range";
  if (day < 1 || day > daysInMonth(year, month)) return "the day is out of range";
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return "the date is not followed by a time";
  if (!readDigits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !readDigits(s, 14, 2, minute) ||
      s.size() < 17 || s[16] != ':' || !readDigits(s, 17, 2, second))
    return "the time is not written as HH:MM:SS";
  if (hour > 23) return "the hour is out of range";
  if (minute > 59) return "the minute is out of range";
  // 60 is allowed because RFC 3339 permits leap seconds.
  if (second > 60) return "the second is out of range";
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return "the fraction of a second has no digits";
  }
  if (pos >= s.size()) return "the time zone offset is missing";
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !readDigits(s, pos + 4, 2, om))
      return "the time zone offset is not written as +HH:MM";
    if (oh > 23 || om > 59) return "the time zone offset is out of range";
    // The sign and HH:MM take six characters, as in "+05:30", so pos now stands just behind the
    // offset.
    pos += 6;
  } else {
    return "the time zone offset is missing";
  }
  if (pos != s.size()) return "unexpected characters after the date and time";
  return std::nullopt;
}

Manifest parseManifest(std::string_view body) {
  Json record;
  try {
    record = Json::parse(body);
  } catch (const std::exception& e) {
    deserializeFailure(e.what());
  }
  if (!record.is_object()) deserializeFailure("the response is not a JSON object");

  Manifest m;
  auto version = record.find("version");
  if (version == record.end() || version->is_null()) deserializeFailure("missing field `version`");
  if (!version->is_string()) deserializeFailure("invalid type for `version`: expected a string");
  m.versionText = version->get<std::string>();
  std::optional<config::SemanticVersion> parsed = config::parseSemanticVersion(m.versionText);
  if (!parsed) deserializeFailure("`version` is not a semantic version: " + m.versionText);
  m.version = *parsed;

  m.notes = optionalText(record, "notes");
  if (auto it = record.find("pub_date"); it != record.end() && !it->is_null()) {
    if (!it->is_string()) throw CommandError("invalid value for `pub_date`: expected a string");
    m.pubDate = it->get<std::string>();
    if (auto problem = rfc3339Problem(*m.pubDate)) throw CommandError("invalid value for `pub_date`: " + *problem);
  }

  if (auto it = record.find("platforms"); it != record.end() && !it->is_null()) {
    if (!it->is_object()) deserializeFailure("invalid type for `platforms`: expected an object");
    // When `platforms` is present, the top-level url and signature are not looked at. The entries
    // are left to chooseEntry, which checks only the one it picks, so a malformed entry for
    // another platform does no harm.
    m.hasPlatforms = true;
  } else {
    auto url = record.find("url");
    if (url == record.end() || url->is_null()) throw CommandError("the `url` field was not set on the updater response");
    if (!url->is_string()) deserializeFailure("invalid type for `url`: expected a string");
    auto signature = record.find("signature");
    if (signature == record.end() || signature->is_null())
      throw CommandError("the `signature` field was not set on the updater response");
    if (!signature->is_string()) deserializeFailure("invalid type for `signature`: expected a string");
  }
  // Comes last because the iterators and lookups above refer to record, which is emptied by the
  // move.
  m.raw = std::move(record);
  return m;
}

PackageEntry chooseEntry(const Manifest& manifest) {
  if (!manifest.hasPlatforms) {
    // Neither lookup can fail here, as parseManifest has checked that both fields are strings when
    // there is no `platforms` object.
    return {manifest.raw.at("url").get<std::string>(), manifest.raw.at("signature").get<std::string>()};
  }
  const Json& platforms = manifest.raw.at("platforms");
  const std::vector<std::string> keys = platformKeys();
  for (const std::string& key : keys) {
    auto it = platforms.find(key);
    // Only an absent key leads on to the next one. A key that is present but malformed fails, and
    // the more general entry is not tried in its place.
    if (it == platforms.end()) continue;
    if (!it->is_object()) deserializeFailure("invalid type for `platforms." + key + "`: expected an object");
    PackageEntry entry;
    // Each field name is paired with the member it fills, so both go through the same checks.
    for (auto [field, out] : {std::pair{"url", &entry.url}, std::pair{"signature", &entry.signature}}) {
      auto f = it->find(field);
      if (f == it->end() || f->is_null()) deserializeFailure("missing field `" + std::string(field) + "` in `platforms." + key + "`");
      if (!f->is_string()) deserializeFailure("invalid type for `platforms." + key + "." + field + "`: expected a string");
      *out = f->get<std::string>();
    }
    return entry;
  }
  std::string list;
  for (const std::string& key : keys) list += (list.empty() ? "" : ", ") + key;
  throw CommandError("none of the platforms " + list + " was found in the response's `platforms` object");
}

}  // namespace tolvan::host::updater
