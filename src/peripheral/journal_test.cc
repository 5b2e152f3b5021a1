// The job journal on a real file: what it keeps across a restart, and what
// it does with a torn, corrupt or unwritable file and past its bounds.
#include "peripheral/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace posnode::peripheral {
namespace {

using State = JobJournal::State;
using std::chrono::seconds;

class JournalTest : public ::testing::Test {
 public:
  std::unique_ptr<JobJournal> Open() {
    return std::make_unique<JobJournal>(path(), JobJournalOptions{.max_jobs = 5,
                                                                  .max_age = seconds(3600),
                                                                  .now = [this] { return now_; }});
  }
  std::filesystem::path path() const { return dir_.path() / kJobJournalFileName; }
  std::string File() const { return dir_.Read(kJobJournalFileName); }
  void Append(const std::string& bytes) const {
    std::ofstream(path(), std::ios::app | std::ios::binary) << bytes;
  }
  static size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  testing::TempDir dir_;
  JobJournal::TimePoint now_{seconds(1'000'000)};  // the monotonic clock
};

TEST_F(JournalTest, KeepsEachJobsStateAcrossARestart) {
  {
    auto journal = Open();
    EXPECT_TRUE(journal->Available());
    ASSERT_TRUE(journal->Start("box-0416-5011", "job 1\n%"));  // any bytes make an id
    journal->Finish("box-0416-5011", "job 1\n%", "OK", false, "paper-end");
    ASSERT_TRUE(journal->Start("box-0416-5011", "job 2"));  // the box dies mid-job
    ASSERT_TRUE(journal->Start("box-0416-5011", "job 3"));
    journal->Forget("box-0416-5011", "job 3");  // never reached the device
    ASSERT_TRUE(journal->Start("box-0fe6-0811", "job 1"));
    journal->Finish("box-0fe6-0811", "job 1", "", false);
  }
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto journal = Open();
  struct Case {
    std::string queue, id;
    State state;
    std::string text;
    std::string printer_status = {};  // the printer's state after the job, where it was read
  };
  for (const Case& c : {Case{"box-0416-5011", "job 1\n%", State::kFinished, "OK", "paper-end"},
                        Case{"box-0416-5011", "job 2", State::kStarted, ""},
                        Case{"box-0416-5011", "job 3", State::kUnknown, ""},
                        Case{"box-0fe6-0811", "job 1", State::kFinished, ""},
                        Case{"box-0fe6-0811", "job 2", State::kUnknown, ""}}) {
    JobJournal::Job job = journal->Find(c.queue, c.id);
    EXPECT_EQ(job.state, c.state) << c.queue << " " << c.id;
    EXPECT_EQ(job.text, c.text) << c.queue << " " << c.id;
    EXPECT_EQ(job.printer_status, c.printer_status) << c.queue << " " << c.id;
    EXPECT_FALSE(job.failed);
  }
}

// A power cut in the middle of a record, or a damaged one, costs only that
// record: the others are kept, the log says what was skipped, and the
// records written after it read back whole.
TEST_F(JournalTest, TornAndCorruptRecordsAreSkipped) {
  struct Case {
    std::string name;
    std::function<void(JournalTest&)> damage;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"torn", [](JournalTest& t) { t.Append("F 1800000000 box-0416-5011 b 0 O"); },
       "job journal: a torn last record was skipped"},
      {"corrupt",
       [](JournalTest& t) {
         std::string file = t.File();
         file[file.find("job-b") + 4] = 'c';  // the checksum no longer fits
         t.dir_.Write(kJobJournalFileName, file);
       },
       "job journal: 1 corrupt record skipped"},
      {"garbage", [](JournalTest& t) { t.Append("\x01\xff not a record at all\n"); },
       "job journal: 1 corrupt record skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    {
      auto journal = Open();
      ASSERT_TRUE(journal->Start("box-0416-5011", "job-a"));
      journal->Finish("box-0416-5011", "job-a", "OK", false);
      ASSERT_TRUE(journal->Start("box-0416-5011", "job-b"));
    }
    c.damage(*this);
    testing::LogCapture log;
    {
      auto journal = Open();
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
      EXPECT_EQ(journal->Find("box-0416-5011", "job-a").state, State::kFinished);
      ASSERT_TRUE(journal->Start("box-0416-5011", "job-d"));
      journal->Finish("box-0416-5011", "job-d", "OK", false);
    }
    testing::LogCapture again;
    auto journal = Open();
    EXPECT_EQ(again.text(), "") << "the damage was left in the file";
    EXPECT_EQ(journal->Find("box-0416-5011", "job-d").state, State::kFinished);
  }
}

