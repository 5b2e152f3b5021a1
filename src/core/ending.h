// How the service is asked to end, from any of its tasks, and with which
// exit status. The first request wins; later ones change nothing.
//
// Thread-safety: safe for concurrent use; mu_ guards the end asked for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace posnode::core {

class Ending {
 public:
  struct End {
    int status;
    std::string last_words;  // logged once every task has stopped, if any
  };

  // Asks the service to end with `status`, and requests stop on token().
  void Request(int status, std::string last_words = {}) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (end_) return;
      end_ = End{status, std::move(last_words)};
    }
    requested_.notify_all();
    source_.request_stop();
  }

  // Waits up to `duration` for a request; the end asked for, or nothing.
  std::optional<End> WaitFor(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mu_);
    requested_.wait_for(lock, duration, [this] { return end_.has_value(); });
    return end_;
  }

  // Stopped once the end is requested: what the service's tasks and its
  // backend calls watch.
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::mutex mu_;
  std::condition_variable requested_;
  std::optional<End> end_;  // guarded by mu_
  std::stop_source source_;
};

}  // namespace posnode::core
