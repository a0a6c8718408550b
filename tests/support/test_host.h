// The real host on a temp folder, the interface loop, and the Host the interface
// uses, wired as in the product. `run` carries a flow out on the loop and waits.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include "host/host_runtime.h"
#include "tests/support/temp_dir.h"
#include "ui/core/dispatcher_host.h"
#include "ui/core/ui_loop.h"

namespace tolvan::testing {

class TestHost {
 public:
  // Changes to the host's options before the host starts (an extra CA file,
  // shorter HTTP time-outs). The application-data folder is already set.
  using OptionsTweak = std::function<void(host::HostOptions&)>;

  // A host whose application-data folder is `appData` (a new temp folder when empty).
  explicit TestHost(std::filesystem::path appData = {}, OptionsTweak tweak = {});
  ~TestHost();

  ui::Host& host() { return *uiHost_; }
  host::HostRuntime& runtime() { return *runtime_; }
  ui::UiLoop& loop() { return *loop_; }
  const std::filesystem::path& appData() const { return appData_; }
  std::filesystem::path databaseFile() const { return appData_ / "tolvan.db"; }

  template <class T>
  T run(ui::Task<T> flow) {
    return ui::runOn(*loop_, std::move(flow));
  }

  // Calls `f` on the loop and waits for what it returns.
  template <class F>
  auto onLoop(F f) -> decltype(f()) {
    using R = decltype(f());
    return run([](F fn) -> ui::Task<R> {
      if constexpr (std::is_void_v<R>) {
        fn();
        co_return;
      } else {
        co_return fn();
      }
    }(std::move(f)));
  }

 private:
  std::unique_ptr<TempDir> temp_;
  std::filesystem::path appData_;
  std::unique_ptr<host::HostRuntime> runtime_;
  std::unique_ptr<ui::UiLoop> loop_;
  std::unique_ptr<ui::DispatcherHost> uiHost_;
};

}  // namespace tolvan::testing
