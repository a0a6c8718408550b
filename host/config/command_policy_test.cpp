/*
 * Checks the policy's decisions, first on the compiled-in policy and then on a small one made by
 * hand. One table of commands with their expected scopes drives the tests for grants, completeness
 * and foreign callers, so adding or dropping a grant means changing the table as well. The other
 * tests cover merged scopes, web-view patterns and denials, the glob matcher by itself, and the
 * spelling of permission names.
 */
#include "host/config/command_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tolvan::host::config {
namespace {

// The web-view label is empty on purpose: the window label alone has to be enough for the
// compiled-in grants.
Caller fromMain() { return {"main", "", Origin::Local, ""}; }

// Reduces entries to their pattern texts in order, so that expected scopes can be written as plain
// strings. An entry of the wrong kind is reported without ending the test; a fatal assertion would
// not compile in a function that returns a value.
std::vector<std::string> patterns(const std::vector<ScopeEntry>& entries, ScopeEntry::Kind kind) {
  std::vector<std::string> out;
  for (const ScopeEntry& e : entries) {
    EXPECT_EQ(e.kind, kind) << e.pattern;
    out.push_back(e.pattern);
  }
  return out;
}

// Every command the interface issues, with the allow entries its call must carry.
struct InterfaceCommand {
  std::string key;
  // Compared with each allow entry the call carries. Where `allow` is empty there is nothing to
  // compare, and the value has no effect.
  ScopeEntry::Kind kind;
  std::vector<std::string> allow;
};

// The order must follow the policy's, because the vectors are compared element by element.
const std::vector<std::string> kHttp = {"https://*", "http://localhost:*/*", "http://127.0.0.1:*/*"};
const std::vector<std::string> kImageFile = {"$APPDATA/product-images/*"};

// Copies the two lists above during static initialisation, which runs in order of definition
// within a file, so they have to stay above it.
const std::vector<InterfaceCommand> kInterfaceCommands = {
    {"plugin:sql|load", ScopeEntry::Kind::Url, {}},
    {"plugin:sql|select", ScopeEntry::Kind::Url, {}},
    {"plugin:sql|execute", ScopeEntry::Kind::Url, {}},
    {"plugin:sql|begin", ScopeEntry::Kind::Url, {}},
    {"plugin:sql|commit", ScopeEntry::Kind::Url, {}},
    {"plugin:sql|rollback", ScopeEntry::Kind::Url, {}},
    {"plugin:http|fetch", ScopeEntry::Kind::Url, kHttp},
    {"plugin:http|fetch_send", ScopeEntry::Kind::Url, kHttp},
    {"plugin:http|fetch_read_body", ScopeEntry::Kind::Url, kHttp},
    {"plugin:http|fetch_cancel_body", ScopeEntry::Kind::Url, kHttp},
    {"plugin:path|resolve_directory", ScopeEntry::Kind::Url, {}},
    {"plugin:path|join", ScopeEntry::Kind::Url, {}},
    {"plugin:fs|exists", ScopeEntry::Kind::Path, kImageFile},
    {"plugin:fs|mkdir", ScopeEntry::Kind::Path, {"$APPDATA/product-images", "$APPDATA/product-images/*"}},
    {"plugin:fs|write_file", ScopeEntry::Kind::Path, kImageFile},
    {"plugin:updater|check", ScopeEntry::Kind::Url, {}},
    {"plugin:updater|download_and_install", ScopeEntry::Kind::Url, {}},
    {"plugin:process|restart", ScopeEntry::Kind::Url, {}},
    // Sent by the window's link script, not by the interface.
    {"plugin:opener|open_url", ScopeEntry::Kind::Url, {"mailto:*", "tel:*", "http://*", "https://*"}},
};

TEST(CommandPolicy, GrantsEveryInterfaceCommandToMainWithItsScope) {
  for (const InterfaceCommand& c : kInterfaceCommands) {
    SCOPED_TRACE(c.key);
    PolicyDecision d = checkCommand(commandPolicy(), c.key, fromMain());
    ASSERT_TRUE(d.allowed) << d.refusal;
    EXPECT_EQ(d.refusal, "");
    EXPECT_EQ(patterns(d.scope.allow, c.kind), c.allow);
    EXPECT_TRUE(d.scope.deny.empty());
  }
}

TEST(CommandPolicy, GrantsNothingElse) {
  std::set<std::string> expected;
  for (const InterfaceCommand& c : kInterfaceCommands) expected.insert(c.key);
  std::set<std::string> granted;
  for (const auto& [key, grants] : commandPolicy().grants) granted.insert(key);
  // Equality of the sets works both ways: a grant missing from the table fails, and so does a
  // table entry without a grant.
  EXPECT_EQ(granted, expected);
  EXPECT_TRUE(commandPolicy().denials.empty());
}

TEST(CommandPolicy, RefusesUngrantedKeysWithTheAclText) {
  // Holds commands that a group lists but no grant names, such as "plugin:fs|read", keys of
  // unknown groups, and near misses of a granted key. Lookup is exact, so upper case in the prefix
  // or a trailing space is enough to be refused.
  const std::vector<std::string> keys = {
      "plugin:fs|read",       "plugin:fs|seek",        "plugin:fs|read_file",  "plugin:process|exit",
      "plugin:sql|close",     "plugin:window|title",   "plugin:webview|internal_toggle_devtools",
      "plugin:opener|reveal_item_in_dir", "plugin:http|fetch_cancel", "plugin:nothing|here", "PLUGIN:sql|load",
      "plugin:sql|load ",     "",
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    PolicyDecision d = checkCommand(commandPolicy(), key, fromMain());
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.refusal, "Command " + key + " not allowed by ACL");
    EXPECT_TRUE(d.scope.allow.empty());
  }
}