// A journal that cannot be written says so and refuses to start jobs; the
// caller runs them without it.
TEST_F(JournalTest, UnwritableJournalIsUnavailable) {
  dir_.Write("not-a-directory", "");
  testing::LogCapture log;
  JobJournal journal(dir_.path() / "not-a-directory" / kJobJournalFileName);
  EXPECT_FALSE(journal.Available());
  EXPECT_FALSE(journal.Start("box-0416-5011", "job-a"));
  EXPECT_EQ(journal.Find("box-0416-5011", "job-a").state, State::kUnknown);
  EXPECT_NE(log.text().find("jobs run without it, at least once"), std::string::npos)
      << log.text();
}

// A write cut short (the disk filled up) leaves a torn record; the next
// record, once the disk has room again, still reads back whole.
TEST_F(JournalTest, WriteCutShortLeavesTheNextRecordWhole) {
  auto journal = Open();
  ASSERT_TRUE(journal->Start("box-0416-5011", "job-a"));
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  sighandler_t handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = before;
  tight.rlim_cur = std::filesystem::file_size(path()) + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  {
    testing::LogCapture log;
    EXPECT_FALSE(journal->Start("box-0416-5011", "job-b"));
    EXPECT_FALSE(journal->Available());
    EXPECT_NE(log.text().find("jobs run without it"), std::string::npos) << log.text();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, handler);
  ASSERT_TRUE(journal->Start("box-0416-5011", "job-c"));
  EXPECT_TRUE(journal->Available());
  journal.reset();
  testing::LogCapture log;
  journal = Open();
  EXPECT_EQ(journal->Find("box-0416-5011", "job-a").state, State::kStarted);
  EXPECT_EQ(journal->Find("box-0416-5011", "job-b").state, State::kUnknown);
  EXPECT_EQ(journal->Find("box-0416-5011", "job-c").state, State::kStarted);
  EXPECT_NE(log.text().find("1 corrupt record skipped"), std::string::npos) << log.text();
}

// Jobs older than the age bound, and all but the newest max_jobs, are
// forgotten, and the file is rewritten without them before it holds twice
// as many records as jobs.
TEST_F(JournalTest, BoundsInJobsAgeAndFileSize) {
  auto journal = Open();
  for (int i = 0; i < 100; ++i) {
    const std::string id = "job-" + std::to_string(i);
    ASSERT_TRUE(journal->Start("box-0416-5011", id));
    journal->Finish("box-0416-5011", id, "OK", false);
    EXPECT_LE(Lines(File()), 2u * 5u + 1u) << i;
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(journal->Find("box-0416-5011", "job-" + std::to_string(i)).state,
              i < 95 ? State::kUnknown : State::kFinished)
        << i;
  }
  now_ += seconds(3601);
  EXPECT_EQ(journal->Find("box-0416-5011", "job-99").state, State::kUnknown);
  ASSERT_TRUE(journal->Start("box-0416-5011", "job-late"));
  journal.reset();
  journal = Open();  // rewritten without them at start
  EXPECT_EQ(Lines(File()), 1u) << File();
  EXPECT_EQ(journal->Find("box-0416-5011", "job-late").state, State::kStarted);
}

// A job's age is the time the box has run since, on the journal's own
// clock: a restart (the monotonic clock begins again at boot) and time
// switched off do not age it, and the wall clock, which a box without a
// real-time clock has wrong until it is set, never comes into it.
TEST_F(JournalTest, AgeIsRunningTime) {
  {
    auto journal = Open();
    ASSERT_TRUE(journal->Start("box-0416-5011", "job-a"));
  }
  now_ = JobJournal::TimePoint(seconds(7));  // a reboot, days later
  auto journal = Open();
  EXPECT_EQ(journal->Find("box-0416-5011", "job-a").state, State::kStarted);
  now_ += seconds(3600);
  EXPECT_EQ(journal->Find("box-0416-5011", "job-a").state, State::kStarted);
  now_ += seconds(1);
  EXPECT_EQ(journal->Find("box-0416-5011", "job-a").state, State::kUnknown);
}

