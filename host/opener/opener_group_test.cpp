// The link opener through the dispatcher and the compiled-in policy, with the
// program launch recorded; and the system launcher itself, against a stand-in
// default program.
#include "host/opener/opener_group.h"
#include "host/process/own_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/command.h"
#include "host/config/command_policy.h"
#include "host/dispatcher.h"
#include "host/worker_pool.h"
#include "tests/support/temp_dir.h"

namespace tolvan::host::opener {
namespace {

namespace stdfs = std::filesystem;

class OpenerCommand : public ::testing::Test {
 protected:
  OpenerCommand() : group_(workers_, [this](const std::string& url) { return launch(url); }) {
    group_.registerWith(dispatcher_);
  }
  ~OpenerCommand() override { workers_.stop(); }

  CommandResult open(Json args, config::Caller caller = {"main", "", config::Origin::Local, ""}) {
    CommandRequest request;
    request.key = "plugin:opener|open_url";
    request.args = std::move(args);
    request.caller = std::move(caller);
    auto answer = std::make_shared<std::promise<CommandResult>>();
    std::future<CommandResult> result = answer->get_future();
    dispatcher_.dispatch(std::move(request), [answer](CommandResult r) { answer->set_value(std::move(r)); });
    return result.get();
  }
  static Json urlArgs(const std::string& url) { return Json{{"url", url}}; }

  std::vector<std::string> launched() {
    std::lock_guard lock(mutex_);
    return launched_;
  }

  std::string failWith;  // what the launcher answers

 private:
  std::string launch(const std::string& url) {
    std::lock_guard lock(mutex_);
    launched_.push_back(url);
    return failWith;
  }

  WorkerPool workers_{2};
  Dispatcher dispatcher_{config::commandPolicy()};
  OpenerGroup group_;
  std::mutex mutex_;
  std::vector<std::string> launched_;
};

TEST_F(OpenerCommand, OpensWebMailAndPhoneAddressesExactlyAsGiven) {
  const std::vector<std::string> urls = {
      "https://example.com/help?a=1&b=$(touch${IFS}x);c",
      "http://example.com/",
      "mailto:shop@example.com?subject=Hola%20mundo",
      "tel:+34600000000",
  };
  for (const std::string& url : urls) {
    CommandResult r = open(urlArgs(url));
    EXPECT_TRUE(r.ok) << url << ": " << r.error;
    EXPECT_TRUE(r.value.is_null());
  }
  EXPECT_EQ(launched(), urls);
}

TEST_F(OpenerCommand, RefusesAddressesOutsideTheScopeBeforeLaunching) {
  const std::vector<std::string> urls = {
      "javascript:alert(1)", "file:///etc/passwd", "ftp://example.com/", "data:text/html,<b>x</b>",
      " https://example.com/", "https://example.com/\nx", "tolvan://localhost/index.html",
      "asset://localhost/%2Fetc%2Fpasswd", "/usr/bin/xterm", "",
  };
  for (const std::string& url : urls) {
    CommandResult r = open(urlArgs(url));
    EXPECT_FALSE(r.ok) << url;
    EXPECT_EQ(r.error, "Not allowed to open url " + url);
  }
  EXPECT_TRUE(launched().empty());
}

TEST_F(OpenerCommand, RefusesOtherCallersBadArgumentsAndANamedProgram) {
  CommandResult remote = open(urlArgs("https://example.com/"), {"main", "", config::Origin::Remote, "https://evil.example/"});
  EXPECT_EQ(remote.error, "Command plugin:opener|open_url not allowed by ACL");
  CommandResult otherWindow = open(urlArgs("https://example.com/"), {"second", "", config::Origin::Local, ""});
  EXPECT_EQ(otherWindow.error, "Command plugin:opener|open_url not allowed by ACL");

  EXPECT_EQ(open(Json::object()).error, "missing argument `url`");
  EXPECT_EQ(open(Json{{"url", 5}}).error, "missing argument `url`");
  EXPECT_EQ(open(Json{{"url", "https://example.com/"}, {"with", "/bin/sh"}}).error,
            "opening with a named program is not supported");
  EXPECT_TRUE(launched().empty());
}

TEST_F(OpenerCommand, ReportsAFailedLaunch) {
  failWith = "no program for https";
  CommandResult r = open(urlArgs("https://example.com/"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "failed to open url https://example.com/: no program for https");
}

// The real launcher, in a process of its own whose XDG folders make a small script
// the default program for https addresses: the address reaches that program as one
// argument, untouched by any shell, in the user's environment (without what the
// till set for its own web view).
TEST(SystemLauncher, HandsTheAddressToTheDefaultProgramAsOneArgumentInTheUsersEnvironment) {
  // Forked, not re-run: the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir temp;
  const stdfs::path root = temp.path();
  stdfs::create_directories(root / "data" / "applications");
  stdfs::create_directories(root / "config");
  stdfs::create_directories(root / "empty");
  const stdfs::path script = root / "fake-browser";
  const stdfs::path out = root / "out";
  {
    std::ofstream s(script);
    s << "#!/bin/sh\nprintf '%s|%s|%s|%s' \"$#\" \"$1\" \"${WEBKIT_DISABLE_COMPOSITING_MODE-unset}\" "
         "\"${TOLVAN_USERS_SETTING-unset}\" > '" << (root / "out.part").string() << "'\nmv '"
      << (root / "out.part").string() << "' '" << out.string() << "'\n";
  }
  stdfs::permissions(script, stdfs::perms::owner_all);
  {
    std::ofstream d(root / "data" / "applications" / "tolvan-fake-browser.desktop");
    d << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  }
  {
    std::ofstream m(root / "config" / "mimeapps.list");
    m << "[Default Applications]\nx-scheme-handler/https=tolvan-fake-browser.desktop\n";
  }

  const std::string url = "https://example.com/a?x=1;touch${IFS}pwned&y='q'$(id)";
  EXPECT_EXIT(
      {
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root / "empty").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root / "empty").c_str(), 1);
        // What the till sets for its own web view stays with it; the user's own settings go along.
        unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
        process::setForThisProgram("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
        setenv("TOLVAN_USERS_SETTING", "kept", 1);
        process::setForThisProgram("TOLVAN_USERS_SETTING", "replaced");
        std::string reason = launchWithSystem(url);
        if (!reason.empty()) fprintf(stderr, "launch failed: %s\n", reason.c_str());
        // _exit: the forked child must not run the destructors of the test
        // program's static objects (its shared temp folders among them).
        _exit(reason.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stdfs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(out);
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "1|" + url + "|unset|kept");
}

}  // namespace
}  // namespace tolvan::host::opener
