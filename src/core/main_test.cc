// The whole service run in this process through Main: how each way of
// ending reaches its exit status, and that nothing it started outlives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "base/log.h"
#include "core/provision_for_test.h"
#include "core/service.h"
#include "posnode/config.h"
#include "posnode/provisioning.h"
#include "tarn-core-sim/simulator.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace posnode::core {
namespace {

using std::chrono::milliseconds;

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// A joined thread leaves the process's task list a moment after the join
// returns (longer under an emulator): a task that outlived the service
// stays in it.
void ExpectThreadsBackTo(size_t before) {
  EXPECT_TRUE(testing::Eventually([&] { return ThreadCount() == before; }, milliseconds(2000)))
      << "a task outlived the service: " << ThreadCount() << " threads, " << before << " before";
}

// The count once the backend stand-in has started its worker pool, which
// it does just after it begins to listen.
size_t SettledThreadCount() {
  size_t last = ThreadCount();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    size_t now = ThreadCount();
    if (now == last) return now;
    last = now;
  }
  return last;
}

class MainTest : public ::testing::Test {
 public:
  void SetUp() override {
    // In a box's process every thread leaves SIGINT to the service's
    // waiting task; the stand-ins' threads started here inherit that.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    // A broker address that refuses: registration succeeds, the broker stage never.
    StartBackend("amqp://u:p@127.0.0.1:1/");
    dir_.Write("allowed_peripherals.yaml", "");
    // The settings tests use, from the process environment as on a box.
    ::setenv("POSNODE_SYSLOG_SOCKET_FOR_TEST", (dir_.path() / "no-syslog.sock").c_str(), 1);
    ::setenv("POSNODE_STATUS_HOST_FOR_TEST", "127.0.0.1", 1);
    ::setenv("POSNODE_STATUS_PORT_FOR_TEST", "0", 1);
    ::setenv("POSNODE_CYCLE_INTERVAL_MS_FOR_TEST", "200", 1);
    // Here every stop must be orderly: past the limit the process (this
    // test) would end without it.
    ::setenv("POSNODE_STOP_LIMIT_MS_FOR_TEST", "60000", 1);
    // With the system log out of reach, the log stays on this sink.
    log_fd_ =
        ::open((dir_.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd_, 0);
    log::SetSink(log::FdSink(log_fd_));
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(::chdir("/"), 0);
    log::SetSink(log::FdSink(STDERR_FILENO));
    ::close(log_fd_);
  }

  int RunMain(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "posnode");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    return Main(static_cast<int>(argv.size()), argv.data());
  }
  std::string Log() const { return dir_.Read("log"); }
  const testing::TempDir& dir() const { return dir_; }
  int silent_port() const { return silent_port_; }
  int unanswered_port() const { return unanswered_port_; }
  static std::string broker_url() {
    const char* url = std::getenv("POSNODE_TEST_AMQP_URL");
    return url == nullptr ? "" : url;
  }

  // Registers and activates the box at a backend that hands out
  // `broker` (the test broker by default), and stores what a provisioned
  // box holds in "posnode.conf".
  void Provision(const std::string& broker = broker_url()) {
    StartBackend(broker);
    ProvisionBox(*backend_, dir_);
  }
  // A backend stand-in that hands out `connection_string`, named in ".env".
  void StartBackend(const std::string& connection_string) {
    backend_ = std::make_unique<sim::Simulator>(sim::SimulatorOptions{
        .connection_string = connection_string, .token_pace = std::chrono::milliseconds(0)});
    ASSERT_TRUE(backend_->Start(0).has_value());
    dir_.Write(".env", "POSNODE_CORE_API_URL=" + backend_->url() + "\n");
  }

  // Makes the status page's port one that another listener holds for the
  // rest of the test.
  void OccupyStatusPort() {
    occupant_.emplace();
    ::setenv("POSNODE_STATUS_PORT_FOR_TEST", std::to_string(occupant_->port()).c_str(), 1);
  }

  testing::TempDir dir_;
  std::optional<testing::SilentTcpServer> occupant_;
  int log_fd_ = -1;
  int silent_port_ = 0;      // completes handshakes, then says nothing
  int unanswered_port_ = 0;  // never completes a handshake
  std::unique_ptr<sim::Simulator> backend_;
};

// Each way the service ends on its own, from start-up and from its tasks.
struct EndingCase {
  std::string name;
  std::function<void(MainTest&, testing::TempDir&, sim::Simulator&)> arrange;
  int status;
  std::string logged;
  friend void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }
};

class MainEndingTest : public MainTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(MainEndingTest, ReturnsItsStatusWithEveryTaskJoined) {
  GetParam().arrange(*this, dir_, *backend_);
  const size_t threads_before = SettledThreadCount();
  EXPECT_EQ(RunMain(), GetParam().status) << Log();
  EXPECT_NE(Log().find(GetParam().logged), std::string::npos) << Log();
  ExpectThreadsBackTo(threads_before);
}

