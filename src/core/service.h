// The service: start-up, the wiring of its parts, and shutdown.
//
// The parts: ConfigStore (the configuration and the backend client),
// Supervisor (the supervision cycle's stages and the broker connection),
// PeripheralDispatch (the USB event and print-queue dispatchers) and
// StatusView (what the status page shows). Run() performs the start-up
// steps in order, starts the background tasks and then runs the
// supervision cycle on the calling thread until one of them asks the
// service to end (Ending). It returns the exit status: 0 on SIGINT; 1 when
// the configuration file can't be created, the configuration can't be
// loaded, the catalogue can't be read, the USB monitor reports an error or
// the status page can't be served; 2 on a command-line error; 42 when the
// backend's health check fails. Every task has stopped and been joined
// when Run returns (the backend calls in flight are cancelled and the
// broker consumers stopped, so that takes about a second at most); the
// goodbye after SIGINT is logged then, as the last line.
//
// Thread-safety, for all the parts: one lock, state_lock_, guards the
// service state: the configuration store (environment, record, backend
// client), the dispatcher's adopted receipt printer and the supervisor's
// broker connection. It is never held across a backend, broker or USB call
// or a queue hand-off, and never together with the registry's lock. Each
// part takes copies under it and works on them without it. The registry,
// the print queue and the queue list are safe by themselves.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config_store.h"
#include "core/dispatch.h"
#include "core/ending.h"
#include "core/status_view.h"
#include "core/supervisor.h"
#include "events/events.h"
#include "peripheral/peripheral.h"
#include "posnode/config.h"
#include "posnode/environment.h"
#include "posnode/state_lock.h"
#include "rabbitmq/rabbitmq.h"
#include "stats/stats.h"

namespace posnode::core {

// How often an idle receipt printer is asked for its status. One query is
// a 12-byte write and a 4-byte read, nothing printed: at this rate a few
// USB transfers a second at most, while a person who puts the paper back
// sees it on the status page within seconds. A job's reply never waits
// for the poll: each job reads the status itself.
inline constexpr std::chrono::milliseconds kPrinterStatusInterval{5000};

class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs the service from its command line (program name first) until it
  // ends; returns the exit status. Once per service.
  int Run(const std::vector<std::string>& args);

 private:
  // Settings that only tests change, read from the process environment at
  // start: the system-log socket, and shorter intervals.
  struct TestSettings {
    std::string syslog_socket;
    std::chrono::milliseconds cycle_interval{15000};
    std::chrono::milliseconds usb_interval{5000};
    std::chrono::milliseconds printer_status_interval{kPrinterStatusInterval};
    std::chrono::milliseconds broker_retry{5000};
    int status_port = 8080;
    std::string status_host;  // every local address
    // How long the orderly stop may take before the process ends without
    // waiting for the rest (kStopLimit).
    std::chrono::milliseconds stop_limit{0};
    std::vector<std::string> in_effect;  // "NAME=value" of each one set
  };
  TestSettings ReadTestSettings();
  void DirectLog(bool verbose, const std::string& syslog_socket);
  // Creates "posnode.conf" when there is none; false, logged, when it can't.
  bool EnsureConfigFile();
  static sigset_t BlockInterrupt();
  // Starts the task that waits for SIGINT and ends the service with 0; an
  // interrupt that comes while the service is already ending ends the
  // process at once.
  void StartCleanup(sigset_t interrupt);
  // Starts the task that ends the process once the service has been ending
  // for settings_.stop_limit without having stopped.
  void StartStopLimit();
  // Stops and joins every task the service started.
  void StopTasks();
  // Ends the process now with the end asked for, its last words last.
  [[noreturn]] void EndAtOnce(const std::string& why);

  // Loads ".env" and "posnode.conf" (ConfigStore::Load); false, logged,
  // when that fails. Requires the service-state lock.
  bool loadEnvConfig(const StateGuard& guard);
  // Logs why the configuration could not be loaded; the service ends with 1.
  void ConfigLoadFailed(const Error& error);
  // Reads POSNODE_QUEUE_TYPE into queue_type_ (classic when unset or empty); false,
  // logged, for any other value.
  bool readQueueType(const StateGuard& guard);
  // Makes events_ from POSNODE_EVENTS_EXCHANGE (unset: the default
  // exchange; empty: no events) and points the registry's and the queue
  // list's observers at it.
  void MakeEvents(const StateGuard& guard);

  // Constant after construction (the settings once Run has read them).
  const std::filesystem::path work_dir_ = ".";
  TestSettings settings_;
  rabbitmq::QueueType queue_type_ = rabbitmq::QueueType::kClassic;

  // Safe for concurrent use by itself.
  Ending ending_;

  // Safe for concurrent use by themselves.
  peripheral::Peripherals registry_;
  peripheral::PrintQueue printQueue_{peripheral::kPrintQueueCapacity};
  const std::shared_ptr<rabbitmq::QueueList> queue_list_ = std::make_shared<rabbitmq::QueueList>();

  StateLock state_lock_;
  ConfigStore config_{work_dir_, [this](const Error& error) { ConfigLoadFailed(error); },
                      ending_.token()};  // guarded by state_lock_
  // Opened by Run once the configuration has loaded, before any task starts;
  // safe for concurrent use by itself.
  std::unique_ptr<peripheral::JobJournal> journal_;
  // The back office's events; made by Run once the configuration has
  // loaded, before any task starts, and safe for concurrent use by itself.
  std::unique_ptr<events::Events> events_;
  const StatusView status_view_{state_lock_, config_, registry_, *queue_list_, journal_, events_};
  PeripheralDispatch dispatch_{
      state_lock_, registry_, printQueue_, work_dir_,
      PeripheralDispatch::Hooks{
          .connect = [this](auto p) { supervisor_.connectPeripheralToMessageQueue(std::move(p)); },
          .device_queue_served = [this] { return supervisor_.isPosnodeConnectedToMessageQueue(); },
          .client = [this] { return supervisor_.ApiClientCopy(); },
          .posnode_id = [this] { return supervisor_.ConfigCopy().PosnodeId; },
          .recorded_peripherals = [this] { return supervisor_.ConfigCopy().Peripherals; }}};
  Supervisor supervisor_{state_lock_,
                         config_,
                         dispatch_,
                         registry_,
                         printQueue_,
                         queue_list_,
                         journal_,
                         settings_.broker_retry,
                         queue_type_,
                         ending_.token(),
                         [this](const LinkState& links) { return status_view_.StatusJson(links); }};

  // Owned background tasks, declared last: they are stopped and joined
  // first (StopTasks, or their destructors), while everything they use is
  // still there.
  std::jthread stop_limit_;
  std::jthread cleanup_;
  std::jthread monitor_print_queue_;
  std::jthread monitor_printer_status_;
  std::jthread monitor_events_;
  std::jthread status_page_;
};

// How long the orderly stop may take: past it the process ends without
// waiting for work that cannot be cut short (a USB transfer, a TLS
// handshake with a silent broker). Nothing is left half written: the
// configuration file is only ever replaced whole.
inline constexpr std::chrono::milliseconds kStopLimit{800};

// The whole process; returns its exit status.
int Main(int argc, char** argv);

}  // namespace posnode::core
