// The process-wide service log.
//
// Every entry starts with the local date and time ("2026/12/15 03:21:51 ")
// and ends with a line feed, added when the text has none. An entry goes out
// in one write, so entries from different threads never interleave. The log
// has no levels.
//
// Thread-safety: all functions may be called from any thread at any time.
// The destination is normally chosen once at start-up.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace posnode::log {

// Where entries go.
class Sink {
 public:
  virtual ~Sink() = default;
  // Delivers one complete entry (date prefix and line feed included).
  virtual void Write(std::string_view entry) = 0;
  // The same for the process's last entries: never waits for a destination
  // that takes nothing (an entry it cannot take at once is lost).
  virtual void WriteLast(std::string_view entry) { Write(entry); }
};

// A sink writing to a file descriptor (standard output or standard error).
std::unique_ptr<Sink> FdSink(int fd);

// A client of the local system log daemon. Each entry is sent as
// "<priority>Mmm dd hh:mm:ss tag[pid]: entry". When a send fails the client
// reconnects once; an entry that still cannot be sent goes to standard
// error rather than being lost.
class SyslogSink : public Sink {
 public:
  // Connects to the daemon's socket at `path`, or, when `path` is empty, at
  // the first of the platform's usual socket paths that answers. Datagram
  // sockets are tried before stream sockets. Returns null when none can be
  // reached.
  static std::unique_ptr<SyslogSink> Dial(const std::string& path, int priority, std::string tag);

  ~SyslogSink() override;
  void Write(std::string_view entry) override;
  void WriteLast(std::string_view entry) override;

 private:
  SyslogSink(std::string path, int priority, std::string tag);
  bool Connect();
  std::string Message(std::string_view entry) const;
  bool Send(const std::string& datagram, int flags = 0);

  // Constant after construction.
  const std::string configured_path_;
  const int priority_;
  const std::string tag_;
  // Used only under the logger's lock.
  int fd_ = -1;
  bool stream_ = false;
};

// Replaces the destination of the process-wide log (standard error until
// this is first called).
void SetSink(std::unique_ptr<Sink> sink);

// Writes one entry.
void Print(std::string_view text);

// Writes one entry formatted like printf.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "message: error", the form used for a fixed message with an error text.
void Error(std::string_view message, std::string_view error);

// Writes `lines` as the process's last entries and ends it at once with
// `status` (no destructors run), under the logger's lock: no other
// thread's entry can come after them. When another thread holds the lock
// longer than `patience` (its write is stuck: the system log has stalled),
// the process ends without them.
[[noreturn]] void EndProcess(std::initializer_list<std::string_view> lines, int status,
                             std::chrono::milliseconds patience);

// The entry prefix for the current local time: "YYYY/MM/DD HH:MM:SS ".
std::string TimestampPrefix();

}  // namespace posnode::log
