#include "tests/support/test_host.h"

namespace tolvan::testing {

TestHost::TestHost(std::filesystem::path appData, OptionsTweak tweak) {
  if (appData.empty()) {
    temp_ = std::make_unique<TempDir>();
    appData = temp_->path() / "com.quenmar.tolvan";
  }
  appData_ = appData;
  host::HostOptions options{appData_, 4};
  // The update channel stays on this machine and in the temp folder unless a test
  // points it elsewhere: a closed port on loopback for the update server, a file
  // beside the application-data folder for the installed program, and a restart
  // that ends nothing.
  options.updater.endpoint = "https://127.0.0.1:1/tolvan/update.json";
  options.updater.installedProgram = appData_.parent_path() / "installed" / "tolvan";
  options.updater.endProgram = [] {};
  if (tweak) tweak(options);
  appData_ = options.appData;
  runtime_ = std::make_unique<host::HostRuntime>(std::move(options));
  loop_ = std::make_unique<ui::UiLoop>();
  uiHost_ = std::make_unique<ui::DispatcherHost>(runtime_->dispatcher());
}

TestHost::~TestHost() {
  loop_->stop();
  uiHost_.reset();
  runtime_.reset();
  loop_.reset();
}

}  // namespace tolvan::testing
