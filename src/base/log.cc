/*
 * Implements the process-wide log. Print, Printf and Error build one timestamped entry and hand it
 * to a single Logger, which delivers it under a timed mutex to the current Sink, or to standard
 * error when there is none. EndProcess writes the final entries under that mutex and exits without
 * releasing it, so no later entry can follow. If the mutex is not free within the patience, the
 * process exits with those entries unwritten. SyslogSink turns entries into syslog messages on a
 * Unix socket, reconnecting once after a failed send before falling back to standard error.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace posnode::log {
namespace {

// Writes all of `data` to `fd`, retrying short writes and interruptions.
bool WriteAll(int fd, std::string_view data) {
  // Any write error other than EINTR drops the rest of the entry and returns false.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class FdSinkImpl : public Sink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd) {}
  void Write(std::string_view entry) override { WriteAll(fd_, entry); }
  void WriteLast(std::string_view entry) override {
    // The process ends next: the descriptor's other users no longer matter.
    const int flags = ::fcntl(fd_, F_GETFL);
    // Non-blocking, so a full pipe or stalled terminal makes the write fail with EAGAIN and
    // WriteAll gives up instead of holding the exit.
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    WriteAll(fd_, entry);
  }

 private:
  const int fd_;
};

// The logger: its lock serialises formatting-free delivery of whole entries.
class Logger {
 public:
  void SetSink(std::unique_ptr<Sink> sink) {
    std::lock_guard<std::timed_mutex> lock(mu_);
    sink_ = std::move(sink);
  }

  void Deliver(std::string_view entry) {
    std::lock_guard<std::timed_mutex> lock(mu_);
    if (sink_) {
      sink_->Write(entry);
    } else {
      WriteAll(STDERR_FILENO, entry);
    }
  }

  [[noreturn]] void End(const std::vector<std::string>& entries, int status,
                        std::chrono::milliseconds patience) {
    // The lock is never released: nothing is written after these.
    if (mu_.try_lock_for(patience)) {
      for (const std::string& entry : entries) {
        if (sink_) {
          sink_->WriteLast(entry);
        } else {
          // A temporary descriptor sink, so standard error is also written without blocking.
          FdSinkImpl(STDERR_FILENO).WriteLast(entry);
        }
      }
    }
    std::_Exit(status);
  }

 private:
  std::timed_mutex mu_;
  std::unique_ptr<Sink> sink_;  // guarded by mu_; null means standard error
};

Logger& TheLogger() {
  static Logger* logger = new Logger();  // never destroyed: logging may outlive main()
  return *logger;
}

std::string Entry(std::string_view text) {
  std::string entry = TimestampPrefix();
  entry.append(text);
  // The empty check guards back() when strftime produced no prefix and the text is empty.
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
  return entry;
}

}  // namespace

std::unique_ptr<Sink> FdSink(int fd) { return std::make_unique<FdSinkImpl>(fd); }

std::string TimestampPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void SetSink(std::unique_ptr<Sink> sink) { TheLogger().SetSink(std::move(sink)); }

void Print(std::string_view text) { TheLogger().Deliver(Entry(text)); }

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first call with a null buffer only measures. args is copied because using a va_list
  // consumes it.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    // One extra byte for vsnprintf's terminating NUL, trimmed afterwards. A zero or negative n
    // leaves text empty, which is still printed as a bare timestamp line.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  va_end(args);
  Print(text);
}

void EndProcess(std::initializer_list<std::string_view> lines, int status,
                std::chrono::milliseconds patience) {
  std::vector<std::string> entries;
  // Entries are formatted before the lock is taken, so the time under it is spent only on writing.
  for (std::string_view line : lines) entries.push_back(Entry(line));
  TheLogger().End(entries, status, patience);
}

void Error(std::string_view message, std::string_view error) {
  std::string text(message);
  text.append(": ");
  text.append(error);
  Print(text);
}

// --- SyslogSink ---

SyslogSink::SyslogSink(std::string path, int priority, std::string tag)
    : configured_path_(std::move(path)), priority_(priority), tag_(std::move(tag)) {}

SyslogSink::~SyslogSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<SyslogSink> SyslogSink::Dial(const std::string& path, int priority,
                                             std::string tag) {
  std::unique_ptr<SyslogSink> sink(new SyslogSink(path, priority, std::move(tag)));
  if (!sink->Connect()) return nullptr;
  return sink;
}

bool SyslogSink::Connect() {
  // A stale socket from an earlier connection is closed before trying again.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::vector<std::string> paths;
  if (configured_path_.empty()) {
    paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  } else {
    paths = {configured_path_};
  }
  for (const std::string& path : paths) {
    sockaddr_un addr{};
    // The zeroed sun_path needs room for a terminating NUL, so a path that does not fit is
    // skipped.
    if (path.size() >= sizeof addr.sun_path) continue;
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = fd;
        stream_ = type == SOCK_STREAM;
        return true;
      }
      ::close(fd);
    }
  }
  return false;
}

bool SyslogSink::Send(const std::string& message, int flags) {
  if (fd_ < 0) return false;
  std::string_view rest(message);
  while (!rest.empty()) {
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // For a datagram socket a short count is treated as failure, not resent in pieces.
    if (!stream_) return static_cast<size_t>(n) == rest.size();
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SyslogSink::WriteLast(std::string_view entry) {
  // MSG_DONTWAIT keeps a stalled daemon from blocking the exit. On failure no reconnect is tried,
  // and the plain entry goes to standard error without blocking.
  if (!Send(Message(entry), MSG_DONTWAIT)) FdSinkImpl(STDERR_FILENO).WriteLast(entry);
}

void SyslogSink::Write(std::string_view entry) {
  const std::string message = Message(entry);
  if (Send(message)) return;
  // A second failure writes the original entry, not the syslog message, to standard error.
  if (Connect() && Send(message)) return;
  WriteAll(STDERR_FILENO, entry);
}

std::string SyslogSink::Message(std::string_view entry) const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // %e pads a one-digit day with a space, the usual syslog timestamp form.
  size_t n = std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string message = "<" + std::to_string(priority_) + ">" + std::string(stamp, n) + " " + tag_ +
                        "[" + std::to_string(::getpid()) + "]: ";
  message.append(entry);
  if (message.back() != '\n') message.push_back('\n');
  return message;
}

}  // namespace posnode::log
