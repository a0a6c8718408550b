#include "host/sql/connection_pool.h"

#include <algorithm>

namespace tolvan::host::sql {

struct ConnectionPool::Slot {
  std::unique_ptr<Connection> connection;
  std::deque<Job> own;      // statements of the transaction that pinned it
  bool pinned = false;
  bool releaseAfter = false;  // the queued `own` job ends the transaction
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
  }
  wake_.notify_all();
  for (auto& slot : slots_) slot->thread.join();
}

void ConnectionPool::run(Job job) {
  {
    std::lock_guard lock(mutex_);
    shared_.push_back(Task{std::move(job), nullptr});
  }
  wake_.notify_all();
}

void ConnectionPool::begin(std::function<bool(Connection&, std::int64_t)> job) {
  {
    std::lock_guard lock(mutex_);
    shared_.push_back(Task{nullptr, std::move(job)});
  }
  wake_.notify_all();
}

ConnectionPool::Slot* ConnectionPool::pinnedSlot(std::int64_t id) {
  auto it = pins_.find(id);
  return it == pins_.end() ? nullptr : it->second;
}

bool ConnectionPool::runPinned(std::int64_t id, Job job) {
  {
    std::lock_guard lock(mutex_);
    Slot* slot = pinnedSlot(id);
    if (slot == nullptr || slot->releaseAfter) return false;
    slot->own.push_back(std::move(job));
  }
  wake_.notify_all();
  return true;
}

bool ConnectionPool::finish(std::int64_t id, Job job) {
  {
    std::lock_guard lock(mutex_);
    Slot* slot = pinnedSlot(id);
    if (slot == nullptr || slot->releaseAfter) return false;
    slot->own.push_back(std::move(job));
    slot->releaseAfter = true;
    pins_.erase(id);
  }
  wake_.notify_all();
  return true;
}

void ConnectionPool::work(Slot& slot) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The first shared task this slot may take: a plain statement when it is not
    // pinned, a begin only while another connection stays free.
    auto eligible = [&]() -> std::deque<Task>::iterator {
      if (slot.pinned) return shared_.end();
      for (auto it = shared_.begin(); it != shared_.end(); ++it) {
        if (!it->beginJob || pinnedCount_ + 1 < slots_.size()) return it;
      }
      return shared_.end();
    };
    wake_.wait(lock, [&] { return stopping_ || !slot.own.empty() || eligible() != shared_.end(); });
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
        lock.unlock();
        wake_.notify_all();
        lock.lock();
      }
      continue;
    }
    if (stopping_) return;
    auto it = eligible();
    Task task = std::move(*it);
    shared_.erase(it);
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
        lock.unlock();
        wake_.notify_all();
        lock.lock();
      }
    } else {
      lock.unlock();
      task.job(*slot.connection);
      lock.lock();
    }
  }
}

}  // namespace tolvan::host::sql
