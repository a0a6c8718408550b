#include "host/config/url_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvan::host::config {
namespace {

struct UrlCase {
  std::string url;
  bool allowed;
};

CommandScope grantedScope(std::string_view key) {
  return checkCommand(commandPolicy(), key, {"main", "", Origin::Local, ""}).scope;
}

TEST(UrlScope, HttpScopeAllowsHttpsAndLocalPlainHttpOnly) {
  const UrlCase cases[] = {
      {"https://shop.example/wp-json/wc/v3/products?page=2", true},
      {"https://cdn.example:8443/img/a.jpg", true},
      {"HTTPS://Shop.Example", true},
      {"http://localhost:8080/img.png", true},
      {"http://localhost/img.png", true},  // no port
      {"http://LOCALHOST:3000/a/b?c=d#e", true},
      {"http://127.0.0.1:1420/", true},
      {"http://127.0.0.1", true},       // no path
      {"http://127.1:8080/x", true},    // a short form of the same address
      {"http://example.com/x", false},
      {"http://localhost.evil.com/", false},
      {"http://127.0.0.1.evil.com/", false},
      {"http://localhost@evil.com/", false},
      {"http://localhost:8080@evil.com/", false},
      {"http://user@evil.com", false},
      {"https://user:secret@shop.example/", false},  // credentials are never sent from a scope
      {"http://localhost\\@evil.com/", false},
      {"http://[::1]:8080/", false},
      {"http://localhost:99999/", false},
      {"ftp://localhost/x", false},
      {"file:///etc/passwd", false},
      {"https:shop.example", false},
      {" https://shop.example/", false},
      {"https://shop.example/a b", false},
      {"//localhost/x", false},
      {"localhost:8080/x", false},
      {"not a url", false},
      {"", false},
  };
  for (const char* key : {"plugin:http|fetch", "plugin:http|fetch_cancel_body"}) {
    CommandScope scope = grantedScope(key);
    for (const UrlCase& c : cases) EXPECT_EQ(urlAllowed(scope, c.url), c.allowed) << key << " " << c.url;
  }
}

TEST(UrlScope, OpenerScopeAllowsMailPhoneAndWebAddresses) {
  const CommandScope& scope = commandPolicy().globalScopes.at("opener");
  const UrlCase cases[] = {
      {"mailto:shop@example.com", true}, {"tel:+34600000000", true},    {"TEL:+34600000000", true},
      {"https://example.com/help", true}, {"http://example.com/", true}, {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},      {"ftp://example.com/", false}, {"data:text/html,x", false},
  };
  for (const UrlCase& c : cases) EXPECT_EQ(urlAllowed(scope, c.url), c.allowed) << c.url;
}

TEST(UrlPattern, MatchesComponentByComponentAfterNormalising) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      // A port the pattern gives must be the URL's; the default port counts as none.
      {"http://localhost:8080/*", "http://localhost:8080/x", true},
      {"http://localhost:8080/*", "http://localhost:8081/x", false},
      {"http://localhost:/*", "http://localhost:80/x", true},
      {"https://shop.example:/*", "https://shop.example:8443/x", false},
      // Paths are matched after dot segments are removed.
      {"https://shop.example/img/*", "https://shop.example/img/a.jpg", true},
      {"https://shop.example/img/*", "https://shop.example/other", false},
      {"https://shop.example/img/*", "https://shop.example/img/../secret", false},
      {"https://shop.example/img", "https://shop.example/img/a.jpg", false},
      {"https://shop.example/*", "https://shop.example", true},  // empty path is "/"
      // Query and fragment, when given.
      {"https://shop.example/*?page=*", "https://shop.example/p?page=2", true},
      {"https://shop.example/*?page=*", "https://shop.example/p", false},
      {"https://shop.example/*#top", "https://shop.example/p#bottom", false},
      // Wildcards inside the host.
      {"https://*.shop.example/*", "https://cdn.shop.example/a", true},
      {"https://*.shop.example/*", "https://shop.example.evil/a", false},
      // The opaque form, and the two forms never matching each other.
      {"mailto:*", "mailto:a@b.example", true},
      {"mailto:*", "https://b.example/", false},
      {"https:*", "https://b.example/", false},
      // Patterns that are not patterns match nothing.
      {"", "https://b.example/", false},
      {"https://", "https://b.example/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(urlPatternMatches(c.pattern, c.url), c.match) << c.pattern << " ~ " << c.url;
}

TEST(UrlScope, DenyEntriesWinAndPathEntriesAreIgnored) {
  CommandScope scope{{{ScopeEntry::Kind::Url, "https://*"}, {ScopeEntry::Kind::Path, "*"}},
                     {{ScopeEntry::Kind::Url, "https://internal.example/*"}}};
  EXPECT_TRUE(urlAllowed(scope, "https://shop.example/"));
  EXPECT_FALSE(urlAllowed(scope, "https://internal.example/x"));
  EXPECT_FALSE(urlAllowed(scope, "http://shop.example/"));
  EXPECT_FALSE(urlAllowed(CommandScope{}, "https://shop.example/"));
}

TEST(UrlScope, RefusalTexts) {
  EXPECT_EQ(urlScopeRefusal("http://example.com/x"), "url not allowed on the configured scope: http://example.com/x");
  EXPECT_EQ(openerRefusal("file:///etc/passwd"), "Not allowed to open url file:///etc/passwd");
}

}  // namespace
}  // namespace tolvan::host::config
