/*
 * The real clock over steady_clock and this_thread, a sleep that a stop token can cut short, and
 * UTC timestamp formatting.
 */
#include "base/clock.h"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace posnode {
namespace {

class SteadyClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void SleepFor(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

Clock& RealClock() {
  static SteadyClock clock;
  return clock;
}

bool SleepFor(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // The predicate is never true, so wait_for yields false on timeout and on a stop request alike;
  // the result therefore comes from the stop check alone.
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  char text[32] = "";
  // Gives empty text when gmtime_r cannot convert the time.
  if (::gmtime_r(&seconds, &utc) == nullptr) return "";
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace posnode
