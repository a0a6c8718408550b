/*
 * Decides whether a URL falls within a command's scope. urlAllowed runs the URL past the allow
 * entries and then the deny entries; for each entry of kind Url, the pattern and the URL are both
 * split into the same set of components and compared one by one with globMatch. The pattern is
 * split by hand, as it may hold wildcards, while a "//" URL goes through libcurl. Whatever cannot
 * be split counts as no match.
 */
#include "host/config/url_pattern.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace tolvan::host::config {
namespace {

// One URL or URL pattern, split into components. In a pattern, a component left
// unset was not given and matches anything.
struct Parts {
  std::string scheme;
  bool hierarchical = false;  // "<scheme>://..." rather than "<scheme>:..."
  std::string host;
  // For a "//" URL parseUrl sets all four, using an empty string for one that is absent; only in a
  // pattern does unset mean "anything".
  std::optional<std::string> port, path, query, fragment;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The scheme of a URL: a letter, then letters, digits, '+', '-' or '.', then ':'.
std::optional<std::string_view> schemeOf(std::string_view url) {
  if (url.empty() || !isAlpha(url[0])) return std::nullopt;
  for (std::size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return url.substr(0, i);
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// Splits "<path>[?<query>][#<fragment>]".
void splitTail(std::string_view tail, Parts& out, bool pathAlwaysGiven) {
  // The fragment is cut off first because it may hold a '?': "a#b?c" has the fragment "b?c" and no
  // query.
  std::size_t hash = tail.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = std::string(tail.substr(hash + 1));
    tail = tail.substr(0, hash);
  }
  std::size_t question = tail.find('?');
  if (question != std::string_view::npos) {
    out.query = std::string(tail.substr(question + 1));
    tail = tail.substr(0, question);
  }
  if (pathAlwaysGiven || !tail.empty()) out.path = std::string(tail);
}

std::optional<Parts> parsePattern(std::string_view pattern) {
  std::size_t colon = pattern.find(':');
  // Without a scheme the pattern is unusable and matches nothing.
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  Parts p;
  p.scheme = lower(pattern.substr(0, colon));
  std::string_view rest = pattern.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    splitTail(rest, p, /*pathAlwaysGiven=*/true);
    return p;
  }
  p.hierarchical = true;
  rest.remove_prefix(2);
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  // The colons inside a bracketed IPv6 host are not port separators, so for "[::1]:8080" the
  // search starts at the ']' and finds the port "8080". For "localhost:*" it starts at 0 and gives
  // the port "*".
  std::size_t portColon = authority.find(':', authority.starts_with('[') ? authority.find(']') : 0);
  if (portColon != std::string_view::npos) {
    p.port = std::string(authority.substr(portColon + 1));
    authority = authority.substr(0, portColon);
  }
  if (authority.empty()) return std::nullopt;
  p.host = lower(authority);
  splitTail(tail, p, /*pathAlwaysGiven=*/false);
  return p;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One component of a parsed URL; nullopt when the URL has none.
std::optional<std::string> component(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(h, part, &value, flags) != CURLUE_OK) return std::nullopt;
  std::string out = value ? value : "";
  // libcurl allocated the text, so it is released here once copied.
  curl_free(value);
  return out;
}

std::optional<Parts> parseUrl(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    // Controls, spaces and backslashes: refused outright, since parsers disagree on them.
    if (u <= 0x20 || u == 0x7f || c == '\\') return std::nullopt;
  }
  std::optional<std::string_view> scheme = schemeOf(url);
  if (!scheme) return std::nullopt;
  std::string_view rest = url.substr(scheme->size() + 1);

  Parts p;
  if (rest.substr(0, 2) != "//") {
    p.scheme = lower(*scheme);
    splitTail(rest, p, /*pathAlwaysGiven=*/true);
    return p;
  }

  // The handle frees itself on each of the early returns below.
  UrlHandle h(curl_url(), &curl_url_cleanup);
  if (!h) return std::nullopt;
  // The flag lets schemes unknown to libcurl through, leaving the patterns to judge them. The copy
  // supplies the terminating NUL that a string_view may lack; a NUL within the URL was already
  // refused by the loop above.
  if (curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  // Credentials in an address are the classic disguise ("http://localhost@evil.com").
  if (component(h.get(), CURLUPART_USER) || component(h.get(), CURLUPART_PASSWORD) ||
      component(h.get(), CURLUPART_OPTIONS))
    return std::nullopt;

  std::optional<std::string> parsedScheme = component(h.get(), CURLUPART_SCHEME);
  if (!parsedScheme) return std::nullopt;
  p.scheme = lower(*parsedScheme);
  p.hierarchical = true;
  p.host = lower(component(h.get(), CURLUPART_HOST).value_or(""));
  p.port = component(h.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).value_or("");
  p.path = component(h.get(), CURLUPART_PATH).value_or("");
  if (p.path->empty()) p.path = "/";
  p.query = component(h.get(), CURLUPART_QUERY).value_or("");
  p.fragment = component(h.get(), CURLUPART_FRAGMENT).value_or("");
  return p;
}

bool componentMatches(const std::optional<std::string>& pattern, const std::optional<std::string>& value) {
  // An absent value is tested as an empty string, so a pattern that gives a component still has to
  // match it.
  return !pattern || globMatch(*pattern, value.value_or(""));
}

bool matchesKind(const std::vector<ScopeEntry>& entries, std::string_view url) {
  // Entries of other kinds are skipped, so a path pattern is not read as a URL.
  for (const ScopeEntry& e : entries)
    if (e.kind == ScopeEntry::Kind::Url && urlPatternMatches(e.pattern, url)) return true;
  return false;
}

}  // namespace

bool urlPatternMatches(std::string_view pattern, std::string_view url) {
  std::optional<Parts> pat = parsePattern(pattern);
  if (!pat) return false;
  std::optional<Parts> u = parseUrl(url);
  if (!u) return false;
  if (pat->hierarchical != u->hierarchical) return false;
  if (!globMatch(pat->scheme, u->scheme)) return false;
  if (pat->hierarchical && !globMatch(pat->host, u->host)) return false;
  return componentMatches(pat->port, u->port) && componentMatches(pat->path, u->path) &&
         componentMatches(pat->query, u->query) && componentMatches(pat->fragment, u->fragment);
}

bool urlAllowed(const CommandScope& scope, std::string_view url) {
  // A matching deny entry wins over any allow entry, and an empty allow list refuses everything. A
  // URL that does not parse matches no deny entry, but no allow entry either, so it is refused.
  return matchesKind(scope.allow, url) && !matchesKind(scope.deny, url);
}

std::string urlScopeRefusal(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}

std::string openerRefusal(std::string_view url) { return "Not allowed to open url " + std::string(url); }

}  // namespace tolvan::host::config
