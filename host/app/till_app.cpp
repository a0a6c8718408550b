#include "host/app/till_app.h"

#include <exception>
#include <iostream>
#include <future>
#include <mutex>

#include "ui/core/dispatcher_host.h"
#include "ui/core/ui_loop.h"
#include "ui/core/view/page.h"
#include "ui/shell/app_shell.h"

namespace tolvan::host {

struct TillApp::Impl {
  std::unique_ptr<HostRuntime> runtime;
  std::unique_ptr<ui::UiLoop> loop;
  std::unique_ptr<ui::DispatcherHost> host;
  std::unique_ptr<ui::view::PageSession> page;
  std::unique_ptr<ui::shell::AppShell> shell;
  std::mutex shutdownMutex;
  bool stopped = false;
  std::mutex receiveMutex;  // the page session goes while a transport may still hand it messages
  bool accepting = true;
};

namespace {

ui::Task<void> startShell(ui::shell::AppShell& shell) {
  try {
    co_await shell.start();
  } catch (const std::exception& e) {
    std::cerr << "tolvan: start-up failed: " << e.what() << "\n";
  }
}

ui::Task<void> saveShell(ui::shell::AppShell& shell) {
  try {
    co_await shell.saveBeforeExit();
  } catch (const std::exception& e) {
    std::cerr << "tolvan: saving before exit failed: " << e.what() << "\n";
  }
}

}  // namespace

TillApp::TillApp(HostOptions options, std::function<void(std::string)> sendToPage)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.runtime = std::make_unique<HostRuntime>(std::move(options));
  s.loop = std::make_unique<ui::UiLoop>();
  s.host = std::make_unique<ui::DispatcherHost>(s.runtime->dispatcher());
  // The interface's objects are made on its own loop, like everything they do later.
  std::promise<void> made;
  s.loop->post([&s, &sendToPage, &made] {
    try {
      s.page = std::make_unique<ui::view::PageSession>(
          *s.loop, [&s](ui::view::View& v) { s.shell->render(v); }, std::move(sendToPage));
      s.shell = std::make_unique<ui::shell::AppShell>(ui::shell::AppContext{*s.loop, *s.host, *s.page});
      // The page session renders as soon as the page reports that it is ready.
      s.loop->spawn(startShell(*s.shell));
      made.set_value();
    } catch (...) {
      made.set_exception(std::current_exception());
    }
  });
  made.get_future().get();
}

TillApp::~TillApp() {
  shutdown();
  Impl& s = *impl_;
  // Commands still under way finish before the databases close; their answers
  // land on the stopped loop and are dropped with it.
  s.runtime.reset();
  s.loop.reset();
  s.host.reset();
}

void TillApp::receive(std::string message) {
  Impl& s = *impl_;
  std::lock_guard lock(s.receiveMutex);
  if (s.accepting && s.page) s.page->receive(std::move(message));
}

const Dispatcher& TillApp::dispatcher() const { return impl_->runtime->dispatcher(); }

void TillApp::shutdown() {
  Impl& s = *impl_;
  std::lock_guard lock(s.shutdownMutex);
  if (s.stopped) return;
  s.stopped = true;
  {
    std::lock_guard receiving(s.receiveMutex);
    s.accepting = false;
  }
  if (!s.loop) return;
  if (s.shell) ui::runOn(*s.loop, saveShell(*s.shell));
  // The shell and the page session hold timers of the loop: they go on the loop,
  // while it runs. Flows still waiting there hold them only weakly.
  std::promise<void> gone;
  s.loop->post([&s, &gone] {
    s.shell.reset();
    s.page.reset();
    gone.set_value();
  });
  gone.get_future().get();
  s.loop->stop();
}

}  // namespace tolvan::host
