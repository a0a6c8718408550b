// URL scopes: the addresses the HTTP group may fetch and the link opener may open.
//
// A URL pattern takes one of two forms:
//   "<scheme>://<host>[:<port>][<path>][?<query>][#<fragment>]"   e.g. "http://localhost:*/*"
//   "<scheme>:<path>"                                              e.g. "mailto:*"
// '*' matches any run of characters within its component. A component the pattern
// does not give (port, path, query, fragment) matches anything.
//
// The URL is parsed and normalised before the match, with libcurl's URL parser (the
// same parser the HTTP group fetches with): scheme and host in lower case, numeric
// host forms written out ("127.1" is 127.0.0.1), the scheme's default port treated
// as no port, an empty path as "/". Text that does not parse as a URL matches
// nothing, and so does a URL that carries user credentials or a backslash: both are
// read differently by different parsers, and no address the till uses needs them.
#pragma once

#include <string>
#include <string_view>

#include "host/config/command_policy.h"

namespace tolvan::host::config {

bool urlPatternMatches(std::string_view pattern, std::string_view url);

// Some allow entry of kind Url matches and no deny entry of kind Url does.
bool urlAllowed(const CommandScope& scope, std::string_view url);

// "url not allowed on the configured scope: <url>" (the HTTP group's refusal).
std::string urlScopeRefusal(std::string_view url);

// "Not allowed to open url <url>" (the link opener's refusal).
std::string openerRefusal(std::string_view url);

}  // namespace tolvan::host::config