INSTANTIATE_TEST_SUITE_P(
    Main, MainEndingTest,
    ::testing::Values(EndingCase{"missing_variable",
                                 [](MainTest&, testing::TempDir& dir, sim::Simulator&) {
                                   std::filesystem::remove(dir.path() / ".env");
                                 },
                                 1, "required key POSNODE_CORE_API_URL missing value"},
                      EndingCase{"unknown_queue_type",
                                 [](MainTest&, testing::TempDir& dir, sim::Simulator&) {
                                   dir.Write(".env", dir.Read(".env") + "POSNODE_QUEUE_TYPE=Quorum\n");
                                 },
                                 1,
                                 "POSNODE_QUEUE_TYPE: \"Quorum\" is not a queue type; use classic "
                                 "or quorum"},
                      EndingCase{"unhealthy_backend",
                                 [](MainTest&, testing::TempDir&, sim::Simulator& backend) {
                                   backend.SetHealthy(false);
                                 },
                                 42, "unable to connect to Tarn Core\n"},
                      EndingCase{"catalogue_malformed",
                                 [](MainTest&, testing::TempDir& dir, sim::Simulator&) {
                                   dir.Write("allowed_peripherals.yaml", "- a list\n");
                                 },
                                 1, "the catalogue must be a mapping"},
                      EndingCase{"status_port_busy",
                                 [](MainTest& test, testing::TempDir&, sim::Simulator&) {
                                   test.OccupyStatusPort();
                                 },
                                 1, "bind: address already in use"}),
    [](const auto& info) { return info.param.name; });

// An interrupt in each state the service spends its time in: the goodbye
// is the last line logged, the status 0, and every task (the backend call
// or broker dial in flight, the broker connection and its serving tasks
// included) is gone when Main returns, soon: a call or dial that the stop
// did not cut short would hold it for its whole time-out (30 s).
struct InterruptCase {
  std::string name;
  bool needs_broker;
  // Arranges the state; returns the log line that shows it was reached.
  std::function<std::string(MainTest&)> arrange;
  friend void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }
};

class MainInterruptTest : public MainTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(MainInterruptTest, Returns0WithEveryTaskJoined) {
  if (GetParam().needs_broker && broker_url().empty()) {
    GTEST_SKIP() << "no test broker (run scripts/test.sh)";
  }
  testing::SilentTcpServer silent;
  testing::SilentTcpServer unanswered(/*complete_handshakes=*/false);
  silent_port_ = silent.port();
  unanswered_port_ = unanswered.port();
  const std::string reached = GetParam().arrange(*this);
  const size_t threads_before = SettledThreadCount();
  std::chrono::steady_clock::time_point interrupted;
  std::jthread interrupter([this, reached, &interrupted] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Log().find(reached) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::this_thread::sleep_for(milliseconds(300));
    interrupted = std::chrono::steady_clock::now();
    ::kill(::getpid(), SIGINT);
  });
  EXPECT_EQ(RunMain({"-v"}), 0) << Log();
  const auto returned = std::chrono::steady_clock::now();
  interrupter.join();
  // Generous for a loaded machine or an emulator, far below the time-outs.
  EXPECT_LT(returned - interrupted, std::chrono::seconds(10)) << Log();
  std::string log = Log();
  EXPECT_NE(log.find(reached), std::string::npos) << log;
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1).substr(20),
            "Close uevent monitoring...\n")
      << log;
  ExpectThreadsBackTo(threads_before);
}

INSTANTIATE_TEST_SUITE_P(
    Main, MainInterruptTest,
    ::testing::Values(
        // Registered, and asking on every run whether someone activated it.
        InterruptCase{"awaiting_activation", false,
                      [](MainTest&) { return std::string("authorization_pending"); }},
        // The health check waits on a backend that never answers.
        InterruptCase{"backend_silent", false,
                      [](MainTest& test) {
                        test.dir().Write(".env", "POSNODE_CORE_API_URL=http://127.0.0.1:" +
                                                     std::to_string(test.silent_port()) + "/\n");
                        return std::string("Running posnode version");
                      }},
        // Provisioned: the box's queue is served on the broker.
        InterruptCase{"serving", true,
                      [](MainTest& test) {
                        test.Provision();
                        return std::string("Open queue: ");
                      }},
        // Provisioned, dialling a broker that never speaks AMQP.
        InterruptCase{"broker_silent", false,
                      [](MainTest& test) {
                        test.Provision("amqp://u:p@127.0.0.1:" +
                                       std::to_string(test.silent_port()) + "/");
                        return std::string("Running posnode version");
                      }},
        // Provisioned, dialling a broker host that never completes the TCP handshake.
        InterruptCase{"broker_unanswered", false,
                      [](MainTest& test) {
                        test.Provision("amqp://u:p@127.0.0.1:" +
                                       std::to_string(test.unanswered_port()) + "/");
                        return std::string("Running posnode version");
                      }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace posnode::core