TEST(CommandPolicy, RefusesGrantedCommandsToOtherCallers) {
  // The remote caller has the right window label and fails on its origin alone. "Main" and "main2"
  // show that case counts and that the whole label must match.
  const std::vector<Caller> callers = {
      {"other", "", Origin::Local, ""},
      {"main", "", Origin::Remote, "https://evil.example/"},
      {"Main", "", Origin::Local, ""},
      {"main2", "", Origin::Local, ""},
      {"", "main", Origin::Local, ""},  // web-view patterns are empty
      {"", "", Origin::Local, ""},
  };
  for (const InterfaceCommand& c : kInterfaceCommands) {
    for (const Caller& caller : callers) {
      // 19 commands and 6 callers make 114 checks, so the trace names the pair that failed.
      SCOPED_TRACE(c.key + " from window '" + caller.windowLabel + "', web view '" + caller.webviewLabel + "'");
      PolicyDecision d = checkCommand(commandPolicy(), c.key, caller);
      EXPECT_FALSE(d.allowed);
      EXPECT_EQ(d.refusal, "Command " + c.key + " not allowed by ACL");
    }
  }
}

// A hand-made policy shows the parts the compiled-in one leaves empty: a group's
// global scope, web-view patterns and denials.
class CommandPolicyRules : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so a test may add denials to `policy`
  // without affecting the others.
  void SetUp() override {
    // The first list is `allow`, the second `deny`. Scope numbers are plain map keys and need not
    // start at 0.
    policy.commandScopes[3] = {{{ScopeEntry::Kind::Url, "https://shop.example/*"}},
                               {{ScopeEntry::Kind::Url, "https://shop.example/admin/*"}}};
    policy.globalScopes["opener"] = {{{ScopeEntry::Kind::Url, "mailto:*"}}, {}};
    // The values follow the member order of CommandGrant: command, windows, web views, local
    // origin, scope number.
    policy.grants["plugin:opener|open_url"] = {{"plugin:opener|open_url", {"main"}, {}, true, 3}};
    // Has no window patterns, so only a web-view label beginning with "pane-" can match.
    policy.grants["plugin:opener|reveal_item_in_dir"] = {
        {"plugin:opener|reveal_item_in_dir", {}, {"pane-*"}, true, std::nullopt}};
    policy.grants["plugin:sql|select"] = {{"plugin:sql|select", {"main"}, {}, true, 99}};  // no scope 99
  }
  CommandPolicy policy;
};

