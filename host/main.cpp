// The product: the till in its window.
//
// `run` builds the application context on a thread of its own, opens the window
// "main" on the compiled-in page, starts the host's command groups and the
// interface behind it, and runs until the window is closed. Everything it needs is
// compiled in; of its command line it reads only --help and --version, which answer
// without a display, and it ignores any other argument.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "host/app/asset_table.h"
#include "host/app/till_app.h"
#include "host/command.h"
#include "host/config/app_config.h"
#include "host/host_runtime.h"
#include "host/window/gtk/main_window.h"

namespace tolvan::host {
namespace {

void logFailure(const char* what, const std::exception& e) { std::fprintf(stderr, "tolvan: %s: %s\n", what, e.what()); }

// --help or --version, when given: the text to print (from the configuration
// record) instead of opening the window.
std::optional<std::string> commandLineAnswer(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != "--help" && arg != "-h" && arg != "--version") continue;
    const config::ApplicationContext context = config::buildAppContext(assetTable());
    const config::AppConfiguration& c = context.configuration;
    if (arg == "--version") return c.productName + " " + c.version + "\n";
    return "Usage: " + context.package.shortName + " [--help | --version]\n\n" + context.package.description +
           ".\nOpens the till in its own window. Its data lives in $XDG_DATA_HOME/" + c.identifier +
           "\n(by default ~/.local/share/" + c.identifier +
           ").\n\n  --help     print this text and exit\n  --version  print the version and exit\n";
  }
  return std::nullopt;
}

void run() {
  // The context thread; its failures end the program before any window exists.
  const config::ApplicationContext context = config::buildAppContextOnThread(assetTable());

  // The folder named by the identifier: the database and the image cache.
  const std::filesystem::path appData = defaultAppDataDir();
  std::unique_ptr<TillApp> till;

  window::WindowHooks hooks;
  // The host's command groups and the interface start once the window exists, so
  // that a program that cannot show its window leaves no database behind.
  hooks.start = [&](std::function<void(std::string)> sendToPage) {
    HostOptions options;
    options.appData = appData;
    try {
      till = std::make_unique<TillApp>(std::move(options), std::move(sendToPage));
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("running the application failed: ") + e.what());
    }
  };
  hooks.receive = [&](std::string message) {
    try {
      till->receive(std::move(message));
    } catch (const std::exception& e) {
      logFailure("a page message was dropped", e);
    }
  };
  hooks.openLink = [&](std::string url) {
    CommandRequest request;
    request.key = "plugin:opener|open_url";
    request.args = Json{{"url", std::move(url)}};
    request.caller = {std::string(config::kMainWindowLabel), "", config::Origin::Local, ""};
    till->dispatcher().dispatch(std::move(request), [](CommandResult result) {
      if (!result.ok) std::fprintf(stderr, "tolvan: %s\n", result.error.c_str());
    });
  };
  // The window is closed: what must survive is saved, then every group is stopped
  // and every open database closed.
  hooks.stop = [&] {
    if (!till) return;
    till->shutdown();
    till.reset();
  };

  window::runApplication(context, appData, hooks);
}

}  // namespace
}  // namespace tolvan::host

int main(int argc, char** argv) {
  try {
    if (std::optional<std::string> answer = tolvan::host::commandLineAnswer(argc, argv)) {
      std::fputs(answer->c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    tolvan::host::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 101;
  }
  return 0;
}
