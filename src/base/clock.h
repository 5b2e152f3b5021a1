// Time and sleeping, behind a seam so tests can drive them.
//
// Thread-safety: the real clock may be used from any thread.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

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

// `when` in UTC as RFC 3339 with whole seconds: "2026-12-17T01:02:03Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point when);

}  // namespace posnode
