// The update server's manifest: reading it, ordering versions, and choosing the
// entry of this platform.
//
// The manifest is a JSON object in one of two forms:
//   {version, notes?, pub_date?, platforms: {"<key>": {url, signature}, ...}}   (form 1)
//   {version, notes?, pub_date?, url, signature}                                 (form 2)
// `version` is a semantic version; `pub_date` an RFC 3339 date and time.
//
// Failure texts (thrown as CommandError):
//   "failed to deserialize update response: <reason>"
//   "invalid value for `pub_date`: <reason>"
//   "the `url` field was not set on the updater response"
//   "the `signature` field was not set on the updater response"
//   "none of the platforms <keys> was found in the response's `platforms` object"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/command.h"
#include "host/config/app_config.h"

namespace tolvan::host::updater {

// The target of this build, and the installer kind marked into it: the program is
// installed as one executable file.
inline constexpr std::string_view kTarget = "linux-x86_64";
inline constexpr std::string_view kInstallerKind = "binary";

// The platform keys looked for, best first: "<target>-<kind>", then "<target>".
std::vector<std::string> platformKeys();

// Semantic-version precedence, field by field: major, minor, patch, then the
// pre-release part (a version without one ranks above one with it), then the build
// metadata (none ranks below any). Identifiers of both parts compare numerically
// when both are numbers, numbers rank below other identifiers, others compare as
// ASCII text, and a shorter list ranks below a longer one that starts with it.
// Negative, zero or positive, as a is below, equal to or above b.
int compareVersions(const config::SemanticVersion& a, const config::SemanticVersion& b);

// Empty when `text` is an RFC 3339 date and time ("2025-04-01T10:00:00Z",
// "2025-04-01T10:00:00.5+02:00"), else why it is not.
std::optional<std::string> rfc3339Problem(std::string_view text);

struct Manifest {
  std::string versionText;
  config::SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<std::string> pubDate;
  bool hasPlatforms = false;  // form 1
  Json raw;                   // the whole record, as served
};

// Reads a served body; throws CommandError with the texts above (the platform
// aside, which `chooseEntry` decides).
Manifest parseManifest(std::string_view body);

struct PackageEntry {
  std::string url;
  std::string signature;
};

// The entry to install: form 2's own url and signature, or form 1's entry under the
// first platform key present. Throws CommandError when there is none.
PackageEntry chooseEntry(const Manifest& manifest);

}  // namespace tolvan::host::updater
