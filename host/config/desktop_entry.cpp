#include "host/config/desktop_entry.h"

#include <stdexcept>
#include <string_view>

namespace tolvan::host::config {
namespace {

// A value of type string or localestring: backslash and the control characters an
// entry may hold are escaped.
std::string escapeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec line: quoted when it holds a reserved character, with
// '"', '`', '$' and '\' escaped inside the quotes; '%' doubled, as field codes use it.
std::string execArgument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string body;
  bool quote = arg.empty();
  for (char c : arg) {
    if (kReserved.find(c) != std::string_view::npos) quote = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') body += '\\';
    if (c == '%') body += '%';
    body += c;
  }
  if (quote) body = '"' + body + '"';
  return body;
}

}  // namespace

std::string desktopEntryFileName(const ApplicationContext& context) {
  return context.configuration.identifier + ".desktop";
}

std::string desktopEntry(const ApplicationContext& context, const std::filesystem::path& program) {
  const std::string path = program.string();
  if (!program.is_absolute()) throw std::invalid_argument("the program's path is not absolute: " + path);
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) throw std::invalid_argument("the program's path holds a control character");
  const AppConfiguration& c = context.configuration;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=" + escapeValue(c.productName) + "\n"
         "Comment=" + escapeValue(context.package.description) + "\n"
         "Exec=" + escapeValue(execArgument(path)) + "\n"
         "Icon=" + escapeValue(c.identifier) + "\n"
         "Terminal=false\n"
         "Categories=Office;Finance;\n"
         "StartupNotify=true\n"
         "StartupWMClass=" + escapeValue(c.identifier) + "\n";
}

}  // namespace tolvan::host::config