// A torn last record that the rewrite at start cannot remove (no room for
// the copy: here a directory in its way) must not swallow the next record:
// it starts on a line of its own and reads back after a restart.
TEST_F(JournalTest, RecordAfterATornOneThatCouldNotBeRewrittenReadsBack) {
  {
    auto journal = Open();
    ASSERT_TRUE(journal->Start("box-0416-5011", "job-a"));
    journal->Finish("box-0416-5011", "job-a", "OK", false);
  }
  Append("S 1000 box-0416-5011 job-");  // the box lost power mid-record
  std::filesystem::create_directory(path().string() + ".tmp");
  {
    testing::LogCapture log;
    auto journal = Open();
    EXPECT_NE(log.text().find("rewrite"), std::string::npos) << log.text();
    ASSERT_TRUE(journal->Start("box-0416-5011", "job-b"));  // then the box dies mid-job
  }
  std::filesystem::remove(path().string() + ".tmp");
  auto journal = Open();
  EXPECT_EQ(journal->Find("box-0416-5011", "job-a").state, State::kFinished);
  EXPECT_EQ(journal->Find("box-0416-5011", "job-b").state, State::kStarted);
}

// When the rewrite keeps failing, it is tried again after a growing pause,
// not at every record, and the file stops growing at three times its bound:
// the journal is unavailable until a rewrite succeeds.
TEST_F(JournalTest, FailingRewritesPauseAndGrowthStops) {
  std::filesystem::create_directory(path().string() + ".tmp");
  auto journal = Open();
  std::vector<bool> told;  // what the observer heard, in order
  journal->SetObserver([&](bool available) { told.push_back(available); });
  testing::LogCapture log;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "job-" + std::to_string(i);
    if (journal->Start("box-0416-5011", id)) journal->Finish("box-0416-5011", id, "OK", false);
    EXPECT_LE(Lines(File()), 3u * 5u) << i;
  }
  EXPECT_FALSE(journal->Available());
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(log.text(), "job journal: rewrite"), 1u) << log.text();
  EXPECT_EQ(count(log.text(), "cannot be rewritten; jobs run without it"), 1u) << log.text();
  now_ += seconds(1);
  EXPECT_FALSE(journal->Start("box-0416-5011", "job-x"));  // tried again, and failed again
  EXPECT_NE(log.text().find("tried again in 2 s"), std::string::npos) << log.text();
  std::filesystem::remove(path().string() + ".tmp");
  now_ += seconds(2);
  ASSERT_TRUE(journal->Start("box-0416-5011", "job-y"));
  EXPECT_TRUE(journal->Available());
  EXPECT_LE(Lines(File()), 2u * 5u);
  EXPECT_EQ(journal->Find("box-0416-5011", "job-y").state, State::kStarted);
  EXPECT_EQ(told, (std::vector<bool>{false, true})) << "each change told once";
}

// A journal that cannot be read at start is not replaced by an empty one,
// which would let the unconfirmed jobs it holds run again: it is left as it
// is for a person, and the journal is unavailable.
TEST_F(JournalTest, UnreadableJournalIsLeftAsItIs) {
  struct Case {
    std::string name;
    std::function<void(JournalTest&)> make;
  };
  const std::vector<Case> cases = {
      {"larger than any journal",
       [](JournalTest& t) {
         {
           auto journal = t.Open();
           ASSERT_TRUE(journal->Start("box-0416-5011", "job-a"));
         }
         std::filesystem::resize_file(t.path(), 64 * 1024 * 1024 + 1);
       }},
      {"a directory", [](JournalTest& t) { std::filesystem::create_directory(t.path()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path());
    c.make(*this);
    const auto before = std::filesystem::status(path()).type();
    const auto size = std::filesystem::is_regular_file(path()) ? std::filesystem::file_size(path())
                                                              : 0;
    testing::LogCapture log;
    {
      auto journal = Open();
      EXPECT_FALSE(journal->Available());
      EXPECT_FALSE(journal->Start("box-0416-5011", "job-b"));
      journal->Finish("box-0416-5011", "job-b", "OK", false);
    }
    EXPECT_NE(log.text().find("left as it is for a person"), std::string::npos) << log.text();
    EXPECT_EQ(std::filesystem::status(path()).type(), before);
    if (std::filesystem::is_regular_file(path())) {
      EXPECT_EQ(std::filesystem::file_size(path()), size);
    }
  }
}

}  // namespace
}  // namespace posnode::peripheral
