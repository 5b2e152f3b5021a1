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
  JobJournal::TimePoint now_{seconds(1'800'000'000)};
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
  journal.reset();
  journal = Open();  // rewritten without them at start
  EXPECT_EQ(File(), "");
}

}  // namespace
}  // namespace posnode::peripheral
