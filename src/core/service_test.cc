// The real binary, started in a temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "core/provision_for_test.h"
#include "tarn-core-sim/simulator.h"
#include "testing/http_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace posnode::core {
namespace {

using std::chrono::milliseconds;
using testing::Process;

constexpr milliseconds kPatience(20000);
constexpr char kEmptyFile[] =
    "POSNODE_IDENTIFIER=\nPOSNODE_ACTIVATION_CODE=\nPOSNODE_POSNODE_ID=\n"
    "POSNODE_CONNECTION_STRING=\nPOSNODE_PERIPHERALS=\nPOSNODE_TOKEN=\n";

// A system-log daemon stand-in: a datagram socket in the test directory.
class SyslogReceiver {
 public:
  explicit SyslogReceiver(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval timeout{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~SyslogReceiver() { ::close(fd_); }

  // Messages received until one contains `text`, or until the deadline.
  std::string ReceiveUntil(const std::string& text, milliseconds patience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (received_.find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) received_.append(buf, static_cast<size_t>(n)).append("\x1e");
    }
    return received_;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::string received_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Start(0).has_value());
    dir_.Write("allowed_peripherals.yaml", "");
  }
  // A ".env" that points at the backend stand-in.
  void WriteDotEnv() { dir_.Write(".env", "POSNODE_CORE_API_URL=" + backend_.url() + "\n"); }

  std::unique_ptr<Process> Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), POSNODE_BINARY);
    env_.emplace("POSNODE_SYSLOG_SOCKET_FOR_TEST", (dir_.path() / "no-syslog.sock").string());
    env_.emplace("POSNODE_STATUS_HOST_FOR_TEST", "127.0.0.1");
    env_.emplace("POSNODE_STATUS_PORT_FOR_TEST", "0");
    return Process::Start({.args = args, .cwd = dir_.path(), .env = env_});
  }
  void UseSyslog() { env_["POSNODE_SYSLOG_SOCKET_FOR_TEST"] = syslog_path().string(); }
  std::filesystem::path syslog_path() const { return dir_.path() / "log.sock"; }

  testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  sim::Simulator backend_{
      {.connection_string = "amqp://u:p@127.0.0.1:1/", .token_pace = std::chrono::milliseconds(0)}};
};

TEST_F(ServiceTest, UndefinedOptionExits2WithoutCreatingTheFile) {
  auto posnode = Start({"-x"});
  EXPECT_EQ(posnode->Wait(kPatience), 2);
  EXPECT_NE(posnode->Stderr().find("flag provided but not defined: -x\nUsage of "),
            std::string::npos)
      << posnode->Stderr();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "posnode.conf"));
}

TEST_F(ServiceTest, HelpPrintsUsageAndExits0) {
  auto posnode = Start({"-h"});
  EXPECT_EQ(posnode->Wait(kPatience), 0);
  EXPECT_NE(posnode->Stderr().find("  -v\toutput log to stdout\n"), std::string::npos);
  EXPECT_EQ(posnode->Stdout(), "");
}

TEST_F(ServiceTest, MissingVariableExits1AfterCreatingTheFile) {
  auto posnode = Start();
  EXPECT_EQ(posnode->Wait(kPatience), 1);
  std::string log = posnode->Stderr();
  // The new file is read even without ".env", so the backend address is
  // the first variable missing.
  EXPECT_NE(log.find("Failed to load environment variable: required key "
                     "POSNODE_CORE_API_URL missing value\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Running posnode version"), std::string::npos) << "banner before the load";
  EXPECT_EQ(dir_.Read("posnode.conf"), kEmptyFile);
  struct stat info {};
  ASSERT_EQ(::stat((dir_.path() / "posnode.conf").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ServiceTest, VerboseLogsToStdoutAndInterruptExits0) {
  UseSyslog();
  SyslogReceiver syslog(syslog_path());
  WriteDotEnv();
  auto posnode = Start({"-v"});
  ASSERT_TRUE(posnode->WaitForOutput("Running posnode version", kPatience)) << posnode->Stderr();
  posnode->Signal(SIGINT);
  EXPECT_EQ(posnode->Wait(kPatience), 0);
  std::string out = posnode->Stdout();
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Running posnode version v2\.5\.0\n )"
                      R"(linux [a-z0-9]+\((32|64)\)\n)")))
      << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Close uevent monitoring\.\.\.\n$)")))
      << out;
  // Settings meant for tests only never go unnoticed on a box.
  EXPECT_NE(out.find("test setting in effect: POSNODE_STATUS_PORT_FOR_TEST=0\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(posnode->Stderr(), "");
  EXPECT_EQ(syslog.ReceiveUntil("posnode", milliseconds(300)), "");
}

TEST_F(ServiceTest, LogsToTheSystemLogWithTagAndPriority) {
  UseSyslog();
  SyslogReceiver syslog(syslog_path());
  WriteDotEnv();
  auto posnode = Start();
  std::string received = syslog.ReceiveUntil("Running posnode version", kPatience);
  std::string tag = "posnode[" + std::to_string(posnode->pid()) + "]: ";
  EXPECT_EQ(received.rfind("<5>", 0), 0u) << received;
  EXPECT_NE(received.find(tag), std::string::npos) << received;
  EXPECT_NE(received.find("Running posnode version v2.5.0\n linux "), std::string::npos);
  posnode->Signal(SIGINT);
  EXPECT_EQ(posnode->Wait(kPatience), 0);
  EXPECT_EQ(posnode->Stdout(), "");
  EXPECT_EQ(posnode->Stderr(), "");
}

TEST_F(ServiceTest, UnreachableSystemLogFallsBackToStderrEvenWithVerbose) {
  WriteDotEnv();
  auto posnode = Start({"-v"});
  ASSERT_TRUE(posnode->WaitForOutput("Running posnode version", kPatience));
  EXPECT_NE(posnode->Stderr().find("Running posnode version"), std::string::npos);
  EXPECT_EQ(posnode->Stdout(), "");
}

// Proxy settings in ".env" reach the backend calls, although the service
// keeps them in its own environment, which libcurl never reads.
struct ProxyCase {
  std::string name;
  std::string dot_env;  // after the backend's address; @PROXY@ is the proxy's address
  bool proxied;
  friend void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }
};

