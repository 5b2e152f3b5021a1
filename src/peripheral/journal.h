// The job journal: which keyed requests of the peripheral queues were
// started and how each ended, kept in a file in the working directory, so
// that a request retried or delivered again is answered from it instead of
// being carried out twice.
//
// A job's key is its queue and the request's message id. Before the device
// is touched the key is recorded as started (written and synced); after the
// device operation, its outcome. A job started and never finished (the box
// died or lost the device mid-job) stays unconfirmed: it is never run again
// from here, a person decides.
//
// The file holds one record a line, each with a checksum: a torn last line
// (a power cut) or a corrupt one is skipped and logged, never fatal, and the
// next record always starts on a line of its own. Jobs older than a day,
// and all but the newest 10,000, are forgotten; the file is rewritten
// without them (a temporary file, synced, renamed over it, the directory
// synced) at start and whenever it holds twice that many records, so it
// stays under about 2 MB with ids of 36 characters. A rewrite that fails
// (no room for the copy) is tried again with a growing pause; past three
// times the bound the journal takes no more records until one succeeds.
//
// A job's age is running time: the journal keeps its own clock, which goes
// on from the newest record at start and advances with the monotonic clock,
// so neither a wall clock stepped by days (a box without a real-time clock
// whose time is set once it is online) nor one stepped back expires a job
// early. Time with the box off does not count: a job lives at least a day.
//
// A journal that cannot be written (read-only or full disk) is unavailable:
// the caller then runs jobs as if there were none, at least once. One that
// cannot be read at start is unavailable too, and is left as it is for a
// person: it is never replaced by an empty one, which would make the jobs
// it holds unconfirmed runnable again.
//
// Thread-safety: safe for concurrent use; mu_ guards the entries and the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace posnode::peripheral {

inline constexpr char kJobJournalFileName[] = "posnode.jobs";

struct JobJournalOptions {
  size_t max_jobs = 10000;
  std::chrono::seconds max_age{24 * 3600};
  // The monotonic clock that ages jobs and paces rewrites; the steady
  // clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

class JobJournal {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Options = JobJournalOptions;

  // Opens (creating it, mode 0600) and reads the journal at `path`, logging
  // what it had to skip.
  explicit JobJournal(std::filesystem::path path, Options options = {});
  ~JobJournal();
  JobJournal(const JobJournal&) = delete;
  JobJournal& operator=(const JobJournal&) = delete;

  enum class State { kUnknown, kStarted, kFinished };
  struct Job {
    State state = State::kUnknown;
    std::string text;  // the reply, once finished
    bool failed = false;
    std::string printer_status;  // the printer's state after it, if it was read
  };
  Job Find(const std::string& queue, const std::string& id);
  // Records the job as started, durably. False, logged, when that cannot be
  // written: the journal is unavailable until a write succeeds again.
  bool Start(const std::string& queue, const std::string& id);
  // Records how a started job ended (logged when it cannot be written),
  // with the printer's state after it when there is one.
  void Finish(const std::string& queue, const std::string& id, const std::string& text,
              bool failed, const std::string& printer_status = {});
  // Forgets a started job that never reached the device, so that it may run.
  void Forget(const std::string& queue, const std::string& id);
  // Whether the last write succeeded.
  bool Available() const;
  // Told, outside the journal's lock, when it becomes available or
  // unavailable after a write.
  void SetObserver(std::function<void(bool available)> observer);

 private:
  struct Entry {
    Job job;
    int64_t started;  // on the journal's clock
    uint64_t sequence;
  };
  // Runs `body` under the lock; then, without it, tells the observer when
  // `body` changed whether the journal is available.
  template <typename F>
  auto Watched(F&& body);
  TimePoint MonotonicNowLocked() const;
  // The journal's clock, in seconds (see the file comment).
  int64_t NowLocked() const;
  // Jobs started before this are past the age bound.
  int64_t OldestLocked() const;
  // Reads the file into entries_; true when it must be rewritten. Sets
  // unreadable_ when it cannot be read.
  bool LoadLocked();
  // Opens the file for appending into fd_ and learns whether its last line
  // is open; false when it cannot be opened.
  bool OpenLocked();
  // Appends one record and syncs it; false (and logged) on failure.
  bool AppendLocked(const std::string& record);
  // Drops what is past the bounds and rewrites the file with the rest;
  // false, logged, when the rewrite fails (the next waits a while).
  bool CompactLocked();
  void DropPastBoundsLocked();

  // Constant after construction.
  const std::filesystem::path path_;
  const Options options_;

  mutable std::mutex mu_;
  std::function<void(bool)> observer_;              // guarded by mu_
  int fd_ = -1;                                     // guarded by mu_; -1 while unavailable
  bool available_ = false;                          // guarded by mu_
  bool unreadable_ = false;                         // guarded by mu_: kept for a person
  bool line_open_ = false;                          // guarded by mu_: the file ends mid-line
  // The journal's clock: its reading when the journal was opened, and the
  // monotonic time then.
  int64_t clock_base_ = 0;                          // guarded by mu_
  TimePoint opened_at_{};                           // guarded by mu_
  // A failed rewrite is tried again no sooner than this, after this long.
  TimePoint next_rewrite_{};                        // guarded by mu_
  std::chrono::seconds rewrite_pause_{0};           // guarded by mu_
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_; by key
  // Keys in the order they started, with the sequence of that start (a
  // forgotten key started again appears twice; the older one is stale).
  std::deque<std::pair<std::string, uint64_t>> order_;  // guarded by mu_
  uint64_t next_sequence_ = 0;                          // guarded by mu_
  size_t records_ = 0;                                  // guarded by mu_: lines in the file
};

}  // namespace posnode::peripheral
