// The page's content-security policy, one text for both ways the page is served:
// the window's own scheme and tolvan-serve's loopback server. Scripts and style
// sheets come only from the compiled-in files, never inline; images from the page's
// own origin, data: addresses (the style sheet's drawings) and the asset scheme of
// the product image cache; the only connection is tolvan-serve's event socket on
// the same origin. Inline style attributes are refused too: the page script applies
// a rendered element's style through the CSS object model instead.
#pragma once

#include <string_view>

namespace tolvan::host::config {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: asset:; "
    "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace tolvan::host::config
