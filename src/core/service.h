// The service: start-up, the supervision cycle, the USB event and
// print-queue dispatchers, and shutdown.
//
// Run() performs the start-up steps in order, starts the background tasks
// and then runs the supervision cycle on the calling thread for ever. The
// process ends only through ExitProcess: 0 on SIGINT; 1 when the
// configuration file can't be created, the configuration can't be loaded,
// the catalogue can't be read or the USB monitor reports an error; 2 on a
// command-line error; 42 when the backend's health check fails.
//
// Thread-safety: state_lock_ guards the service state (config_, which holds
// the environment, the configuration record and the backend client; the
// dispatcher's adopted receipt printer; messageQueueConnection_). It is never
// held across a backend, broker or USB call or a queue hand-off, and never
// together with the registry's lock. activationCodePrinted_ belongs to the
// main task.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "core/config_store.h"
#include "core/dispatch.h"
#include "core/status_view.h"
#include "peripheral/peripheral.h"
#include "posnode/config.h"
#include "posnode/environment.h"
#include "posnode/state_lock.h"
#include "rabbitmq/rabbitmq.h"
#include "stats/stats.h"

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
  // start: the system-log socket, and shorter intervals.
  struct TestSettings {
    std::string syslog_socket;
    std::chrono::milliseconds cycle_interval{15000};
    std::chrono::milliseconds usb_interval{5000};
    std::chrono::milliseconds broker_retry{5000};
    int status_port = 8080;
    std::string status_host;             // every local address
    std::vector<std::string> in_effect;  // "NAME=value" of each one set
  };
  TestSettings ReadTestSettings();
  void DirectLog(bool verbose, const std::string& syslog_socket);
  void EnsureConfigFile();
  static sigset_t BlockInterrupt();
  // Starts the task that waits for SIGINT, logs and ends the process with 0.
  void StartCleanup(sigset_t interrupt);

  // Loads ".env" and "posnode.conf" (ConfigStore::Load). Ends the process
  // with status 1 when that fails. Requires the service-state lock.
  void loadEnvConfig(const StateGuard& guard);
  // Logs why the configuration could not be loaded and ends the process with 1.
  [[noreturn]] static void ConfigLoadFailed(const Error& error);

  // Copies taken under the service-state lock.
  Config ConfigCopy();
  api::Client ApiClientCopy();
  std::shared_ptr<rabbitmq::Connection> ConnectionCopy();

  // --- the supervision cycle ---
  void checkState();
  bool isOnline();
  Result<std::string> createPosnodeInCore();
  // Prints the activation code once a receipt printer is adopted, then asks
  // the backend once whether the box is activated (its connection string).
  // It does not wait: the next supervision run asks again.
  Result<void> awaitConnection();
  Result<void> fetchToken();
  void registerPendingPeripherals();
  Result<void> connectToMessageQueue();
  bool isPosnodeConnectedToMessageQueue();
  void connectPosnodeToMessageQueue();
  void checkPeripherals();
  void connectPeripheralToMessageQueue(std::shared_ptr<const peripheral::Peripheral> p);
  // Records `p` in the configuration and reloads, in one step under the
  // lock; a no-op when another task recorded it first.
  Result<void> RecordPeripheral(const peripheral::Peripheral& p);
  // Serves `queue` on a background task.
  void StartServing(std::shared_ptr<rabbitmq::Connection> connection, std::string queue,
                    rabbitmq::Handler handler);

  // Constant after construction (the settings once Run has read them).
  Clock& clock_;
  const std::filesystem::path work_dir_ = ".";
  TestSettings settings_;

  // Safe for concurrent use by themselves.
  peripheral::Peripherals registry_;
  peripheral::PrintQueue printQueue_{peripheral::kPrintQueueCapacity};
  const std::shared_ptr<rabbitmq::QueueList> queue_list_ = std::make_shared<rabbitmq::QueueList>();

  StateLock state_lock_;
  ConfigStore config_{work_dir_, ConfigLoadFailed};  // guarded by state_lock_
  const StatusView status_view_{state_lock_, config_, registry_, *queue_list_};
  PeripheralDispatch dispatch_{
      state_lock_, registry_, printQueue_, work_dir_,
      PeripheralDispatch::Hooks{
          .connect = [this](auto p) { connectPeripheralToMessageQueue(std::move(p)); },
          .device_queue_served = [this] { return isPosnodeConnectedToMessageQueue(); },
          .client = [this] { return ApiClientCopy(); },
          .posnode_id = [this] { return ConfigCopy().PosnodeId; }}};
  std::shared_ptr<rabbitmq::Connection> messageQueueConnection_;  // guarded by state_lock_

  bool activationCodePrinted_ = false;  // the main task's alone

  // Owned background tasks. The process ends through ExitProcess, so they
  // are never joined in practice.
  BackgroundTasks serving_;
  std::jthread cleanup_;
  std::jthread monitor_events_;
  std::jthread monitor_print_queue_;
  std::jthread status_page_;
};

// The whole process.
int Main(int argc, char** argv);

}  // namespace posnode::core
