// Captures the process-wide log for the lifetime of the object.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace posnode::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();  // puts the log back on standard error
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, entries one after another.
  std::string text() const;

 private:
  class Sink;
  struct Shared {
    mutable std::mutex mu;
    std::string text;  // guarded by mu
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace posnode::testing
