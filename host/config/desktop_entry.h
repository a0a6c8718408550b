// The desktop entry that installing on a Linux desktop puts in the menu, made from
// the configuration record: its file and icon are named after the identifier (the
// window's application id), its name and comment are the product's, and it starts
// the installed program.
#pragma once

#include <filesystem>
#include <string>

#include "host/config/app_config.h"

namespace tolvan::host::config {

// "<identifier>.desktop"; the icon theme's files of the entry are named
// "<identifier>.png".
std::string desktopEntryFileName(const ApplicationContext& context);

// The entry's text, starting `program` (an absolute path) with no arguments. Throws
// std::invalid_argument when `program` is not absolute or holds a character that
// an entry cannot carry (a control character).
std::string desktopEntry(const ApplicationContext& context, const std::filesystem::path& program);

}  // namespace tolvan::host::config
