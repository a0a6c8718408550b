// desktop_entry: what the install script needs from the configuration record.
//
//   desktop_entry --file-name        the entry's file name ("<identifier>.desktop")
//   desktop_entry --icon-name        the icon's name in the icon theme
//   desktop_entry PROGRAM            the entry's text, starting PROGRAM (absolute)
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "host/app/asset_table.h"
#include "host/config/app_config.h"
#include "host/config/desktop_entry.h"

int main(int argc, char** argv) {
  using namespace tolvan::host;
  if (argc != 2) {
    std::fputs("usage: desktop_entry --file-name | --icon-name | PROGRAM\n", stderr);
    return 2;
  }
  try {
    const config::ApplicationContext context = config::buildAppContext(assetTable());
    const std::string_view arg = argv[1];
    std::string out;
    if (arg == "--file-name") out = config::desktopEntryFileName(context) + "\n";
    else if (arg == "--icon-name") out = context.configuration.identifier + "\n";
    else out = config::desktopEntry(context, arg);
    std::fputs(out.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "desktop_entry: %s\n", e.what());
    return 1;
  }
}
