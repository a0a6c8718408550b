#include "ui/core/ui_loop.h"

namespace tolvan::ui {

UiLoop::UiLoop() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

UiLoop::~UiLoop() { stop(); }

void UiLoop::stop() {
  guard_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolvan::ui
