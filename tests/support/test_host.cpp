#include "tests/support/test_host.h"

namespace tolvan::testing {

TestHost::TestHost(std::filesystem::path appData) {
  if (appData.empty()) {
    temp_ = std::make_unique<TempDir>();
    appData = temp_->path() / "com.quenmar.tolvan";
  }
  appData_ = appData;
  runtime_ = std::make_unique<host::HostRuntime>(host::HostOptions{appData_, 4});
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
