// A shared_ptr that threads exchange and read atomically: a reader always
// sees the old or the new object whole.
//
// A small lock rather than std::atomic<std::shared_ptr>: libstdc++ 12
// implements that one with a lock bit ThreadSanitizer cannot see.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace posnode {

template <typename T>
class SharedCell {
 public:
  SharedCell() = default;
  explicit SharedCell(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    std::shared_ptr<T> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::exchange(value_, std::move(value));
    }
    // `old` may be the last reference: let it go outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;  // guarded by mu_
};

}  // namespace posnode
