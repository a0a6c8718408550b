#include "ui/core/ui_loop.h"

#include <chrono>

namespace tolvan::ui {
namespace {

// After the last handler the loop keeps looking for the next one this long before
// it sleeps: a host answer usually follows within microseconds, and waking a
// sleeping thread would cost more than the answer itself.
constexpr auto kSpin = std::chrono::microseconds(50);

void runLoop(boost::asio::io_context& io) {
  while (!io.stopped()) {
    if (io.poll_one() > 0) continue;
    bool ran = false;
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (!io.stopped() && std::chrono::steady_clock::now() < until) {
      if (io.poll_one() > 0) {
        ran = true;
        break;
      }
      std::this_thread::yield();
    }
    if (!ran) io.run_one();
  }
}

}  // namespace

UiLoop::UiLoop() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { runLoop(io_); }) {}

UiLoop::~UiLoop() { stop(); }

void UiLoop::stop() {
  guard_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolvan::ui
