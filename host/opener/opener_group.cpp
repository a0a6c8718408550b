/*
 * Checks requests to open a link and passes the accepted ones to the system's default program. The
 * arguments and the scope are judged in the command handler; only then do the address and the
 * reply move to a worker, which runs the launcher and answers. An empty text from the launcher
 * means success. Queued jobs use the group itself, so the workers must be stopped before it is
 * destroyed.
 */
#include "host/opener/opener_group.h"

#include <gio/gio.h>

#include <utility>

#include "host/command.h"
#include "host/config/url_pattern.h"
#include "host/dispatcher.h"
#include "host/process/own_environment.h"
#include "host/worker_pool.h"

namespace tolvan::host::opener {

std::string launchWithSystem(const std::string& url) {
  GError* error = nullptr;
  // The program that opens the address gets the user's environment, not what
  // the till set for its own web view.
  GAppLaunchContext* context = g_app_launch_context_new();
  // Changes only the environment of the launched program; the till keeps its own variables.
  for (const std::string& name : process::variablesOfThisProgram()) g_app_launch_context_unsetenv(context, name.c_str());
  const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  g_object_unref(context);
  if (launched) return {};
  std::string reason = error != nullptr && error->message != nullptr ? error->message : "no program to open it";
  g_clear_error(&error);
  return reason;
}

OpenerGroup::OpenerGroup(WorkerPool& workers, Launcher launcher)
    : workers_(workers), launcher_(std::move(launcher)) {}

void OpenerGroup::registerWith(Dispatcher& dispatcher) {
  dispatcher.registerCommand("plugin:opener|open_url", [this](CommandRequest req, Reply reply) {
    auto url = req.args.find("url");
    if (url == req.args.end() || !url->is_string()) {
      reply(CommandResult::failure("missing argument `url`"));
      return;
    }
    std::string address = url->get<std::string>();
    // A null `with` counts as not given.
    if (auto with = req.args.find("with"); with != req.args.end() && !with->is_null()) {
      reply(CommandResult::failure("opening with a named program is not supported"));
      return;
    }
    // Checked before posting, so a refused address never reaches the launcher.
    if (!config::urlAllowed(req.scope, address)) {
      reply(CommandResult::failure(config::openerRefusal(address)));
      return;
    }
    workers_.post([this, address = std::move(address), reply = std::move(reply)] {
      std::string reason = launcher_(address);
      if (reason.empty()) {
        reply(CommandResult::json(nullptr));
      } else {
        reply(CommandResult::failure("failed to open url " + address + ": " + reason));
      }
    });
  });
}

}  // namespace tolvan::host::opener
