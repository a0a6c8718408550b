// The command policy: which host commands the interface may call, from where, and
// within which scopes.
//
// The policy is compiled in and fixed for the life of the process. The dispatcher
// asks `checkCommand` before every call; a refused call never reaches its group.
// A granted call carries its scope (allowed and denied URLs or paths), against
// which the group checks the call's own target before acting (see url_pattern.h
// and path_scope.h).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::host::config {

// Where the calling page came from: the compiled-in files, or anywhere else.
enum class Origin { Local, Remote };

struct Caller {
  std::string windowLabel;
  std::string webviewLabel;
  Origin origin = Origin::Local;
  std::string remoteUrl;  // the page's address, for a remote origin
};

// One entry of a scope: a URL pattern (HTTP, link opener) or a path pattern that
// may begin with "$APPDATA" (file system).
struct ScopeEntry {
  enum class Kind { Url, Path } kind;
  std::string pattern;
};

struct CommandScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

// A grant of one command key ("plugin:<group>|<command>"). It matches a call from
// the compiled-in page whose window label matches one of `windows` or whose web
// view label matches one of `webviews` (glob patterns).
struct CommandGrant {
  std::string command;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool localOrigin = true;  // false would need a remote URL pattern; there is none
  std::optional<int> scope; // key into CommandPolicy::commandScopes
};

// The permissions one command group defines: "allow-<command>" and "deny-<command>"
// for each of its commands (underscores written as hyphens), plus named permissions
// of its own, and its "default" set. Kept as a record of what each group offers;
// the check reads the grants alone.
struct GroupPermissions {
  std::string group;                      // "fs", "core:window", ...
  std::vector<std::string> permissions;   // "allow-write-file", "deny-write-file", ...
  std::vector<std::string> defaultSet;    // members of "<group>:default"
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandPolicy {
  GrantMap grants;                                         // command key -> grants
  GrantMap denials;                                        // same form; a match refuses
  std::map<int, CommandScope> commandScopes;               // by scope number
  std::map<std::string, CommandScope, std::less<>> globalScopes;  // by group name
  std::vector<GroupPermissions> permissions;
};

// The compiled-in policy, assembled once on first use and never changed.
const CommandPolicy& commandPolicy();

// The outcome of a check. Allowed: `scope` is the grant's command scope merged with
// its group's global scope. Refused: `refusal` is the text the call fails with.
struct PolicyDecision {
  bool allowed = false;
  CommandScope scope;
  std::string refusal;
};

// The dispatcher's check of one call. The group of a key is the text between
// "plugin:" and "|". Refusal text: "Command <key> not allowed by ACL".
PolicyDecision checkCommand(const CommandPolicy& policy, std::string_view key, const Caller& caller);

// Glob match over a whole text: '*' matches any run of characters (also none),
// '?' exactly one; everything else matches itself. "main" matches only "main".
bool globMatch(std::string_view pattern, std::string_view text);

}  // namespace tolvan::host::config
