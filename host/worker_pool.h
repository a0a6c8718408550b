// The host's worker threads: commands are carried out here, never on the
// interface loop or the window's main loop.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/thread_pool.hpp>

namespace tolvan::host {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> job);
  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  // Finishes queued work and joins the threads.
  void stop();

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace tolvan::host
