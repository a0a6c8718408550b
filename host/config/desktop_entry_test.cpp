/*
 * Checks the desktop entry text built from the application context that buildAppContext makes out
 * of the compiled-in asset table. One test compares the whole entry for a plain path; the other
 * looks only at the Exec line, for paths that need quoting or must be refused.
 */
#include "host/config/desktop_entry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tolvan::host::config {
namespace {

TEST(DesktopEntry, FollowsTheConfigurationRecord) {
  const ApplicationContext context = buildAppContext(assetTable());
  EXPECT_EQ(desktopEntryFileName(context), "com.quenmar.tolvan.desktop");
  EXPECT_EQ(desktopEntry(context, "/home/ana/.local/bin/tolvan"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.4\n"
            "Name=Tolvan\n"
            "Comment=Tolvan - an offline-first point of sale for WooCommerce\n"
            "Exec=/home/ana/.local/bin/tolvan\n"
            "Icon=com.quenmar.tolvan\n"
            "Terminal=false\n"
            "Categories=Office;Finance;\n"
            "StartupNotify=true\n"
            "StartupWMClass=com.quenmar.tolvan\n");
}

// The Exec line is read twice: as a string value (backslashes escaped), then split
// into arguments (quotes, and '"', '`', '$', '\' escaped inside them; '%' doubled).
TEST(DesktopEntry, QuotesTheProgramPathInTheExecLine) {
  const ApplicationContext context = buildAppContext(assetTable());
  // Backslashes grow in two steps. For "/opt/$HOME/tolvan", execArgument writes \$ inside quotes,
  // then escapeValue doubles that backslash. A backslash in the path itself becomes two, then
  // four.
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/local/bin/tolvan", "/usr/local/bin/tolvan"},
      {"/home/ana maria/.local/bin/tolvan", R"("/home/ana maria/.local/bin/tolvan")"},
      {"/opt/100%/tolvan", "/opt/100%%/tolvan"},
      {"/opt/$HOME/tolvan", R"("/opt/\\$HOME/tolvan")"},
      {R"(/opt/a"b`c\d/tolvan)", R"("/opt/a\\"b\\`c\\\\d/tolvan")"},
      {"/opt/it's/tolvan", R"("/opt/it's/tolvan")"},
  };
  for (const auto& c : cases) {
    const std::string entry = desktopEntry(context, c.path);
    // The newline on each side pins the whole line, so a missing quote or an extra argument fails
    // too.
    EXPECT_NE(entry.find(std::string("\nExec=") + c.exec + "\n"), std::string::npos) << c.path << "\n" << entry;
  }
  // The first two are relative; the others hold control characters, refused before escapeValue
  // could turn them into \n or \t.
  for (const char* bad : {"tolvan", "bin/tolvan", "/opt/a\nb/tolvan", "/opt/a\tb/tolvan"})
    EXPECT_THROW(desktopEntry(context, bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace tolvan::host::config
