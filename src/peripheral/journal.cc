#include "peripheral/journal.h"
#include "base/percent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <type_traits>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/result.h"

namespace posnode::peripheral {
namespace {

// A record: "<kind> <seconds> <queue> <id>[ <failed> <text>[ <printer>]]
// <checksum>", kind S (started), F (finished) or X (forgotten), <seconds>
// the journal's clock (which began at the wall clock's time when the file
// was new), the fields percent-encoded, the checksum FNV-1a of everything
// before it. <printer>,
// the printer's state after the job, is there only for a receipt printer.
constexpr size_t kMaxFileBytes = 64 * 1024 * 1024;

uint32_t Checksum(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return hash;
}

// A field: percent-encoded, and "%" alone for an empty one, which still
// takes its place.
std::string Encode(std::string_view field) {
  return field.empty() ? std::string("%") : PercentEncode(field);
}

bool Decode(std::string_view field, std::string& out) {
  if (field == "%") {
    out.clear();
    return true;
  }
  return PercentDecode(field, out);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Key(const std::string& queue, const std::string& id) { return queue + '\n' + id; }

std::string Record(char kind, int64_t seconds, const std::string& key,
                   const JobJournal::Job* finished) {
  const size_t split = key.find('\n');
  std::string line = std::string(1, kind) + " " + std::to_string(seconds) + " " +
                     Encode(std::string_view(key).substr(0, split)) + " " +
                     Encode(std::string_view(key).substr(split + 1));
  if (finished != nullptr) {
    line += std::string(" ") + (finished->failed ? "1" : "0") + " " + Encode(finished->text);
    if (!finished->printer_status.empty()) line += " " + Encode(finished->printer_status);
  }
  char checksum[16];
  std::snprintf(checksum, sizeof checksum, " %08x\n", Checksum(line));
  return line + checksum;
}

struct Parsed {
  char kind;
  int64_t seconds;
  std::string key;
  JobJournal::Job job;
};

bool Parse(std::string_view line, Parsed& out) {
  const size_t last = line.rfind(' ');
  if (last == std::string_view::npos || line.size() - last - 1 != 8) return false;
  uint32_t checksum = 0;
  for (char c : line.substr(last + 1)) {
    int digit = HexDigit(c);
    if (digit < 0) return false;
    checksum = checksum * 16 + static_cast<uint32_t>(digit);
  }
  if (checksum != Checksum(line.substr(0, last))) return false;
  std::vector<std::string> fields;
  std::istringstream words{std::string(line.substr(0, last))};
  for (std::string word; words >> word;) fields.push_back(word);
  if (fields.size() < 4 || fields[0].size() != 1) return false;
  out.kind = fields[0][0];
  const bool fits = out.kind == 'F' ? fields.size() == 6 || fields.size() == 7
                                     : (out.kind == 'S' || out.kind == 'X') && fields.size() == 4;
  if (!fits) return false;
  try {
    out.seconds = std::stoll(fields[1]);
  } catch (...) {
    return false;
  }
  std::string queue, id;
  if (!Decode(fields[2], queue) || !Decode(fields[3], id)) return false;
  out.key = Key(queue, id);
  out.job = {};
  if (out.kind == 'F') {
    if (fields[4] != "0" && fields[4] != "1") return false;
    out.job.failed = fields[4] == "1";
    if (!Decode(fields[5], out.job.text)) return false;
    if (fields.size() == 7 && !Decode(fields[6], out.job.printer_status)) return false;
  }
  return true;
}

// A failed rewrite waits this long before the next try, doubling up to the most.
constexpr std::chrono::seconds kFirstRewritePause{1};
constexpr std::chrono::seconds kLongestRewritePause{300};

// Flushes the directory that holds `path`, so that a rename in it survives
// a power cut; the error number, or 0.
int SyncDirectoryOf(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

}  // namespace

JobJournal::JobJournal(std::filesystem::path path, Options options)
    : path_(std::move(path)), options_(std::move(options)) {
  std::lock_guard<std::mutex> lock(mu_);
  opened_at_ = MonotonicNowLocked();
  const bool rewrite = LoadLocked();
  if (unreadable_) return;
  if (!OpenLocked()) {
    log::Print("job journal: " + SystemErrorText("open " + path_.string(), errno) +
               "; jobs run without it, at least once");
    return;
  }
  available_ = true;
  if (rewrite) (void)CompactLocked();
}

JobJournal::~JobJournal() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

JobJournal::TimePoint JobJournal::MonotonicNowLocked() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

int64_t JobJournal::NowLocked() const {
  return clock_base_ +
         std::chrono::duration_cast<std::chrono::seconds>(MonotonicNowLocked() - opened_at_)
             .count();
}

int64_t JobJournal::OldestLocked() const { return NowLocked() - options_.max_age.count(); }

bool JobJournal::LoadLocked() {
  auto content = ReadWholeFile(path_, path_.string(), kMaxFileBytes);
  if (!content) {
    if (content.error().kind() == ErrorKind::kGone) {
      // A new journal's clock starts at the wall clock's time, for a person
      // who reads the file; from here on only the monotonic clock moves it.
      clock_base_ = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      return false;
    }
    // Its unconfirmed jobs must not become runnable: nothing replaces it.
    unreadable_ = true;
    log::Print("job journal: " + content.error().text() +
               "; the file is left as it is for a person to look at, and jobs run without it, "
               "at least once");
    return false;
  }
  size_t corrupt = 0;
  bool torn = false;
  bool any = false;
  int64_t newest = 0;
  size_t at = 0;
  while (at < content->size()) {
    size_t end = content->find('\n', at);
    if (end == std::string::npos) {
      torn = true;  // the last record was being written when the box stopped
      break;
    }
    Parsed record;
    if (!Parse(std::string_view(*content).substr(at, end - at), record)) {
      ++corrupt;
    } else {
      ++records_;
      newest = any ? std::max(newest, record.seconds) : record.seconds;
      any = true;
      if (record.kind == 'S') {
        entries_[record.key] = Entry{{State::kStarted, "", false, ""}, record.seconds,
                                     next_sequence_};
        order_.emplace_back(record.key, next_sequence_++);
      } else if (record.kind == 'F') {
        auto it = entries_.find(record.key);
        if (it != entries_.end()) {
          it->second.job = record.job;
          it->second.job.state = State::kFinished;
        } else {  // as the rewrite keeps it: the start is implied
          record.job.state = State::kFinished;
          entries_[record.key] = Entry{record.job, record.seconds, next_sequence_};
          order_.emplace_back(record.key, next_sequence_++);
        }
      } else {
        entries_.erase(record.key);
      }
    }
    at = end + 1;
  }
  // The clock goes on from the newest record: the time the box was off
  // does not count, and the wall clock's steps never reach it.
  clock_base_ = any ? newest
                    : std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (torn) log::Print("job journal: a torn last record was skipped");
  if (corrupt > 0) {
    log::Printf("job journal: %zu corrupt record%s skipped", corrupt, corrupt == 1 ? "" : "s");
  }
  const size_t before = entries_.size();
  DropPastBoundsLocked();
  return torn || corrupt > 0 || entries_.size() != before || records_ > entries_.size();
}

bool JobJournal::OpenLocked() {
  fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  // A record torn by a power cut or a failed write must not run into the next.
  char last = '\n';
  if (const off_t size = ::lseek(fd_, 0, SEEK_END); size > 0) {
    if (::pread(fd_, &last, 1, size - 1) != 1) last = '\n';
  }
  line_open_ = last != '\n';
  return true;
}

void JobJournal::DropPastBoundsLocked() {
  const int64_t oldest = OldestLocked();
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.started < oldest ? entries_.erase(it) : std::next(it);
  }
  // Stale places in the order: forgotten, dropped, or started again since.
  auto stale = [&](const std::pair<std::string, uint64_t>& place) {
    auto it = entries_.find(place.first);
    return it == entries_.end() || it->second.sequence != place.second;
  };
  while (!order_.empty() && (stale(order_.front()) || entries_.size() > options_.max_jobs)) {
    if (!stale(order_.front())) entries_.erase(order_.front().first);
    order_.pop_front();
  }
}

bool JobJournal::AppendLocked(const std::string& record) {
  if (unreadable_) return false;
  // Twice the bound asks for a rewrite (after this record); three times,
  // with every rewrite failing, stops the growth: no record is taken until
  // one succeeds.
  if (records_ >= 3 * options_.max_jobs && MonotonicNowLocked() >= next_rewrite_) {
    (void)CompactLocked();
  }
  if (records_ >= 3 * options_.max_jobs) {
    if (available_) {
      log::Printf("job journal: %s holds %zu records and cannot be rewritten; jobs run without "
                  "it, at least once",
                  path_.c_str(), records_);
    }
    available_ = false;
    return false;
  }
  int error = 0;
  if (fd_ < 0 && !OpenLocked()) error = errno;
  if (error == 0) {
    std::string line = line_open_ ? "\n" + record : record;
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
      error = n < 0 ? errno : ENOSPC;
    } else if (::fdatasync(fd_) != 0) {
      error = errno;
    }
  }
  if (error != 0) {
    if (available_) {
      log::Print("job journal: " + SystemErrorText("write " + path_.string(), error) +
                 "; jobs run without it, at least once");
    }
    available_ = false;
    // A partial record is torn: reopening learns where the next one starts.
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return false;
  }
  line_open_ = false;
  if (!available_) log::Print("job journal: written again");
  available_ = true;
  if (++records_ >= 2 * options_.max_jobs && MonotonicNowLocked() >= next_rewrite_) {
    (void)CompactLocked();
  }
  return true;
}

bool JobJournal::CompactLocked() {
  DropPastBoundsLocked();
  std::string content;
  size_t records = 0;
  std::deque<std::pair<std::string, uint64_t>> order;  // without the stale places
  for (auto& [key, sequence] : order_) {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.sequence != sequence) continue;
    order.emplace_back(std::move(key), sequence);
    const Entry& entry = it->second;
    const bool finished = entry.job.state == State::kFinished;
    content += Record(finished ? 'F' : 'S', entry.started, order.back().first,
                      finished ? &entry.job : nullptr);
    ++records;
  }
  order_.swap(order);
  const std::filesystem::path temporary = path_.string() + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = fd >= 0 &&
                 ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                 ::fsync(fd) == 0;
  int error = errno;
  if (fd >= 0) ::close(fd);
  if (!written || ::rename(temporary.c_str(), path_.c_str()) != 0) {
    if (written) error = errno;
    // Tried again after a pause that grows with each failure, not at every record.
    rewrite_pause_ = rewrite_pause_.count() == 0
                         ? kFirstRewritePause
                         : std::min(rewrite_pause_ * 2, kLongestRewritePause);
    next_rewrite_ = MonotonicNowLocked() + rewrite_pause_;
    log::Printf("job journal: %s; tried again in %lld s",
                SystemErrorText("rewrite " + path_.string(), error).c_str(),
                static_cast<long long>(rewrite_pause_.count()));
    if (fd >= 0 || written) ::unlink(temporary.c_str());
    return false;
  }
  rewrite_pause_ = std::chrono::seconds(0);
  // The new name must be on the disk before the appends that go to it.
  if (int synced = SyncDirectoryOf(path_); synced != 0) {
    log::Print("job journal: " + SystemErrorText("sync the directory of " + path_.string(), synced));
  }
  // Appends go to the new file from here on.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  records_ = records;
  if (!OpenLocked()) {
    const int opened = errno;
    if (available_) {
      log::Print("job journal: " + SystemErrorText("open " + path_.string(), opened) +
                 "; jobs run without it, at least once");
    }
    available_ = false;
  }
  return true;
}

