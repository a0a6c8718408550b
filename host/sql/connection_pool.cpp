#include "host/sql/connection_pool.h"

#include <algorithm>
#include <chrono>

namespace tolvan::host::sql {
namespace {

// A connection that has just finished looks for more work for this long before it
// sleeps: a sleeping thread takes tens of microseconds to wake, which would
// dominate the cost of a statement.
constexpr auto kSpin = std::chrono::microseconds(50);

}  // namespace

struct ConnectionPool::Slot {
  std::unique_ptr<Connection> connection;
  std::deque<Job> own;          // statements of the transaction that pinned it
  bool pinned = false;
  bool releaseAfter = false;    // the queued `own` job ends the transaction
  enum class State { Running, Looking, Sleeping } state = State::Running;
  std::condition_variable wake;
  std::thread thread;
};

ConnectionPool::ConnectionPool(const std::filesystem::path& file, std::unique_ptr<Connection> first,
                               std::size_t size) {
  size = std::max<std::size_t>(size, 2);
  slots_.reserve(size);
  auto firstSlot = std::make_unique<Slot>();
  firstSlot->connection = std::move(first);
  slots_.push_back(std::move(firstSlot));
  for (std::size_t i = 1; i < size; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->connection = std::make_unique<Connection>(file);
    slots_.push_back(std::move(slot));
  }
  for (auto& slot : slots_) {
    Slot* s = slot.get();
    s->thread = std::thread([this, s] { work(*s); });
  }
}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& slot : slots_) slot->wake.notify_one();
  }
  for (auto& slot : slots_) slot->thread.join();
}

void ConnectionPool::wakeIdle() {
  // A connection that is looking for work picks the task up itself.
  for (auto& slot : slots_) {
    if (!slot->pinned && slot->state == Slot::State::Looking) return;
  }
  for (auto& slot : slots_) {
    if (!slot->pinned && slot->state == Slot::State::Sleeping) {
      slot->state = Slot::State::Looking;
      slot->wake.notify_one();
      return;
    }
  }
}

void ConnectionPool::run(Job job) {
  std::lock_guard lock(mutex_);
  shared_.push_back(Task{std::move(job), nullptr});
  wakeIdle();
}

void ConnectionPool::begin(std::function<bool(Connection&, std::int64_t)> job) {
  std::lock_guard lock(mutex_);
  shared_.push_back(Task{nullptr, std::move(job)});
  wakeIdle();
}

ConnectionPool::Slot* ConnectionPool::pinnedSlot(std::int64_t id) {
  auto it = pins_.find(id);
  return it == pins_.end() ? nullptr : it->second;
}

bool ConnectionPool::runPinned(std::int64_t id, Job job) {
  std::lock_guard lock(mutex_);
  Slot* slot = pinnedSlot(id);
  if (slot == nullptr || slot->releaseAfter) return false;
  slot->own.push_back(std::move(job));
  slot->wake.notify_one();
  return true;
}

bool ConnectionPool::finish(std::int64_t id, Job job) {
  std::lock_guard lock(mutex_);
  Slot* slot = pinnedSlot(id);
  if (slot == nullptr || slot->releaseAfter) return false;
  slot->own.push_back(std::move(job));
  slot->releaseAfter = true;
  pins_.erase(id);
  slot->wake.notify_one();
  return true;
}

bool ConnectionPool::hasWork(const Slot& slot) const {
  if (!slot.own.empty()) return true;
  if (slot.pinned) return false;
  for (const Task& task : shared_) {
    // A begin only while another connection stays free for everything else.
    if (!task.beginJob || pinnedCount_ + 1 < slots_.size()) return true;
  }
  return false;
}

void ConnectionPool::work(Slot& slot) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!hasWork(slot) && !stopping_) {
      // Look for work a little while, then sleep until woken.
      slot.state = Slot::State::Looking;
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (!hasWork(slot) && !stopping_ && std::chrono::steady_clock::now() < until) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
      while (!hasWork(slot) && !stopping_) {
        slot.state = Slot::State::Sleeping;
        slot.wake.wait(lock);
      }
    }
    slot.state = Slot::State::Running;
    if (!slot.own.empty()) {
      Job job = std::move(slot.own.front());
      slot.own.pop_front();
      const bool release = slot.own.empty() && slot.releaseAfter;
      lock.unlock();
      job(*slot.connection);
      lock.lock();
      if (release) {
        slot.pinned = false;
        slot.releaseAfter = false;
        --pinnedCount_;
        // Work that waited for a free connection may go on now.
        if (!shared_.empty()) wakeIdle();
      }
      continue;
    }
    if (stopping_) return;
    auto it = std::find_if(shared_.begin(), shared_.end(), [&](const Task& task) {
      return !task.beginJob || pinnedCount_ + 1 < slots_.size();
    });
    Task task = std::move(*it);
    shared_.erase(it);
    // More queued work than this connection takes: hand it to another.
    if (!shared_.empty()) wakeIdle();
    if (task.beginJob) {
      const std::int64_t id = nextId_++;
      slot.pinned = true;
      ++pinnedCount_;
      pins_[id] = &slot;
      lock.unlock();
      const bool began = task.beginJob(*slot.connection, id);
      lock.lock();
      if (!began) {
        pins_.erase(id);
        slot.pinned = false;
        --pinnedCount_;
        if (!shared_.empty()) wakeIdle();
      }
    } else {
      lock.unlock();
      task.job(*slot.connection);
      lock.lock();
    }
  }
}

}  // namespace tolvan::host::sql
