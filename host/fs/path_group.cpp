#include "host/fs/path_group.h"

#include <string_view>

#include "host/command.h"
#include "host/dispatcher.h"

namespace tolvan::host::fs {

std::string joinPaths(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    std::string_view piece = part;
    if (!out.empty()) {
      while (out.size() > 1 && out.back() == '/') out.pop_back();
      while (piece.starts_with('/')) piece.remove_prefix(1);
      if (out.back() != '/') out += '/';
    }
    out += piece;
  }
  return out.empty() ? "." : out;
}

PathGroup::PathGroup(std::filesystem::path appData) : appData_(std::move(appData)) {}

void PathGroup::registerWith(Dispatcher& dispatcher) {
  dispatcher.registerCommand("plugin:path|resolve_directory", [this](CommandRequest req, Reply reply) {
    auto it = req.args.find("directory");
    if (it == req.args.end() || !it->is_number()) {
      reply(CommandResult::failure("missing argument `directory`"));
    } else if (it->get<double>() != kAppDataDirectory) {
      reply(CommandResult::failure("unknown base directory " + it->dump()));
    } else {
      reply(CommandResult::json(appData_.string()));
    }
  });
  dispatcher.registerCommand("plugin:path|join", [](CommandRequest req, Reply reply) {
    auto it = req.args.find("paths");
    std::vector<std::string> parts;
    bool ok = it != req.args.end() && it->is_array();
    if (ok) {
      for (const Json& p : *it) {
        if (!p.is_string()) {
          ok = false;
          break;
        }
        parts.push_back(p.get<std::string>());
      }
    }
    if (!ok) {
      reply(CommandResult::failure("`paths` must be a list of texts"));
      return;
    }
    reply(CommandResult::json(joinPaths(parts)));
  });
}

}  // namespace tolvan::host::fs
