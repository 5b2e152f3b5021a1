#include "core/service.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/exit.h"
#include "base/log.h"
#include "base/version.h"
#include "core/command_line.h"

namespace posnode::core {
namespace {

constexpr int kSyslogPriority = 5;  // facility kernel, severity notice
constexpr char kSyslogTag[] = "posnode";
constexpr char kSyslogSocketForTest[] = "POSNODE_SYSLOG_SOCKET_FOR_TEST";
constexpr char kCycleIntervalMsForTest[] = "POSNODE_CYCLE_INTERVAL_MS_FOR_TEST";

}  // namespace

Service::Service(Clock& clock) : clock_(clock) {}

Service::TestSettings Service::ReadTestSettings() {
  TestSettings settings;
  StateGuard guard(state_lock_);
  if (auto path = env_.Lookup(guard, kSyslogSocketForTest)) settings.syslog_socket = *path;
  if (auto text = env_.Lookup(guard, kCycleIntervalMsForTest)) {
    long ms = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec == std::errc() && end == text->data() + text->size() && ms >= 0) {
      settings.cycle_interval = std::chrono::milliseconds(ms);
    }
  }
  return settings;
}

void Service::DirectLog(bool verbose, const std::string& syslog_socket) {
  auto syslog = log::SyslogSink::Dial(syslog_socket, kSyslogPriority, kSyslogTag);
  if (!syslog) return;  // the log stays on standard error, whatever "-v" says
  if (verbose) {
    log::SetSink(log::FdSink(STDOUT_FILENO));
  } else {
    log::SetSink(std::move(syslog));
  }
}

void Service::EnsureConfigFile() {
  struct stat info {};
  std::filesystem::path path = work_dir_ / kConfigFileName;
  if (::stat(path.c_str(), &info) == 0 || errno != ENOENT) return;
  if (auto created = CreateConfig(work_dir_); !created) {
    log::Printf("Failed to create config file: %s\n", created.error().text().c_str());
    ExitProcess(1);
  }
}

void Service::loadEnvConfig(const StateGuard& guard) {
  LoadConfigFiles(guard, env_, work_dir_);
  auto filled = FillConfig(guard, env_);
  if (!filled) {
    log::Printf("Failed to load environment variable: %s\n", filled.error().text().c_str());
    ExitProcess(1);
  }
  config_ = std::move(*filled);
  auto client = api::NewClient(config_.CoreApiUrl, config_.Token);
  if (!client) {
    log::Print(client.error().text());
    ExitProcess(1);
  }
  apiClient_ = std::move(*client);
}

sigset_t Service::BlockInterrupt() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  return interrupt;
}

void Service::StartCleanup(sigset_t interrupt) {
  cleanup_ = std::jthread([interrupt] {
    int signal = 0;
    while (sigwait(&interrupt, &signal) != 0) {
    }
    log::Print("Close uevent monitoring...");
    ExitProcess(0);
  });
}

void Service::checkState() {
  // The stages of the supervision cycle run here, in order; a failing stage
  // ends the run and the next run starts again from the first stage.
}

void Service::Run(const std::vector<std::string>& args) {
  // SIGINT is blocked before anything else, so that every thread inherits
  // the mask and an interrupt that arrives during start-up waits for the
  // cleanup task instead of killing the process half-started.
  const sigset_t interrupt = BlockInterrupt();
  // Step 1, the process-wide structures, lives in the members.
  ParsedCommandLine command_line = ParseCommandLine(args);
  if (command_line.exit_status) {
    std::fputs(command_line.diagnostics.c_str(), stderr);
    std::fflush(stderr);
    ExitProcess(*command_line.exit_status);
  }
  TestSettings settings = ReadTestSettings();
  DirectLog(command_line.flags.verbose, settings.syslog_socket);
  EnsureConfigFile();
  {
    StateGuard guard(state_lock_);
    loadEnvConfig(guard);
  }
  log::Printf("Running posnode version %s %s\n", std::string(version).c_str(),
              GetSysInfo().c_str());
  StartCleanup(interrupt);
  for (;;) {
    checkState();
    clock_.SleepFor(settings.cycle_interval);
  }
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Service service(RealClock());
  service.Run(args);
}

}  // namespace posnode::core
