// "plugin:process|restart" through the real dispatcher. That the new program
// starts once this one has ended is shown end to end (tests/e2e/update.test.mjs):
// here the test process does not end.
#include "host/process/process_group.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/test_host.h"

namespace tolvan::host::process {
namespace {

using ::testing::HasSubstr;

// What the coroutine leaves for the test body. `answered` is atomic because the test reads it
// while the call may still be open; `error` is written first, so whoever sees true also sees the
// finished text.
struct Restart {
  std::atomic<bool> answered{false};
  std::string error;
};

// Makes the call and turns a HostError into text. `r` is written after the call resumes, so it
// must outlive the coroutine; while no answer comes, `answered` stays false.
ui::Task<void> restart(ui::Host& host, Restart* r) {
  try {
    std::string key = "plugin:process|restart";
    ui::Json args = ui::Json::object();
    co_await host.call(std::move(key), std::move(args));
  } catch (const ui::HostError& e) {
    r->error = e.what();
  }
  r->answered = true;
}

TEST(ProcessGroupTest, RestartEndsTheProgramAndNeverAnswers) {
  tolvan::testing::TempDir dir;
  const std::filesystem::path program = dir.path() / "tolvan";
  {
    std::ofstream out(program);
    out << "#!/bin/sh\nexit 0\n";
  }
  ::chmod(program.c_str(), 0755);
  // The stub only counts, so the test process lives on and the forked child keeps waiting for it.
  // The script exits at once in case that child does get to execute it.
  std::atomic<int> ends{0};
  tolvan::testing::TestHost t({}, [&](HostOptions& o) {
    o.updater.installedProgram = program;
    o.updater.endProgram = [&] { ++ends; };
  });
  Restart r;
  t.loop().spawn(restart(t.host(), &r));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ends == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ends, 1);
  // An answer would come after endProgram has returned, so it gets 200 ms to show up before the
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(r.answered) << r.error;
}

TEST(ProcessGroupTest, AProgramThatCannotStartFailsTheRestartAndEndsNothing) {
  tolvan::testing::TempDir dir;
  const std::filesystem::path notExecutable = dir.path() / "plain";
  std::ofstream(notExecutable) << "data";
  ::chmod(notExecutable.c_str(), 0644);
  // "missing" fails at stat and "plain", with mode 0644, at the execute check. Both come before
  // the fork and endProgram, so `ends` stays 0.
  for (const std::filesystem::path& program : {dir.path() / "missing", notExecutable}) {
    std::atomic<int> ends{0};
    tolvan::testing::TestHost t({}, [&](HostOptions& o) {
      o.updater.installedProgram = program;
      o.updater.endProgram = [&] { ++ends; };
    });
    Restart r;
    t.run(restart(t.host(), &r));
    EXPECT_TRUE(r.answered);
    EXPECT_THAT(r.error, HasSubstr("cannot restart: the program " + program.string()));
    EXPECT_EQ(ends, 0);
  }
}

}  // namespace
}  // namespace tolvan::host::process