JobJournal::Job JobJournal::Find(const std::string& queue, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(Key(queue, id));
  if (it == entries_.end() || it->second.started < OldestLocked()) return Job{};
  return it->second.job;
}

template <typename F>
auto JobJournal::Watched(F&& body) {
  std::function<void(bool)> told;
  bool now = false;
  auto tell = [&] {
    if (told) told(now);
  };
  std::unique_lock<std::mutex> lock(mu_);
  const bool was = available_;
  auto note = [&] {
    if (available_ != was) {
      told = observer_;
      now = available_;
    }
    lock.unlock();
  };
  if constexpr (std::is_void_v<decltype(body())>) {
    body();
    note();
    tell();
  } else {
    auto result = body();
    note();
    tell();
    return result;
  }
}

void JobJournal::SetObserver(std::function<void(bool available)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

bool JobJournal::Start(const std::string& queue, const std::string& id) {
  return Watched([&] {
    if (unreadable_) return false;
    const std::string key = Key(queue, id);
    const int64_t now = NowLocked();
    // In the entries before the record is appended: an append may rewrite the file from them.
    entries_[key] = Entry{{State::kStarted, "", false, ""}, now, next_sequence_};
    order_.emplace_back(key, next_sequence_++);
    if (!AppendLocked(Record('S', now, key, nullptr))) {
      entries_.erase(key);
      // Its place goes too (a rewrite may have dropped it already).
      if (!order_.empty() && order_.back().first == key) order_.pop_back();
      return false;
    }
    DropPastBoundsLocked();
    return true;
  });
}

void JobJournal::Finish(const std::string& queue, const std::string& id, const std::string& text,
                        bool failed, const std::string& printer_status) {
  Watched([&] {
    const std::string key = Key(queue, id);
    Job job{State::kFinished, text, failed, printer_status};
    auto it = entries_.find(key);
    if (it != entries_.end()) it->second.job = job;
    (void)AppendLocked(Record('F', NowLocked(), key, &job));
  });
}

void JobJournal::Forget(const std::string& queue, const std::string& id) {
  Watched([&] {
    const std::string key = Key(queue, id);
    entries_.erase(key);
    (void)AppendLocked(Record('X', NowLocked(), key, nullptr));
  });
}

bool JobJournal::Available() const {
  std::lock_guard<std::mutex> lock(mu_);
  return available_;
}

}  // namespace posnode::peripheral
