// The service: start-up, the supervision cycle and shutdown.
//
// Run() performs the start-up steps in order, starts the background tasks
// and then runs the supervision cycle on the calling thread for ever. The
// process ends only through ExitProcess: 0 on SIGINT, 1 when the
// configuration file can't be created or the configuration can't be loaded,
// 2 on a command-line error.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "base/clock.h"
#include "posnode/config.h"
#include "posnode/environment.h"
#include "posnode/state_lock.h"

namespace posnode::core {

class Service {
 public:
  explicit Service(Clock& clock);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs the process from its command line (program name first) to its exit.
  [[noreturn]] void Run(const std::vector<std::string>& args);

 private:
  // Settings that only tests change, read from the process environment at
  // start: the system-log socket path and the supervision interval.
  struct TestSettings {
    std::string syslog_socket;
    std::chrono::milliseconds cycle_interval{15000};
  };
  TestSettings ReadTestSettings();
  void DirectLog(bool verbose, const std::string& syslog_socket);
  void EnsureConfigFile();
  static sigset_t BlockInterrupt();
  // Starts the task that waits for SIGINT, logs and ends the process with 0.
  void StartCleanup(sigset_t interrupt);

  // Loads ".env" and "posnode.conf" into the environment, fills config_ and
  // rebuilds apiClient_ from the loaded backend address and token. Ends the
  // process with status 1 when either fails. Requires the service-state lock.
  void loadEnvConfig(const StateGuard& guard);

  // One supervision cycle.
  void checkState();

  // Constant after construction.
  Clock& clock_;
  const std::filesystem::path work_dir_ = ".";

  StateLock state_lock_;
  Environment env_;                       // guarded by state_lock_
  Config config_;                         // guarded by state_lock_
  std::optional<api::Client> apiClient_;  // guarded by state_lock_; set by every load

  // Owned background tasks. The process ends through ExitProcess, so they
  // are never joined in practice.
  std::jthread cleanup_;
};

// The whole process; returns only in tests that never reach the driver loop.
int Main(int argc, char** argv);

}  // namespace posnode::core
