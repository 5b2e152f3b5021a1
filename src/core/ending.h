// How the service is asked to end, from any of its tasks, and with which
// exit status. The first request wins; later ones change nothing.
//
// Thread-safety: safe for concurrent use; mu_ guards the status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace posnode::core {

class Ending {
 public:
  // Asks the service to end with `status`, and requests stop on token().
  void Request(int status) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (status_) return;
      status_ = status;
    }
    requested_.notify_all();
    source_.request_stop();
  }

  // Waits up to `duration` for a request; its status, or nothing.
  std::optional<int> WaitFor(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mu_);
    requested_.wait_for(lock, duration, [this] { return status_.has_value(); });
    return status_;
  }

  // Stopped once the end is requested: what the service's tasks and its
  // backend calls watch.
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::mutex mu_;
  std::condition_variable requested_;
  std::optional<int> status_;  // guarded by mu_
  std::stop_source source_;
};

}  // namespace posnode::core
