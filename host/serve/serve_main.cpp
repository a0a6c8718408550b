// tolvan-serve: the till's interface and host, served to a browser over loopback
// instead of a window. For development and the browser tests.
//
//   tolvan-serve [--port N] [--app-data DIR] [--extra-ca FILE]
//                [--update-endpoint URL] [--update-pubkey KEY] [--installed-program FILE]
//                [--test-delay-renders MAX_MS[:SEED]]
//
// `tolvan-serve --help` says what each option does. Without --update-endpoint there
// is no update channel (a check finds nothing and asks no one).
//
// Once listening it prints "url=http://127.0.0.1:<port>/?token=<t>" and "ready".
// SIGINT or SIGTERM saves what must survive and ends it with exit code 0.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/app/asset_table.h"
#include "host/app/till_app.h"
#include "host/serve/loopback_server.h"

namespace {

constexpr const char* kUsage =
    "usage: tolvan-serve [--port N] [--app-data DIR] [--extra-ca FILE]\n"
    "                    [--update-endpoint URL] [--update-pubkey KEY] [--installed-program FILE]\n"
    "                    [--test-delay-renders MAX_MS[:SEED]]\n";

// Reports a wrong command line; its result, 2, is the exit code, apart from 1 for a failure while
// starting or running.
int usage(const char* why) {
  std::cerr << "tolvan-serve: " << why << "\n" << kUsage;
  return 2;
}

constexpr const char* kHelp =
    "\nServes the till to a browser on this machine only, at http://127.0.0.1:<port>/ with a\n"
    "token drawn for each run, and prints the address to open as url=... once it listens.\n\n"
    "  --port N          port on 127.0.0.1 (default 1420; 0 takes a free port)\n"
    "  --app-data DIR    the till's data folder (default: $XDG_DATA_HOME/com.quenmar.tolvan,\n"
    "                    else ~/.local/share/com.quenmar.tolvan)\n"
    "  --extra-ca FILE   certificates to trust besides the system's (test stores)\n"
    "  --update-endpoint URL, --update-pubkey KEY, --installed-program FILE\n"
    "                    another update server, the key its packages are signed with, and\n"
    "                    the program file an update replaces; without --update-endpoint\n"
    "                    there is no update channel\n"
    "  --test-delay-renders MAX_MS[:SEED]\n"
    "                    for tests: hold every message to the page back by a random time\n"
    "                    up to MAX_MS, in order, so that renders arrive late\n"
    "  --help            print this text and exit\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvan::host;

  int port = 1420;
  long maxSendDelayMs = 0;
  unsigned long long sendDelaySeed = 0;
  HostOptions options;
  // Stays so unless --update-endpoint is given; the order of the options does not matter.
  options.updater.disabled = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << kHelp;
      return 0;
    }
    // Every option but help takes a value, so arguments are read in pairs. This comes before the
    // name is looked at: an unknown option in last place is reported as lacking its value.
    if (i + 1 >= argc) return usage("a value is missing");
    const std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      // strtol stops at the first character it cannot use: "80x" leaves `end` at the x and is
      // refused. An empty value also leaves `end` at the final zero, hence its own test. The range
      // makes the later cast to 16 bits lossless.
      if (value.empty() || *end != '\0' || n < 0 || n > 65535) return usage("the port is not a port number");
      port = static_cast<int>(n);
    } else if (arg == "--app-data") {
      options.appData = value;
    } else if (arg == "--extra-ca") {
      options.extraCaFile = value;
    } else if (arg == "--update-endpoint") {
      options.updater.endpoint = value;
      options.updater.disabled = false;
    } else if (arg == "--update-pubkey") {
      options.updater.pubkey = value;
    } else if (arg == "--test-delay-renders") {
      char* end = nullptr;
      maxSendDelayMs = std::strtol(value.c_str(), &end, 10);
      // For "250:7" the first number stops at the colon and the seed becomes 7; "250" alone keeps
      // seed 0. `end` moves on, so the check below covers the text after the seed too.
      if (*end == ':') sendDelaySeed = std::strtoull(end + 1, &end, 10);
      if (value.empty() || *end != '\0' || maxSendDelayMs < 0 || maxSendDelayMs > 10000)
        return usage("the render delay is not a number of milliseconds");
    } else if (arg == "--installed-program") {
      options.updater.installedProgram = std::filesystem::absolute(value);
    } else {
      return usage("unknown option");
    }
  }
  try {
    if (options.appData.empty()) options.appData = defaultAppDataDir();
  } catch (const std::exception& e) {
    std::cerr << "tolvan-serve: " << e.what() << "\n";
    return 1;
  }
  if (!options.appData.is_absolute()) options.appData = std::filesystem::absolute(options.appData);

  // No thread but this one takes the stop signals: they are awaited below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // A new thread inherits the mask of its creator, so this must come before TillApp and the server
  // are made. sigwait also needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The page of the moment; a new connection takes the place of the last.
  std::mutex pageMutex;
  std::shared_ptr<serve::SendToPage> page;
  // Copies the pointer under the lock and sends outside it, so a send never holds up a page change
  // and the sender stays alive during the call. With no page the message is dropped.
  auto sendToPage = [&](std::string message) {
    std::shared_ptr<serve::SendToPage> to;
    {
      std::lock_guard lock(pageMutex);
      to = page;
    }
    if (to) (*to)(std::move(message));
  };

  try {
    // Copied first, because the next line moves `options` away and the server needs the folder
    // too.
    const std::filesystem::path appData = options.appData;
    // Declared before the server and so destroyed after it: the server's callbacks refer to `app`.
    TillApp app(std::move(options), sendToPage);

    serve::ServerOptions serverOptions;
    serverOptions.port = static_cast<std::uint16_t>(port);
    serverOptions.assets = assetTable();
    serverOptions.appData = appData;
    serverOptions.maxSendDelay = std::chrono::milliseconds(maxSendDelayMs);
    serverOptions.sendDelaySeed = sendDelaySeed;
    // Runs on the server's thread for each new page and makes its sender the one sendToPage uses.
    // The references it captures all outlive the server.
    serverOptions.sessions = [&](serve::SendToPage send) {
      auto mine = std::make_shared<serve::SendToPage>(std::move(send));
      {
        std::lock_guard lock(pageMutex);
        page = mine;
      }
      std::weak_ptr<serve::SendToPage> weak = mine;
      return serve::PageChannel{
          [&app](std::string message) { app.receive(std::move(message)); },
          [&, weak] {
            std::lock_guard lock(pageMutex);
            // A page that was taken over reports its end after the new one is set. Its own sender
            // then differs from `page`, which stays.
            if (page == weak.lock()) page.reset();
          }};
    };
    serve::LoopbackServer server(std::move(serverOptions));

    // The constructor has already bound the port, so the address can be opened at once. std::endl
    // flushes, so a program reading the output through a pipe does not wait.
    std::cout << "url=" << server.url() << "\n" << "ready" << std::endl;

    int signal = 0;
    // Blocks until one of the two signals arrives; one sent earlier is still pending and is taken
    // at once.
    sigwait(&stop, &signal);
    // The app shuts down while the server still runs, so what it sends meanwhile can still be
    // handed on.
    app.shutdown();
    server.stop();
    {
      std::lock_guard lock(pageMutex);
      // Stopping the server does not wait for the channel's closed callback, so the sender may
      // still be set.
      page.reset();
    }
  } catch (const std::exception& e) {
    std::cerr << "tolvan-serve: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
