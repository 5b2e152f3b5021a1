// The service-state lock.
//
// One lock guards the box's configuration record, its backend client, the
// adopted receipt printer, the broker connection and the process
// environment (setenv and getenv are not safe against each other across
// threads). Operations that touch any of these take a `const StateGuard&`,
// which can only exist while the lock is held.
#pragma once

#include <mutex>

namespace posnode {

class StateLock {
 public:
  StateLock() = default;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  friend class StateGuard;
  std::mutex mu_;
};

// Holds the service-state lock for its lifetime.
class StateGuard {
 public:
  explicit StateGuard(StateLock& lock) : lock_(lock.mu_) {}
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace posnode
