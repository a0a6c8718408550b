// A pool of connections to one database file, each with a worker thread of its own.
//
// Statements queue up and the first free connection runs them. A transaction
// pins one connection: from `begin` to `commit` or `rollback` that connection runs
// only the transaction's own statements, and one connection always stays free for
// everything else, so reads never wait behind open transactions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/sql/connection.h"

namespace tolvan::host::sql {

class ConnectionPool {
 public:
  using Job = std::function<void(Connection&)>;

  // Takes the already opened first connection (the one that ran the migrations)
  // and opens the rest.
  ConnectionPool(const std::filesystem::path& file, std::unique_ptr<Connection> first, std::size_t size);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Runs `job` on the first free connection that is not pinned.
  void run(Job job);
  // Pins a free connection and runs `job` (which begins the transaction) on it.
  // `job` answers true when the transaction began; the id given to `pinned`
  // then names it. On false the connection is released at once.
  void begin(std::function<bool(Connection&, std::int64_t id)> job);
  // Runs `job` on the connection that transaction `id` pinned. False when no such
  // transaction is open (the job is not run).
  bool runPinned(std::int64_t id, Job job);
  // Like runPinned, then releases the connection for everyone.
  bool finish(std::int64_t id, Job job);

 private:
  struct Slot;
  struct Task {
    Job job;
    std::function<bool(Connection&, std::int64_t)> beginJob;  // set for a begin
  };
  void work(Slot& slot);
  Slot* pinnedSlot(std::int64_t id);
  // Wakes one idle connection that may take a shared task (caller holds mutex_).
  void wakeIdle();
  // Whether `slot` has work it may take now (caller holds mutex_).
  bool hasWork(const Slot& slot) const;

  std::mutex mutex_;
  std::deque<Task> shared_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::unordered_map<std::int64_t, Slot*> pins_;
  std::size_t pinnedCount_ = 0;
  std::int64_t nextId_ = 1;
  bool stopping_ = false;
};

}  // namespace tolvan::host::sql
