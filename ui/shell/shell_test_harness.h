// Test support for the shell and its screens: the real host on a temp folder, a
// page session whose renders the test reads through the view layer's queries,
// and events fired the way the page script sends them. Everything that touches
// the interface's objects runs on the interface loop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/fake_store.h"
#include "tests/support/sale_fixture.h"
#include "tests/support/test_host.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"
#include "ui/shell/app_shell.h"

namespace tolvan::ui::shell::testing {

using view::Element;
using view::Event;
using view::View;

// A host that trusts the fake store's certificates.
inline tolvan::testing::TestHost::OptionsTweak trustFakeStore() {
  return [](host::HostOptions& o) { o.extraCaFile = tolvan::testing::FakeStoreServer::caFile(); };
}

// The host with selects held back on request: a select whose arguments contain
// one of the held texts answers 400 ms late, so that a later query overtakes it.
class HeldSelects : public Host {
 public:
  explicit HeldSelects(Host& inner) : inner_(inner) {}
  void hold(std::string text) { held_.insert(std::move(text)); }

  Task<Json> call(std::string key, Json args) override {
    if (key == "plugin:sql|select" && isHeld(args.dump())) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(400));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return co_await inner_.call(std::move(key), std::move(args));
  }
  Task<Bytes> callForBytes(std::string key, Json args) override {
    co_return co_await inner_.callForBytes(std::move(key), std::move(args));
  }
  Task<Json> callWithBytes(std::string key, Bytes body, Headers headers) override {
    co_return co_await inner_.callWithBytes(std::move(key), std::move(body), std::move(headers));
  }

 private:
  bool isHeld(const std::string& args) const {
    for (const std::string& h : held_)
      if (args.find(h) != std::string::npos) return true;
    return false;
  }
  Host& inner_;
  std::set<std::string> held_;  // written before the screen runs
};

class PageHarness {
 public:
  // `extra` changes the host's options further (as the update flow's tests point
  // the updater at their own server).
  explicit PageHarness(tolvan::testing::TestHost::OptionsTweak extra = {})
      : t_({}, [extra = std::move(extra)](host::HostOptions& o) {
          trustFakeStore()(o);
          if (extra) extra(o);
        }) {}
  virtual ~PageHarness() { closePage(); }

  tolvan::testing::TestHost& t() { return t_; }
  Host& host() { return t_.host(); }

  // Runs `f` on the loop and waits for its result.
  template <class F>
  auto onLoop(F f) -> decltype(f()) {
    return t_.onLoop(std::move(f));
  }

  void exec(const std::string& sql) { t_.run(tolvan::testing::execSql(t_.host(), sql)); }
  Json query(const std::string& sql) { return t_.run(tolvan::testing::querySql(t_.host(), sql)); }
  std::string setting(const std::string& key) {
    Json rows = query("SELECT value FROM settings WHERE key = '" + key + "'");
    return rows.empty() || !rows[0]["value"].is_string() ? std::string("<none>") : rows[0]["value"].get<std::string>();
  }

  // Opens the page session over `render` (on the loop) and asks for a first render.
  void openPage(std::function<void(View&)> render) {
    onLoop([&] {
      page_ = std::make_unique<view::PageSession>(t_.loop(), std::move(render), [this](std::string message) {
        std::lock_guard lock(sentMutex_);
        sent_.push_back(std::move(message));
      });
      page_->markDirty();
    });
  }
  // Every message sent to the page so far (renders carry the HTML).
  std::vector<std::string> sent() {
    std::lock_guard lock(sentMutex_);
    return sent_;
  }
  void closePage() {
    if (page_) onLoop([&] { page_.reset(); });
  }
  view::PageSession& page() { return *page_; }
  AppContext context() { return AppContext{t_.loop(), t_.host(), *page_}; }

