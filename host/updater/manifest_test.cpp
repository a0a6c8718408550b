/*
 * Checks version precedence and the RFC 3339 test with tables of texts. The versions stand in
 * ascending order, so that comparing neighbours both ways covers the ranking rules one step at a
 * time; the dates are split into a good and a bad list.
 */
#include "host/updater/manifest.h"

#include <gtest/gtest.h>

namespace tolvan::host::updater {
namespace {

// EXPECT_TRUE does not stop the test, so a text that does not parse is reported and replaced by a
// default version.
config::SemanticVersion v(const char* text) {
  auto parsed = config::parseSemanticVersion(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(config::SemanticVersion{});
}

TEST(ManifestTest, VersionsOrderBySemanticVersioning) {
  // Each is below the next.
  const char* ascending[] = {"0.8.0-alpha",   "0.8.0-alpha.1", "0.8.0-alpha.beta", "0.8.0-beta.2",
                             "0.8.0-beta.11", "0.8.0-rc.1",    "0.8.0",            "0.8.0+1",
                             "0.8.0+2",       "0.8.0+10",      "0.8.0+a",          "0.8.1",
                             "0.9.0",         "0.10.0",        "1.0.0"};
  // Fifteen versions give 14 neighbouring pairs.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(compareVersions(v(ascending[i]), v(ascending[i + 1])), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compareVersions(v(ascending[i + 1]), v(ascending[i])), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(compareVersions(v("0.8.0-rc.1+x"), v("0.8.0-rc.1+x")), 0);
}

TEST(ManifestTest, PubDateMustBeRfc3339) {
  // Lower-case separators, a fraction, second 60 and a leap day are good.
  for (const char* good : {"2025-04-01T10:00:00Z", "2025-04-01t10:00:00z", "2025-04-01T10:00:00.123+02:00",
                           "2024-02-29T23:59:60-11:30"}) {
    EXPECT_FALSE(rfc3339Problem(good).has_value()) << good;
  }
  for (const char* bad : {"", "2025-04-01", "2025-04-01T10:00:00", "2025-04-01 10:00:00Z", "2025-13-01T10:00:00Z",
                          "2025-02-29T10:00:00Z", "2025-04-31T10:00:00Z", "2025-04-01T24:00:00Z",
                          "2025-04-01T10:00:00.Z", "2025-04-01T10:00:00+0200", "2025-04-01T10:00:00Zjunk"}) {
    EXPECT_TRUE(rfc3339Problem(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tolvan::host::updater
