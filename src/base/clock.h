// Time and sleeping, behind a seam so tests can drive them.
//
// Thread-safety: the real clock may be used from any thread.
#pragma once

#include <chrono>
#include <stop_token>

namespace posnode {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Blocks the calling thread for `duration`.
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;
};

// The process's real monotonic clock.
Clock& RealClock();

// Waits `duration` unless `stop` is requested first; returns false then.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds duration);

}  // namespace posnode
