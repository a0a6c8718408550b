// The path command group: "plugin:path|resolve_directory" and "plugin:path|join".
//
//   resolve_directory {directory: 14} -> the application-data folder as an absolute
//       path text (the folder need not exist). 14 is the only folder number known
//       here; any other fails.
//   join {paths: [text, ...]} -> the parts joined with "/": empty parts are left
//       out, and a "/" at either side of a joint is not doubled. Nothing else is
//       rewritten ("." and ".." stay as given; the file-system scope refuses "..").
//       No parts at all give ".".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolvan::host {
class Dispatcher;
}

namespace tolvan::host::fs {

// The folder number of the application-data folder.
inline constexpr int kAppDataDirectory = 14;

std::string joinPaths(const std::vector<std::string>& parts);

class PathGroup {
 public:
  explicit PathGroup(std::filesystem::path appData);

  void registerWith(Dispatcher& dispatcher);

 private:
  std::filesystem::path appData_;
};

}  // namespace tolvan::host::fs