TEST_F(CommandPolicyRules, MergesTheCommandScopeWithTheGroupScope) {
  PolicyDecision d = checkCommand(policy, "plugin:opener|open_url", fromMain());
  ASSERT_TRUE(d.allowed);
  // The command scope's entry comes first because checkCommand appends it before the group's.
  EXPECT_EQ(patterns(d.scope.allow, ScopeEntry::Kind::Url),
            (std::vector<std::string>{"https://shop.example/*", "mailto:*"}));
  EXPECT_EQ(patterns(d.scope.deny, ScopeEntry::Kind::Url), (std::vector<std::string>{"https://shop.example/admin/*"}));

  // A grant without a scope of its own still gets the group's.
  d = checkCommand(policy, "plugin:opener|reveal_item_in_dir", {"x", "pane-1", Origin::Local, ""});
  ASSERT_TRUE(d.allowed);
  EXPECT_EQ(patterns(d.scope.allow, ScopeEntry::Kind::Url), (std::vector<std::string>{"mailto:*"}));
}

TEST_F(CommandPolicyRules, MatchesWebViewPatternsAndRefusesOnDenialOrMissingScope) {
  // The window label "main" does not help, as this grant lists no windows, and the empty web-view
  // label does not match "pane-*".
  EXPECT_FALSE(checkCommand(policy, "plugin:opener|reveal_item_in_dir", fromMain()).allowed);

  // The grant for the same key stays in place; "m*" also covers "main", so the denial has to
  // override it.
  policy.denials["plugin:opener|open_url"] = {{"plugin:opener|open_url", {"m*"}, {}, true, std::nullopt}};
  PolicyDecision d = checkCommand(policy, "plugin:opener|open_url", fromMain());
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.refusal, "Command plugin:opener|open_url not allowed by ACL");

  // The grant itself matches the caller; the refusal comes from the lookup of scope 99.
  EXPECT_FALSE(checkCommand(policy, "plugin:sql|select", fromMain()).allowed);
}

TEST(CommandPolicyGlob, MatchesWholeLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // "a*b" against "aXbYc" fails only after the star has been widened to the end of the text.
  // "*.jpg" against "a.jpg.png" shows that a match must reach the end, and "**x" that neighbouring
  // stars act as one.
  const Case cases[] = {
      {"main", "main", true},   {"main", "Main", false},       {"main", "main2", false},
      {"main", "mai", false},   {"main", "", false},           {"*", "", true},
      {"*", "anything", true},  {"m?in", "main", true},        {"m?in", "min", false},
      {"a*b*c", "aXbYbZc", true}, {"a*b", "aXbYc", false},     {"*.jpg", "a.jpg.png", false},
      {"**x", "abx", true},     {"", "", true},                {"", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(globMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(CommandPolicy, PermissionNamesFollowTheCommandNames) {
  const GroupPermissions* fs = nullptr;
  for (const GroupPermissions& g : commandPolicy().permissions) {
    // The pointer stays valid after the loop because the policy lives in a static object.
    if (g.group == "fs") fs = &g;
    for (const std::string& p : g.permissions) EXPECT_EQ(p.find('_'), std::string::npos) << g.group << ":" << p;
  }
  // Fatal, because the loop below dereferences the pointer.
  ASSERT_NE(fs, nullptr);
  for (const char* name : {"allow-write-file", "deny-write-file", "allow-read"})
    EXPECT_NE(std::find(fs->permissions.begin(), fs->permissions.end(), name), fs->permissions.end()) << name;
}

}  // namespace
}  // namespace tolvan::host::config
