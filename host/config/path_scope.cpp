#include "host/config/path_scope.h"

#include <system_error>

namespace tolvan::host::config {
namespace fs = std::filesystem;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kAppDataVariable = "$APPDATA";

// Glob in which neither '*' nor '?' crosses a "/": both sides are split at "/" and
// matched part by part.
bool pathGlob(std::string_view pattern, std::string_view text) {
  while (true) {
    std::size_t ps = pattern.find('/');
    std::size_t ts = text.find('/');
    if (!globMatch(pattern.substr(0, ps), text.substr(0, ts))) return false;
    if (ps == std::string_view::npos || ts == std::string_view::npos) return ps == ts;
    pattern.remove_prefix(ps + 1);
    text.remove_prefix(ts + 1);
  }
}

// True when some part of `p` that exists is a symbolic link. After weakly_canonical
// only a link that could not be followed (dangling, or a loop) is left.
bool reachesLink(const fs::path& p) {
  fs::path prefix;
  for (const fs::path& part : p) {
    prefix /= part;
    std::error_code ec;
    fs::file_status st = fs::symlink_status(prefix, ec);
    if (st.type() == fs::file_type::not_found) return false;  // nothing below exists either
    if (ec || fs::is_symlink(st)) return true;
  }
  return false;
}

bool matchesKind(const std::vector<ScopeEntry>& entries, const fs::path& resolved, const PathVariables& vars) {
  for (const ScopeEntry& e : entries)
    if (e.kind == ScopeEntry::Kind::Path && pathPatternMatches(e.pattern, resolved, vars)) return true;
  return false;
}

}  // namespace

std::optional<fs::path> resolveScopedPath(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path p{std::string(text)};
  if (!p.is_absolute()) return std::nullopt;
  for (const fs::path& part : p)
    if (part == "..") return std::nullopt;

  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec || !resolved.is_absolute()) return std::nullopt;
  if (!resolved.has_filename() && resolved != resolved.root_path()) resolved = resolved.parent_path();
  if (reachesLink(resolved)) return std::nullopt;
  return resolved;
}

bool pathPatternMatches(std::string_view pattern, const fs::path& resolved, const PathVariables& vars) {
  if (!resolved.is_absolute()) return false;
  std::string text = resolved.generic_string();
  if (!pattern.starts_with('$')) return pathGlob(pattern, text);

  // The variable's value is matched literally (a folder name may hold '*' or '?'),
  // the rest of the pattern as a glob.
  if (!pattern.starts_with(kAppDataVariable)) return false;
  std::string_view rest = pattern.substr(kAppDataVariable.size());
  if (!rest.empty() && !rest.starts_with('/')) return false;
  std::optional<fs::path> appData = resolveScopedPath(vars.appData.native());
  if (!appData) return false;
  std::string base = appData->generic_string();
  if (base.ends_with('/')) base.pop_back();  // the root folder
  if (!std::string_view(text).starts_with(base)) return false;
  std::string_view below = std::string_view(text).substr(base.size());
  if (!below.empty() && !below.starts_with('/')) return false;
  return pathGlob(rest, below);
}

bool pathAllowed(const CommandScope& scope, std::string_view path, const PathVariables& vars) {
  std::optional<fs::path> resolved = resolveScopedPath(path);
  if (!resolved) return false;
  return matchesKind(scope.allow, *resolved, vars) && !matchesKind(scope.deny, *resolved, vars);
}

std::string forbiddenPathRefusal(std::string_view path) { return "forbidden path: " + std::string(path); }

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace tolvan::host::config
