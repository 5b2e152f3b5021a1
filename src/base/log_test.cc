#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "testing/log_capture.h"

namespace posnode::log {
namespace {

TEST(LogTest, EntriesHaveTheTimeAndOneLineFeed) {
  testing::LogCapture capture;
  Print("no line feed");
  Print("with line feed\n");
  Printf("%s %d\n", "formatted", 42);
  Error("Failed to do a thing", "because");
  EXPECT_TRUE(std::regex_match(
      capture.text(),
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d no line feed\n)"
                 R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d with line feed\n)"
                 R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d formatted 42\n)"
                 R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to do a thing: because\n)")))
      << capture.text();
}

TEST(LogTest, EntriesFromManyThreadsNeverInterleave) {
  testing::LogCapture capture;
  const std::string line_a(3000, 'a');
  const std::string line_b(3000, 'b');
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) Print(t % 2 == 0 ? line_a : line_b);
      });
    }
  }
  std::string text = capture.text();
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string body = text.substr(start + 20, end - start - 20);
    ASSERT_TRUE(body == line_a || body == line_b) << "entry " << lines << " is torn";
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}

// The last words are the last lines, however busy the other threads are
// with their own; and a write that is stuck (the system log stalled, with
// the logger's lock held) does not hold the end up.
// The child is forked with no thread of its own yet (the statements start
// them), so the fast style serves; the threadsafe one would execute the
// program again, which qemu-arm cannot.
TEST(LogDeathTest, LastWordsAreLastAndTheEndDoesNotWaitForAStuckWrite) {
  EXPECT_EXIT(
      {
        std::jthread chatter([](std::stop_token stop) {
          while (!stop.stop_requested()) Print("chatter");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EndProcess({"stopping took too long", "Close uevent monitoring..."}, 3,
                   std::chrono::seconds(5));
      },
      ::testing::ExitedWithCode(3),
      R"(stopping took too long
[0-9/: ]+Close uevent monitoring\.\.\.
$)");

  class Stuck : public Sink {
   public:
    void Write(std::string_view) override {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  };
  EXPECT_EXIT(
      {
        SetSink(std::make_unique<Stuck>());
        std::jthread writer([] { Print("never written"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EndProcess({"ending at once"}, 4, std::chrono::milliseconds(100));
      },
      ::testing::ExitedWithCode(4), "");
}

}  // namespace
}  // namespace posnode::log
