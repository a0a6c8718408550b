// A real process runs sync runs in a loop against a fake store and is killed
// with SIGKILL at random moments. After every kill the database must be whole:
// no local sale and no local customer lost, nothing recorded twice, and every
// order and ledger entry pointing at a customer that exists.
#ifdef TOLVAN_SYNC_RUNNER

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/sale_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_host.h"

extern char** environ;

namespace tolvan {
namespace {

struct Seeded {
  std::string email;
  std::vector<std::string> orders;
};

// The runner's process and what it has reported so far.
class Runner {
 public:
  Runner(const std::filesystem::path& data, int round) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string program = TOLVAN_SYNC_RUNNER;
    std::string folder = data.string();
    std::string roundText = std::to_string(round);
    char* argv[] = {program.data(), folder.data(), roundText.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { read(fd); });
  }

  ~Runner() {
    if (reader_.joinable()) {
      killNow();
      reader_.join();
    }
  }

  // Waits until `count` seeds were reported (false when the runner ended first).
  bool waitForSeeds(std::size_t count) {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (seeds_.size() >= count) return true;
        if (ended_) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Kills the runner; true when SIGKILL ended it. Every line it wrote has been read afterwards.
  bool killNow() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    if (reader_.joinable()) reader_.join();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  std::vector<Seeded> seeds() {
    std::lock_guard lock(mu_);
    return seeds_;
  }

 private:
  void read(int fd) {
    std::string line;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          line += buf[i];
          continue;
        }
        std::istringstream words(line);
        std::string tag;
        Seeded s;
        words >> tag >> s.email;
        for (std::string id; words >> id;) s.orders.push_back(id);
        if (tag == "seed" && s.orders.size() == 3) {
          std::lock_guard lock(mu_);
          seeds_.push_back(std::move(s));
        }
        line.clear();
      }
    }
    close(fd);
    std::lock_guard lock(mu_);
    ended_ = true;
  }

  pid_t pid_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::vector<Seeded> seeds_;
  bool ended_ = false;
};

TEST(CrashDuringSync, NoLocalSaleOrCustomerIsLost) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> extraSeeds(0, 2);
  std::uniform_int_distribution<int> pause(0, 120);
  std::vector<Seeded> all;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      Runner runner(data, round);
      ASSERT_TRUE(runner.waitForSeeds(1 + extraSeeds(rng))) << "the runner stopped early";
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
      ASSERT_TRUE(runner.killNow());
      for (Seeded& s : runner.seeds()) all.push_back(std::move(s));
    }

    testing::TestHost t(data);
    auto q = [&](const std::string& sql) { return t.run(testing::querySql(t.host(), sql)); };
    EXPECT_EQ(q("PRAGMA integrity_check")[0]["integrity_check"], "ok");
    for (const Seeded& s : all) {
      ui::Json customer = q("SELECT id FROM customers WHERE email = '" + s.email + "'");
      ASSERT_EQ(customer.size(), 1u) << s.email;  // present once, under its till id or the store's
      const std::string id = std::to_string(customer[0]["id"].get<std::int64_t>());
      EXPECT_EQ(q("SELECT COUNT(*) AS n FROM loyalty_ledger WHERE customer_id = " + id)[0]["n"], 1) << s.email;
      for (std::size_t i = 0; i < s.orders.size(); ++i) {
        ui::Json order =
            q("SELECT customer_id, sync_status, "
              "(SELECT COUNT(*) FROM order_items WHERE order_id = o.id) AS lines, "
              "(SELECT COUNT(*) FROM order_payments WHERE order_id = o.id) AS payments "
              "FROM orders o WHERE id = '" +
              s.orders[i] + "'");
        ASSERT_EQ(order.size(), 1u) << s.orders[i];
        EXPECT_EQ(order[0]["lines"], 2) << s.orders[i];
        EXPECT_EQ(order[0]["payments"], 2) << s.orders[i];
        if (i < 2) {
          EXPECT_EQ(order[0]["customer_id"].get<std::int64_t>(), customer[0]["id"].get<std::int64_t>()) << s.orders[i];
        } else {
          EXPECT_TRUE(order[0]["customer_id"].is_null()) << s.orders[i];
        }
      }
    }
    // Nothing anywhere points at a customer that is not there.
    EXPECT_EQ(q("SELECT COUNT(*) AS n FROM orders WHERE customer_id IS NOT NULL "
                "AND customer_id NOT IN (SELECT id FROM customers)")[0]["n"],
              0);
    EXPECT_EQ(q("SELECT COUNT(*) AS n FROM loyalty_ledger WHERE customer_id NOT IN (SELECT id FROM customers)")[0]["n"],
              0);
    EXPECT_EQ(q("SELECT COUNT(*) AS n FROM order_items WHERE order_id NOT IN (SELECT id FROM orders)")[0]["n"], 0);
  }
  // The runs got somewhere between the kills.
  testing::TestHost t(data);
  EXPECT_GT(t.run(testing::querySql(t.host(),
                                    "SELECT COUNT(*) AS n FROM customers WHERE id > 0 "
                                    "AND email LIKE 'r%@crash.test'"))[0]["n"]
                .get<int>(),
            0);
  EXPECT_GT(t.run(testing::querySql(t.host(), "SELECT COUNT(*) AS n FROM orders WHERE sync_status = 'synced'"))[0]["n"]
                .get<int>(),
            0);
}

}  // namespace
}  // namespace tolvan

#endif  // TOLVAN_SYNC_RUNNER
