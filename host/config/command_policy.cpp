/*
 * Assembles the compiled-in policy and decides whether a caller may issue a command. buildPolicy
 * fills the grants, the numbered command scopes and one group-wide scope through small helpers,
 * and commandPolicy keeps the result for the life of the process. checkCommand looks at denials,
 * then at grants, then gathers the scopes the call must stay within; a key without a matching
 * grant is refused. The permission lists are filled in too, but the check does not read them.
 */
#include "host/config/command_policy.h"

#include <initializer_list>
#include <utility>

namespace tolvan::host::config {
namespace {

// Must stay equal to the main window's label in app_config.h. Labels are compared
// case-sensitively, so a mismatch would leave that window without a single granted command.
constexpr std::string_view kMainWindow = "main";

ScopeEntry url(std::string pattern) { return {ScopeEntry::Kind::Url, std::move(pattern)}; }
ScopeEntry path(std::string pattern) { return {ScopeEntry::Kind::Path, std::move(pattern)}; }

// The addresses the HTTP group may fetch: any HTTPS address, and plain HTTP to the
// local machine only.
CommandScope httpScope() {
  // The first list is `allow`, the second `deny`, which stays empty.
  return {{url("https://*"), url("http://localhost:*/*"), url("http://127.0.0.1:*/*")}, {}};
}

// The product image cache, and nothing else of the application-data folder.
CommandScope imageFileScope() { return {{path("$APPDATA/product-images/*")}, {}}; }
CommandScope imageFolderScope() {
  // The folder itself is listed beside its contents, so that mkdir can be pointed at the folder as
  // well as at something inside it.
  return {{path("$APPDATA/product-images"), path("$APPDATA/product-images/*")}, {}};
}

// The addresses the link opener may open; a group-wide scope.
CommandScope openerScope() {
  return {{url("mailto:*"), url("tel:*"), url("http://*"), url("https://*")}, {}};
}

// Adds one grant for the main window and the compiled-in page. `webviews` stays empty, so only the
// window label can match. A second grant for the same key joins the first in its list and does not
// replace it.
void grant(CommandPolicy& policy, std::string key, std::optional<int> scope = std::nullopt) {
  CommandGrant g;
  // Copied, not moved, because `key` is still needed below as the map key.
  g.command = key;
  g.windows = {std::string(kMainWindow)};
  g.localOrigin = true;
  g.scope = scope;
  policy.grants[std::move(key)].push_back(std::move(g));
}

// Stores the scope under the next number and grants the command with it. The number is the count
// of scopes so far, so the first call gets 0 and the second 1. Numbers stay unique only while
// scopes are added this way and none is removed, since emplace leaves an existing entry as it is.
void grantScoped(CommandPolicy& policy, std::string key, CommandScope scope) {
  int number = static_cast<int>(policy.commandScopes.size());
  policy.commandScopes.emplace(number, std::move(scope));
  grant(policy, std::move(key), number);
}

std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// One group's permissions, derived from its command list. `defaults` and `extra`
// name permissions of the group ("allow-..." or a named permission of its own).
void addGroup(CommandPolicy& policy, std::string group, std::initializer_list<std::string_view> commands,
              std::initializer_list<std::string_view> defaults, std::initializer_list<std::string_view> extra = {}) {
  GroupPermissions g;
  g.group = std::move(group);
  for (std::string_view c : commands) {
    // "read_file" yields "allow-read-file" here and "deny-read-file" on the next line.
    g.permissions.push_back("allow-" + hyphenated(c));
    g.permissions.push_back("deny-" + hyphenated(c));
  }
  // `extra` and `defaults` are stored as written, so they must already be spelled with hyphens;
  // only command names are converted.
  for (std::string_view e : extra) g.permissions.emplace_back(e);
  for (std::string_view d : defaults) g.defaultSet.emplace_back(d);
  policy.permissions.push_back(std::move(g));
}

// A core group whose default set allows every command it has.
void addCoreGroup(CommandPolicy& policy, std::string group, std::initializer_list<std::string_view> commands) {
  addGroup(policy, std::move(group), commands, {});
  // Refers to the group just appended. Another append to `permissions` could move the elements, so
  // the default set is filled before anything else is added.
  GroupPermissions& g = policy.permissions.back();
  for (std::string_view c : commands) g.defaultSet.push_back("allow-" + hyphenated(c));
}

// Listing a command here does not allow it; that takes a grant in buildPolicy. "fs" lists
// "read_file" and "process" lists "exit", for example, and neither is granted.
void addPermissionData(CommandPolicy& policy) {
  // Has no commands, so its permission list stays empty; its default set names the default sets of
  // the nine core groups that follow.
  addGroup(policy, "core", {},
           {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
            "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
            "core:tray:default"});
  addCoreGroup(policy, "core:app",
               {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                "supports_multiple_windows", "version"});
  addCoreGroup(policy, "core:event", {"emit", "emit_to", "listen", "unlisten"});
  addCoreGroup(policy, "core:image", {"from_bytes", "from_path", "new", "rgba", "size"});
  addCoreGroup(policy, "core:menu",
               {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                "set_checked", "set_enabled", "set_icon", "set_text", "text"});
  addCoreGroup(policy, "core:path",
               {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"});
  addCoreGroup(policy, "core:resources", {"close"});
  addCoreGroup(policy, "core:tray",
               {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                "set_title", "set_tooltip", "set_visible"});
  addCoreGroup(policy, "core:webview",
               {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  addCoreGroup(policy, "core:window",
               {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"});
  addGroup(policy, "fs",
           {"exists", "fstat", "ftruncate", "mkdir", "open", "read", "read_file", "seek", "write",
            "write_file"},
           {});
  addGroup(policy, "http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
           {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body",
            "allow-fetch-cancel-body"});
  // "allow-default-urls" belongs to no command, so it is passed as an extra as well; otherwise the
  // default set would name a permission missing from the group's list.
  addGroup(policy, "opener", {"open_url", "reveal_item_in_dir"},
           {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}, {"allow-default-urls"});
  addGroup(policy, "process", {"exit", "restart"}, {});
  addGroup(policy, "sql", {"begin", "close", "commit", "execute", "load", "rollback", "select"},
           {"allow-load", "allow-select", "allow-close"});
  addGroup(policy, "updater", {"check", "download", "download_and_install", "install"},
           {"allow-check", "allow-download", "allow-install", "allow-download-and-install"});
}

// Least privilege: exactly the commands the interface issues.
CommandPolicy buildPolicy() {
  CommandPolicy policy;

  grant(policy, "plugin:sql|load");
  grant(policy, "plugin:sql|select");
  grant(policy, "plugin:sql|execute");
  grant(policy, "plugin:sql|begin");
  grant(policy, "plugin:sql|commit");
  grant(policy, "plugin:sql|rollback");

  // Each HTTP command holds its own copy of the scope.
  grantScoped(policy, "plugin:http|fetch", httpScope());
  grantScoped(policy, "plugin:http|fetch_send", httpScope());
  grantScoped(policy, "plugin:http|fetch_read_body", httpScope());
  grantScoped(policy, "plugin:http|fetch_cancel_body", httpScope());

  grant(policy, "plugin:path|resolve_directory");
  grant(policy, "plugin:path|join");

  grantScoped(policy, "plugin:fs|exists", imageFileScope());
  grantScoped(policy, "plugin:fs|mkdir", imageFolderScope());
  grantScoped(policy, "plugin:fs|write_file", imageFileScope());

  grant(policy, "plugin:updater|check");
  grant(policy, "plugin:updater|download_and_install");

  grant(policy, "plugin:process|restart");

  // The window's link script may ask the system to open a web, mail or phone
  // address; the group-wide scope says which. Revealing files is not granted.
  grant(policy, "plugin:opener|open_url");
  // The key must be the group name that groupOf cuts out of the command key. The grant above has
  // no scope number, so these entries are all that an open_url call receives.
  policy.globalScopes.emplace("opener", openerScope());

  addPermissionData(policy);
  return policy;
}

// False for an empty list, so a grant without web-view patterns cannot match through the web view.
bool matchesAny(const std::vector<std::string>& patterns, std::string_view label) {
  for (const std::string& p : patterns)
    if (globMatch(p, label)) return true;
  return false;
}

bool grantMatches(const CommandGrant& g, const Caller& caller) {
  // Only grants for the compiled-in page exist; a grant for a remote origin would
  // need an address pattern to match against, and without one it matches nothing.
  if (!g.localOrigin || caller.origin != Origin::Local) return false;
  return matchesAny(g.windows, caller.windowLabel) || matchesAny(g.webviews, caller.webviewLabel);
}

// Finds the first grant under `key` that fits the caller, in the order they were added. `found`
// may be null when only the answer matters; otherwise it is set on success alone and points into
// the map, so it holds only while the policy is unchanged.
bool anyMatches(const GrantMap& map, std::string_view key, const Caller& caller, const CommandGrant** found) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  for (const CommandGrant& g : it->second) {
    if (grantMatches(g, caller)) {
      if (found) *found = &g;
      return true;
    }
  }
  return false;
}

// "plugin:http|fetch" gives "http". Without the prefix or the bar the result is empty, which
// checkCommand takes as no group. The view points into the key's own characters and must not
// outlive them.
std::string_view groupOf(std::string_view key) {
  constexpr std::string_view prefix = "plugin:";
  if (key.substr(0, prefix.size()) != prefix) return {};
  key.remove_prefix(prefix.size());
  auto bar = key.find('|');
  return bar == std::string_view::npos ? std::string_view{} : key.substr(0, bar);
}

void append(CommandScope& into, const CommandScope& from) {
  into.allow.insert(into.allow.end(), from.allow.begin(), from.allow.end());
  into.deny.insert(into.deny.end(), from.deny.begin(), from.deny.end());
}

// `allowed` keeps its initial false and the scope stays empty, so a refusal carries no entries.
PolicyDecision refuse(std::string_view key) {
  PolicyDecision d;
  d.refusal = "Command " + std::string(key) + " not allowed by ACL";
  return d;
}

}  // namespace

const CommandPolicy& commandPolicy() {
  // C++ initialises a local static once even when threads race for the first call. Later calls
  // return the same object, so its address can be kept and compared.
  static const CommandPolicy policy = buildPolicy();
  return policy;
}

PolicyDecision checkCommand(const CommandPolicy& policy, std::string_view key, const Caller& caller) {
  // Comes before the grants, so a denial wins over a grant that fits the same caller.
  if (anyMatches(policy.denials, key, caller, nullptr)) return refuse(key);

  const CommandGrant* g = nullptr;
  if (!anyMatches(policy.grants, key, caller, &g)) return refuse(key);

  PolicyDecision d;
  d.allowed = true;
  if (g->scope) {
    auto it = policy.commandScopes.find(*g->scope);
    // A grant naming a scope that does not exist allows nothing rather than everything.
    if (it == policy.commandScopes.end()) return refuse(key);
    // The command's own entries go in first and the group's after them; allow and deny lists are
    // merged alike.
    append(d.scope, it->second);
  }
  std::string_view group = groupOf(key);
  if (!group.empty()) {
    if (auto it = policy.globalScopes.find(group); it != policy.globalScopes.end()) append(d.scope, it->second);
  }
  return d;
}

// After a mismatch behind a '*', the star takes one more character and matching resumes after it.
// With "a*b" and "aXbYb" the star first holds "X", but "Yb" is left over, so it grows to "XbY" and
// the last "b" matches.
bool globMatch(std::string_view pattern, std::string_view text) {
  // Greedy match that backtracks to the last '*' only; linear in practice.
  std::size_t p = 0, t = 0;
  std::size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    // Tested before the literal comparison; otherwise a '*' in the text would use up the pattern's
    // star as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, and trailing stars may match nothing. Any other remainder is a failure:
  // "main" against "mai" still has its "n" left.
  return p == pattern.size();
}

}  // namespace tolvan::host::config
