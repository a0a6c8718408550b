// A real process records sales and is killed with SIGKILL at random moments.
// After every kill the database must be whole: no half-recorded sale, no broken
// chain, no ticket number given twice.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/sale_fixture.h"
#include "tests/support/test_host.h"
#include "ui/core/db.h"
#include "ui/sale/fiscal.h"

extern char** environ;

namespace tolvan {
namespace {

// Starts the writer and reads ticket numbers from it until it has recorded at
// least `sales` sales; returns its pid.
pid_t startWriter(const std::filesystem::path& data, int sales) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string program = TOLVAN_SALE_WRITER;
  std::string folder = data.string();
  char* argv[] = {program.data(), folder.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  int lines = 0;
  char c;
  while (lines < sales && read(fds[0], &c, 1) == 1) {
    if (c == '\n') ++lines;
  }
  // Keep draining so the writer never blocks on a full pipe before it is killed.
  std::thread([fd = fds[0]] {
    char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }).detach();
  if (lines < sales) throw std::runtime_error("the writer stopped early");
  return pid;
}

TEST(CrashDuringSales, EveryKillLeavesAWholeDatabase) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> pause(0, 60);
  double lastCount = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t pid = startWriter(data, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    testing::TestHost t(data);
    auto q = [&](const std::string& sql) { return t.run(testing::querySql(t.host(), sql)); };
    EXPECT_EQ(q("PRAGMA integrity_check")[0]["integrity_check"], "ok");
    ui::ChainCheckResult chains = t.run([&]() -> ui::Task<ui::ChainCheckResult> {
      ui::DatabaseHandle db = co_await ui::getDb(t.host());
      co_return co_await ui::verifyFiscalChains(db);
    }());
    EXPECT_FALSE(chains.records);
    EXPECT_FALSE(chains.events);
    // Every order has its fiscal record, and all the lines and payments that record lists.
    EXPECT_EQ(q("SELECT COUNT(*) AS n FROM orders o LEFT JOIN fiscal_records f ON f.order_id = o.id "
                "WHERE f.seq IS NULL "
                "OR (SELECT COUNT(*) FROM order_items i WHERE i.order_id = o.id) != json_array_length(f.payload, '$.lines') "
                "OR (SELECT COUNT(*) FROM order_payments p WHERE p.order_id = o.id) != "
                "json_array_length(f.payload, '$.payments')")[0]["n"],
              0);
    EXPECT_EQ(q("SELECT COUNT(*) AS n FROM fiscal_records WHERE order_id NOT IN (SELECT id FROM orders)")[0]["n"], 0);
    EXPECT_EQ(q("SELECT COUNT(*) AS n FROM (SELECT ticket_number FROM orders GROUP BY ticket_number "
                "HAVING COUNT(*) > 1)")[0]["n"],
              0);
    ui::Json counter = q("SELECT (SELECT MAX(ticket_number) FROM orders) AS top, "
                     "(SELECT value FROM settings WHERE key = 'ticket_next_number') AS next, "
                     "(SELECT COUNT(*) FROM orders) AS n")[0];
    EXPECT_EQ(std::to_string(counter["top"].get<std::int64_t>() + 1), counter["next"].get<std::string>());
    EXPECT_EQ(counter["top"], counter["n"]);
    EXPECT_GT(counter["n"].get<double>(), lastCount);
    lastCount = counter["n"].get<double>();
  }
}

}  // namespace
}  // namespace tolvan