class ProxyTest : public ServiceTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyTest, BackendCallsGoThroughTheProxyOfDotEnv) {
  // The proxy answers every call with 503: the health check fails, and the
  // service ends with 42 whether the call went through it or not. Reached
  // directly, the backend's name needs no name server (libcurl knows
  // *.localhost itself) and its port refuses at once.
  testing::RecordingHttpServer proxy([](const testing::RecordedRequest&) {
    return testing::ScriptedAnswer{.status = 503, .content_type = "", .body = ""};
  });
  std::string dot_env = GetParam().dot_env;
  dot_env.replace(dot_env.find("@PROXY@"), 7, proxy.url());
  dir_.Write(".env", "POSNODE_CORE_API_URL=http://tarn-core.localhost:1/\n" + dot_env);
  auto posnode = Start({"-v"});
  EXPECT_EQ(posnode->Wait(kPatience), 42) << posnode->Stderr();
  std::vector<std::string> targets;
  for (const auto& request : proxy.requests()) targets.push_back(request.target);
  if (GetParam().proxied) {
    EXPECT_EQ(targets, std::vector<std::string>{"http://tarn-core.localhost:1/health"});
  } else {
    EXPECT_EQ(targets, std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    DotEnv, ProxyTest,
    ::testing::Values(ProxyCase{"http_proxy", "http_proxy=@PROXY@\n", true},
                      ProxyCase{"all_proxy", "ALL_PROXY=@PROXY@\n", true},
                      ProxyCase{"excluded_by_no_proxy", "http_proxy=@PROXY@\nno_proxy=.localhost\n",
                                false},
                      // libcurl never takes HTTP_PROXY in capitals for http.
                      ProxyCase{"capitals_ignored_for_http", "HTTP_PROXY=@PROXY@\n", false}),
    [](const auto& info) { return info.param.name; });

// A backend that answers 503 ends the first run with 42, before any
// registration; the existing file was not rewritten at start either.
TEST_F(ServiceTest, UnhealthyBackendExits42AndTheFileIsLeftAlone) {
  const std::string content = std::string(kEmptyFile) + "# kept as it is\n";
  dir_.Write("posnode.conf", content);
  ::chmod((dir_.path() / "posnode.conf").c_str(), 0640);
  struct stat before {};
  ASSERT_EQ(::stat((dir_.path() / "posnode.conf").c_str(), &before), 0);
  env_["POSNODE_CORE_API_URL"] = backend_.url();
  backend_.SetHealthy(false);
  auto posnode = Start({"-v"});
  EXPECT_EQ(posnode->Wait(kPatience), 42);
  EXPECT_TRUE(std::regex_search(posnode->Stderr(),
                                std::regex(R"(\d\d:\d\d:\d\d unable to connect to Tarn Core\n$)")))
      << posnode->Stderr();
  EXPECT_TRUE(backend_.Boxes().empty()) << "registered before the health check";
  struct stat after {};
  ASSERT_EQ(::stat((dir_.path() / "posnode.conf").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(dir_.Read("posnode.conf"), content);
}

TEST_F(ServiceTest, MissingCatalogueExits1) {
  WriteDotEnv();
  std::filesystem::remove(dir_.path() / "allowed_peripherals.yaml");
  auto posnode = Start({"-v"});
  EXPECT_EQ(posnode->Wait(kPatience), 1);
  EXPECT_NE(posnode->Stdout().find("open allowed_peripherals.yaml: no such file or directory\n"),
            std::string::npos)
      << posnode->Stdout();
}

TEST_F(ServiceTest, MalformedCatalogueIsLoggedTwiceAndExits1) {
  WriteDotEnv();
  dir_.Write("allowed_peripherals.yaml", "- a list\n");
  auto posnode = Start({"-v"});
  EXPECT_EQ(posnode->Wait(kPatience), 1);
  std::string log = posnode->Stderr();
  size_t first = log.find("the catalogue must be a mapping");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("the catalogue must be a mapping", first + 1), std::string::npos) << log;
}

TEST_F(ServiceTest, StatusPagePortBusyExits1) {
  WriteDotEnv();
  testing::SilentTcpServer busy;  // holds a listening port
  env_["POSNODE_STATUS_PORT_FOR_TEST"] = std::to_string(busy.port());
  auto posnode = Start({"-v"});
  EXPECT_EQ(posnode->Wait(kPatience), 1);
  EXPECT_NE(posnode->Stderr().find("Starting server on :" + std::to_string(busy.port())),
            std::string::npos);
  EXPECT_NE(
      posnode->Stderr().find(":" + std::to_string(busy.port()) + ": bind: address already in use"),
      std::string::npos)
      << posnode->Stderr();
}

// An interrupt while the cycle waits on a silent backend ends the process at once.
TEST_F(ServiceTest, InterruptDuringACycleExits0AtOnce) {
  testing::SilentTcpServer silent;
  env_["POSNODE_CORE_API_URL"] = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto posnode = Start({"-v"});
  ASSERT_TRUE(posnode->WaitForOutput("Running posnode version", kPatience));
  std::this_thread::sleep_for(milliseconds(300));  // the first cycle is waiting on the backend
  posnode->Signal(SIGINT);
  EXPECT_EQ(posnode->Wait(milliseconds(5000)), 0) << "the process waited for the cycle";
  EXPECT_NE(posnode->Stderr().find("Close uevent monitoring..."), std::string::npos);
}

// Work that a stop cannot cut short (here the TLS handshake of an amqps://
// dial with a broker that never answers, which rabbitmq-c runs for its
// whole time-out) holds the stop only up to its limit; then the process
// ends with its status and says why, the goodbye last. A second interrupt
// does not wait for the limit.
struct HeldStopCase {
  std::string name;
  std::string limit_ms;
  int interrupts;
  std::string why;
  friend void PrintTo(const HeldStopCase& c, std::ostream* os) { *os << c.name; }
};

class HeldStopTest : public ServiceTest, public ::testing::WithParamInterface<HeldStopCase> {};

TEST_P(HeldStopTest, EndsWithTheGoodbyeLast) {
  testing::SilentTcpServer silent;
  sim::Simulator backend({.connection_string = "amqps://u:p@127.0.0.1:" +
                                               std::to_string(silent.port()) + "/",
                          .token_pace = milliseconds(0)});
  ASSERT_TRUE(backend.Start(0).has_value());
  ProvisionBox(backend, dir_);
  dir_.Write(".env", "POSNODE_CORE_API_URL=" + backend.url() + "\n");
  env_["POSNODE_STOP_LIMIT_MS_FOR_TEST"] = GetParam().limit_ms;
  auto posnode = Start({"-v"});
  ASSERT_TRUE(posnode->WaitForOutput("Running posnode version", kPatience));
  std::this_thread::sleep_for(milliseconds(300));  // the first cycle is dialling
  for (int i = 0; i < GetParam().interrupts; ++i) {
    if (i > 0) std::this_thread::sleep_for(milliseconds(200));
    posnode->Signal(SIGINT);
  }
  EXPECT_EQ(posnode->Wait(milliseconds(10000)), 0) << posnode->Stderr();
  EXPECT_TRUE(std::regex_search(
      posnode->Stderr(),
      std::regex(GetParam().why + R"(\n\S+ \S+ Close uevent monitoring\.\.\.\n$)")))
      << posnode->Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Stop, HeldStopTest,
    ::testing::Values(HeldStopCase{"limit_reached", "800", 1,
                                   "stopping took longer than 800 ms: ending without waiting for "
                                   "the rest"},
                      HeldStopCase{"second_interrupt", "60000", 2,
                                   "interrupted again: ending at once"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace posnode::core
