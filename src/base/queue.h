// A blocking queue between threads, bounded or a hand-off.
//
// With capacity N > 0 a sender waits while N items are waiting. With
// capacity 0 the queue is a hand-off: a send returns only once a receiver
// has taken the item. Close() wakes every waiter: later sends fail, and
// receivers drain what is left and then get nothing.
//
// Thread-safety: any number of senders and receivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace posnode {

template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Waits for room (or, for a hand-off, for a receiver to take the item).
  // Returns false when the queue is closed or `stop` is requested first.
  bool Send(T item, std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mu_);
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    if (!changed_.wait(lock, stop, [&] { return closed_ || items_.size() < room; }) || closed_) {
      return false;
    }
    items_.push_back(std::move(item));
    const uint64_t ticket = pushed_++;
    changed_.notify_all();
    if (capacity_ > 0) return true;
    return changed_.wait(lock, stop, [&] { return popped_ > ticket || closed_; }) &&
           popped_ > ticket;
  }

  // Waits for an item. Returns nothing when the queue is closed and empty,
  // or when `stop` is requested first.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_.wait(lock, stop, [&] { return closed_ || !items_.empty(); }) || items_.empty()) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    changed_.notify_all();
    return item;
  }

  // Like Receive, giving up after `timeout`.
  std::optional<T> ReceiveFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); }) ||
        items_.empty()) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    changed_.notify_all();
    return item;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  // Waits until the queue is closed, or `stop` is requested.
  void WaitClosed(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, stop, [&] { return closed_; });
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<T> items_;  // guarded by mu_
  uint64_t pushed_ = 0;  // guarded by mu_
  uint64_t popped_ = 0;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace posnode
