// The interface loop: one thread running one io_context. The whole interface runs
// here as coroutines, so its flows interleave only where they wait on the host.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace tolvan::ui {

template <class T>
using Task = boost::asio::awaitable<T>;

class UiLoop {
 public:
  using Executor = boost::asio::io_context::executor_type;

  UiLoop();
  ~UiLoop();
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;

  Executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }
  void post(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }
  // Starts a flow on the loop; a failure it does not catch is dropped.
  void spawn(Task<void> flow) { boost::asio::co_spawn(io_, std::move(flow), boost::asio::detached); }
  bool inLoop() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Ends the loop and joins its thread; flows still waiting are abandoned.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<Executor> guard_;
  std::thread thread_;
};

// Runs a flow on the loop and waits for its result on the calling thread (which
// must not be the loop's own). For tests, benchmarks and start-up.
template <class T>
T runOn(UiLoop& loop, Task<T> flow) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(loop.executor(), std::move(flow), [&promise](std::exception_ptr e, auto... value) {
    if (e) {
      promise.set_exception(e);
    } else if constexpr (sizeof...(value) == 0) {
      promise.set_value();
    } else {
      promise.set_value(std::move(value)...);
    }
  });
  return future.get();
}

}  // namespace tolvan::ui
