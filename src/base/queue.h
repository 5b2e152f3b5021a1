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
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

namespace posnode {

// Rung whenever an item arrives in any queue that carries it, so that one
// reader can wait on several queues at once (see ReceiveEither).
class Doorbell {
 public:
  void Ring() {
    std::lock_guard<std::mutex> lock(mu_);
    ++rings_;
    rung_.notify_all();
  }
  uint64_t rings() const {
    std::lock_guard<std::mutex> lock(mu_);
    return rings_;
  }
  // Waits until rung after `seen` rings; false when `stop` came first.
  bool WaitPast(uint64_t seen, std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu_);
    return rung_.wait(lock, stop, [&] { return rings_ > seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any rung_;
  uint64_t rings_ = 0;  // guarded by mu_
};

template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity, std::shared_ptr<Doorbell> doorbell = nullptr)
      : capacity_(capacity), doorbell_(std::move(doorbell)) {}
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
    if (capacity_ > 0) {
      // The receiver, woken, takes the lock at once: let go of it first.
      lock.unlock();
      changed_.notify_all();
      if (doorbell_) doorbell_->Ring();
      return true;
    }
    changed_.notify_all();
    if (doorbell_) doorbell_->Ring();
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

  // An item if one is waiting; never blocks.
  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Like Receive, giving up after `timeout` too.
  std::optional<T> ReceiveFor(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_.wait_for(lock, stop, timeout, [&] { return closed_ || !items_.empty(); }) ||
        items_.empty()) {
      return std::nullopt;
    }
    return PopLocked();
  }

  // Whether Close() has been called (items may still be waiting).
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    changed_.notify_all();
    closed_changed_.notify_all();
  }

  // Waits until the queue is closed, or `stop` is requested. Items passing
  // through do not wake this waiter.
  void WaitClosed(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu_);
    closed_changed_.wait(lock, stop, [&] { return closed_; });
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  // Takes the front item; mu_ held and the queue not empty.
  T PopLocked() {
    T item = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    changed_.notify_all();  // a hand-off sender waits for this
    return item;
  }

  const size_t capacity_;
  const std::shared_ptr<Doorbell> doorbell_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;         // items, room, hand-offs, closing
  std::condition_variable_any closed_changed_;  // closing only
  std::deque<T> items_;                         // guarded by mu_
  uint64_t pushed_ = 0;                         // guarded by mu_
  uint64_t popped_ = 0;                         // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
};

// Waits for an item on either queue (both must share `doorbell`); when
// both hold one, the first queue's is taken. Nothing when `stop` comes first.
template <typename A, typename B>
std::optional<std::variant<A, B>> ReceiveEither(BlockingQueue<A>& a, BlockingQueue<B>& b,
                                                Doorbell& doorbell, std::stop_token stop = {}) {
  while (true) {
    const uint64_t seen = doorbell.rings();
    if (auto item = a.TryReceive())
      return std::variant<A, B>(std::in_place_index<0>, std::move(*item));
    if (auto item = b.TryReceive())
      return std::variant<A, B>(std::in_place_index<1>, std::move(*item));
    if (!doorbell.WaitPast(seen, stop)) return std::nullopt;
  }
}

}  // namespace posnode
