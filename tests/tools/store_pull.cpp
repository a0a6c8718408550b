// store_pull: sets up a till's database in an application-data folder the way a
// cashier does on a first start (store address, key and secret, language), then
// runs one sync run against that store and ends. The browser tests use it to give
// tolvan-serve a catalogue pulled from the fake store.
//
//   store_pull --app-data DIR --url URL --key K --secret S [--extra-ca FILE] [--locale CODE]
//
// Prints the run's counts ("products=N", "variations=N", ...) and any error line
// ("error=..."). Exit code 0 when the run finished without error lines, 1 when it
// failed or reported errors, 2 for a usage error.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "host/host_runtime.h"
#include "ui/core/dispatcher_host.h"
#include "ui/core/settings.h"
#include "ui/core/ui_loop.h"
#include "ui/sync/sync_run.h"

using namespace tolvan;

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "store_pull: %s\nusage: store_pull --app-data DIR --url URL --key K --secret S "
               "[--extra-ca FILE] [--locale CODE]\n",
               why);
  return 2;
}

ui::Task<ui::SyncResult> setUpAndPull(ui::Host& host, ui::SettingsPatch patch) {
  co_await ui::saveSettings(host, patch);
  co_return co_await ui::runSync(host);
}

}  // namespace

int main(int argc, char** argv) {
  host::HostOptions options;
  std::string url, key, secret, locale = "en";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage("a value is missing");
    const std::string value = argv[++i];
    if (arg == "--app-data") options.appData = value;
    else if (arg == "--url") url = value;
    else if (arg == "--key") key = value;
    else if (arg == "--secret") secret = value;
    else if (arg == "--extra-ca") options.extraCaFile = value;
    else if (arg == "--locale") locale = value;
    else return usage("unknown option");
  }
  if (options.appData.empty() || url.empty()) return usage("--app-data and --url are needed");

  try {
    options.workerThreads = 4;
    host::HostRuntime runtime(options);
    ui::UiLoop loop;
    ui::DispatcherHost uiHost(runtime.dispatcher());
    ui::SettingsPatch patch = {{"woo_url", ui::normalizeStoreUrl(url)},
                               {"consumer_key", key},
                               {"consumer_secret", secret},
                               {"locale", locale}};
    const ui::SyncResult result = ui::runOn(loop, setUpAndPull(uiHost, std::move(patch)));
    std::printf("products=%lld\nvariations=%lld\ncategories=%lld\ncustomers=%lld\n",
                static_cast<long long>(result.products), static_cast<long long>(result.variations),
                static_cast<long long>(result.categories), static_cast<long long>(result.customers));
    for (const std::string& line : result.errors) std::printf("error=%s\n", line.c_str());
    std::fflush(stdout);
    loop.stop();
    return result.errors.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_pull: %s\n", e.what());
    return 1;
  }
}
