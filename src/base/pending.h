// A value that one thread hands to others once: the broker client's I/O
// thread completes an operation, the thread that asked for it waits.
//
// Copies share one state. Thread-safe: Set from any thread (the first value
// wins), Wait from any number of threads.
//
// Our own rather than std::promise and std::future: libstdc++'s future waits
// on a futex through library code that its ARMv5 (armel) build, which the
// static ARMv6 build links, does not contain.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace posnode {

template <typename T>
class Pending {
 public:
  Pending() : state_(std::make_shared<State>()) {}

  // Completes the value and wakes every waiter; later calls change nothing.
  void Set(T value) const {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->value) return;
      state_->value.emplace(std::move(value));
    }
    state_->done.notify_all();
  }

  // Waits until the value is set, and returns a copy of it.
  T Wait() const {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->done.wait(lock, [&] { return state_->value.has_value(); });
    return *state_->value;
  }

  // The same, or nothing once `stop` is requested first.
  std::optional<T> Wait(std::stop_token stop) const {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (!state_->done.wait(lock, stop, [&] { return state_->value.has_value(); })) {
      return std::nullopt;
    }
    return *state_->value;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any done;
    std::optional<T> value;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

}  // namespace posnode