  // Reads the last render on the loop.
  template <class F>
  auto read(F f) -> decltype(f(std::declval<const View&>())) {
    return onLoop([&] {
      const View* v = page_->lastView();
      static const View empty;
      return f(v ? *v : empty);
    });
  }
  std::string html() {
    return read([](const View& v) { return view::serialize(v.root()); });
  }
  bool has(const std::string& id) {
    return read([&](const View& v) { return view::findById(v.root(), id) != nullptr; });
  }
  std::string text(const std::string& id) {
    return read([&](const View& v) {
      const Element* e = view::findById(v.root(), id);
      return e ? e->textContent() : std::string("<absent>");
    });
  }
  std::optional<std::string> attr(const std::string& id, const std::string& name) {
    return read([&](const View& v) -> std::optional<std::string> {
      const Element* e = view::findById(v.root(), id);
      return e ? e->attribute(name) : std::nullopt;
    });
  }

  // Fires an event on the element with `id` in the last render, as the page does.
  void fire(const std::string& id, Event event) {
    const bool fired = read([&](const View& v) {
      const Element* e = view::findById(v.root(), id);
      return e != nullptr && view::fire(v, *e, event);
    });
    EXPECT_TRUE(fired) << "no handler for " << event.type << " on #" << id << " in " << html();
  }
  void click(const std::string& id) { fire(id, Event{.type = "click"}); }
  void type(const std::string& id, const std::string& value) { fire(id, Event{.type = "input", .value = value}); }
  void check(const std::string& id, bool on) { fire(id, Event{.type = "change", .checked = on}); }
  void choose(const std::string& id, const std::string& value) { fire(id, Event{.type = "change", .value = value}); }
  void keyUp(const std::string& id, const std::string& key, const std::string& value) {
    fire(id, Event{.type = "keyup", .value = value, .key = key});
  }

  // Asks for a render and waits until it reached the page.
  void renderAgain() {
    const std::size_t before = sent().size();
    onLoop([&] { page_->markDirty(); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent().size() == before && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(sent().size(), before) << "no render came";
  }

  // Waits until `done` holds for the last render (checked on the loop).
  bool waitFor(const std::function<bool(const View&)>& done, const std::string& what,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (read([&](const View& v) { return done(v); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "timed out waiting for " << what << "; the window shows: " << html();
    return false;
  }
  // Waits until `done` holds, asked on the test's own thread (it may query the page
  // and the database).
  bool waitUntil(const std::function<bool()>& done, const std::string& what,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "timed out waiting for " << what << "; the window shows: " << html();
    return false;
  }
  bool waitForId(const std::string& id) {
    return waitFor([&](const View& v) { return view::findById(v.root(), id) != nullptr; }, "#" + id);
  }
  bool waitForText(const std::string& id, const std::string& expected) {
    return waitFor(
        [&](const View& v) {
          const Element* e = view::findById(v.root(), id);
          return e != nullptr && e->textContent() == expected;
        },
        "#" + id + " to read \"" + expected + "\"");
  }

 private:
  tolvan::testing::TestHost t_;
  std::unique_ptr<view::PageSession> page_;
  std::mutex sentMutex_;
  std::vector<std::string> sent_;
};

// The application shell on a page, started as the product starts it.
class ShellHarness : public PageHarness {
 public:
  explicit ShellHarness(tolvan::testing::TestHost::OptionsTweak extra = {}) : PageHarness(std::move(extra)) {}
  ~ShellHarness() override { stop(); }

  // Shows the shell without its start-up work.
  void mount() {
    openPage([this](View& v) {
      if (shell_) shell_->render(v);
    });
    onLoop([&] { shell_ = std::make_unique<AppShell>(context()); });
  }
  void start() {
    mount();
    t().run(shell_->start());
  }
  // What the product does before exit, then the shell goes (on the loop).
  void stop() {
    if (!shell_) return;
    t().run(shell_->saveBeforeExit());
    onLoop([&] { shell_.reset(); });
    closePage();
  }
  AppShell& shell() { return *shell_; }

 private:
  std::unique_ptr<AppShell> shell_;
};

}  // namespace tolvan::ui::shell::testing
