// Path scopes: the files and folders the file-system group may touch.
//
// A path pattern is a glob over a resolved absolute path, and may begin with a
// folder variable: "$APPDATA" stands for the application-data folder. '*' matches
// any run of characters and '?' one character, neither of them crossing a "/", so
// "$APPDATA/product-images/*" matches a file directly in the image folder and
// nothing deeper. A pattern that begins with an unknown variable matches nothing.
//
// A path is resolved before the test, so that what is matched is where the
// operation really lands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/config/command_policy.h"

namespace tolvan::host::config {

struct PathVariables {
  std::filesystem::path appData;  // the application-data folder ("$APPDATA")
};

// Resolves a path for the scope test. Refused (nullopt): a path that is not absolute,
// that has a ".." component, that holds a NUL byte, or that reaches a symbolic link
// which cannot be followed to an existing target (a dangling link would let a later
// write land wherever it points). Existing links are resolved, so a link cannot lead
// out of the folder; the part of the path that does not exist yet is kept as given,
// without a trailing separator.
std::optional<std::filesystem::path> resolveScopedPath(std::string_view path);

// `resolved` comes from resolveScopedPath; "$APPDATA" is resolved the same way.
bool pathPatternMatches(std::string_view pattern, const std::filesystem::path& resolved, const PathVariables& vars);

// Resolves `path`, then: some allow entry of kind Path matches and no deny entry does.
bool pathAllowed(const CommandScope& scope, std::string_view path, const PathVariables& vars);

// "forbidden path: <path>" (the file-system group's refusal).
std::string forbiddenPathRefusal(std::string_view path);

// "%xx" escapes turned back into their bytes, in one pass; nullopt for a '%'
// that is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace tolvan::host::config
