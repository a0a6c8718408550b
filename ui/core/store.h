// The observable store: one state record, changed by its owner's actions, with
// subscribers told after every change. Lives on the interface loop; no locking.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tolvan::ui {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  ~Subscription() { reset(); }
  // Stops the notices now.
  void reset() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  std::function<void()> cancel_;
};

template <class State>
class Store {
 public:
  using Listener = std::function<void(const State&)>;

  explicit Store(State initial) : state_(std::move(initial)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const State& state() const { return state_; }

  // A selector reads a part of the state.
  template <class F>
  auto select(F&& selector) const {
    return selector(state_);
  }

  // The listener is told after every change until the subscription ends. A
  // subscription may outlive the store.
  [[nodiscard]] Subscription subscribe(Listener listener) {
    const int id = listeners_->next++;
    listeners_->map.emplace(id, std::move(listener));
    std::weak_ptr<Listeners> weak = listeners_;
    return Subscription([weak, id] {
      if (auto live = weak.lock()) live->map.erase(id);
    });
  }

 protected:
  // Expires when the store is destroyed. A flow of the owner that waits (a read,
  // a download) checks it before it touches the store again.
  std::weak_ptr<const void> lifetime() const { return listeners_; }

  // Replaces the whole state in one change.
  void setState(State next) {
    state_ = std::move(next);
    notify();
  }
  // Changes the state in place in one change.
  template <class F>
  void update(F&& change) {
    change(state_);
    notify();
  }

 private:
  struct Listeners {
    int next = 0;
    std::map<int, Listener> map;
  };

  void notify() {
    // Listeners may subscribe or unsubscribe while being told.
    std::vector<int> ids;
    for (const auto& [id, fn] : listeners_->map) ids.push_back(id);
    for (int id : ids) {
      auto it = listeners_->map.find(id);
      if (it != listeners_->map.end()) {
        Listener fn = it->second;
        fn(state_);
      }
    }
  }

  State state_;
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

}  // namespace tolvan::ui
