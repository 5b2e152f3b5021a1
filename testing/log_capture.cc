/*
 * Routes the process-wide log into a string. The Sink appends each entry under the shared mutex,
 * and text() copies the string under the same mutex. Sink and capture share the state through a
 * shared_ptr, so the state lives as long as either holder does.
 */
#include "testing/log_capture.h"

#include <memory>

#include "base/log.h"

namespace posnode::testing {

class LogCapture::Sink : public log::Sink {
 public:
  explicit Sink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void Write(std::string_view entry) override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->text.append(entry);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
  log::SetSink(std::make_unique<Sink>(shared_));
}

LogCapture::~LogCapture() { log::SetSink(nullptr); }

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->text;
}

}  // namespace posnode::testing
