#include "core/service.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <variant>

#include "base/exit.h"
#include "base/log.h"
#include "base/version.h"
#include "core/command_line.h"
#include "posnode/provisioning.h"
#include "tarnudev/monitor.h"

namespace posnode::core {
namespace {

constexpr int kSyslogPriority = 5;  // facility kernel, severity notice
constexpr char kSyslogTag[] = "posnode";
constexpr char kSyslogSocketForTest[] = "POSNODE_SYSLOG_SOCKET_FOR_TEST";
constexpr char kCycleIntervalMsForTest[] = "POSNODE_CYCLE_INTERVAL_MS_FOR_TEST";
constexpr char kUsbIntervalMsForTest[] = "POSNODE_USB_INTERVAL_MS_FOR_TEST";
constexpr char kBrokerRetryMsForTest[] = "POSNODE_BROKER_RETRY_MS_FOR_TEST";
constexpr char kStatusPortForTest[] = "POSNODE_STATUS_PORT_FOR_TEST";
constexpr char kStatusHostForTest[] = "POSNODE_STATUS_HOST_FOR_TEST";

}  // namespace

Service::Service(Clock& clock) : clock_(clock) {}

Service::TestSettings Service::ReadTestSettings() {
  TestSettings settings;
  StateGuard guard(state_lock_);
  auto lookup = [&](const char* name) {
    auto text = config_.Lookup(guard, name);
    if (text) settings.in_effect.push_back(std::string(name) + "=" + *text);
    return text;
  };
  if (auto path = lookup(kSyslogSocketForTest)) settings.syslog_socket = *path;
  auto millis = [&](const char* name, std::chrono::milliseconds& field) {
    auto text = lookup(name);
    if (!text) return;
    long ms = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec == std::errc() && end == text->data() + text->size() && ms >= 0) {
      field = std::chrono::milliseconds(ms);
    }
  };
  millis(kCycleIntervalMsForTest, settings.cycle_interval);
  millis(kUsbIntervalMsForTest, settings.usb_interval);
  millis(kBrokerRetryMsForTest, settings.broker_retry);
  std::chrono::milliseconds port(settings.status_port);
  millis(kStatusPortForTest, port);
  settings.status_port = static_cast<int>(port.count());
  if (auto host = lookup(kStatusHostForTest)) settings.status_host = *host;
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
  RemoveStaleConfigTemporaries(work_dir_);
  struct stat info {};
  std::filesystem::path path = work_dir_ / kConfigFileName;
  if (::stat(path.c_str(), &info) == 0 || errno != ENOENT) return;
  if (auto created = CreateConfig(work_dir_); !created) {
    log::Printf("Failed to create config file: %s\n", created.error().text().c_str());
    ExitProcess(1);
  }
}

void Service::loadEnvConfig(const StateGuard& guard) {
  if (auto loaded = config_.Load(guard); !loaded) ConfigLoadFailed(loaded.error());
}

void Service::ConfigLoadFailed(const Error& error) {
  log::Print(error.text());
  ExitProcess(1);
}

Config Service::ConfigCopy() {
  StateGuard guard(state_lock_);
  return config_.config(guard);
}

api::Client Service::ApiClientCopy() {
  StateGuard guard(state_lock_);
  return *config_.client(guard);
}

std::shared_ptr<rabbitmq::Connection> Service::ConnectionCopy() {
  StateGuard guard(state_lock_);
  return messageQueueConnection_;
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

// --- the supervision cycle: provisioning ---

void Service::checkState() {
  registerPendingPeripherals();  // stage 1
  if (!isOnline()) ExitProcess(42);
  if (ConfigCopy().Identifier.empty()) {
    if (auto code = createPosnodeInCore(); !code) {
      log::Print(code.error().text());
      return;
    }
  }
  if (ConfigCopy().ConnectionString.empty()) {
    if (auto connected = awaitConnection(); !connected) {
      const std::string& text = connected.error().text();
      if (text == apispec_v2::kSlowDown || text == apispec_v2::kAuthorizationPending) {
        log::Print(text);
      }
      return;
    }
  }
  if (ConfigCopy().Token.empty()) {
    if (auto fetched = fetchToken(); !fetched) {
      log::Print(fetched.error().text());
      return;
    }
  }
  if (!ConnectionCopy()) {
    if (auto connected = connectToMessageQueue(); !connected) {
      log::Print(connected.error().text());
      return;
    }
  }
  if (!isPosnodeConnectedToMessageQueue()) connectPosnodeToMessageQueue();
  if (isPosnodeConnectedToMessageQueue()) checkPeripherals();
}

bool Service::isOnline() {
  if (!ApiHealthCheck(ApiClientCopy())) {
    log::Print("unable to connect to Tarn Core");
    return false;
  }
  return true;
}

Result<std::string> Service::createPosnodeInCore() {
  auto answer = CreatePosnodeInCore(ApiClientCopy());
  if (!answer) return std::unexpected(answer.error());
  if (!answer->has_value() || (*answer)->ActivationCode.empty()) {
    return Fail("unable to fetch new auth token");
  }
  const apispec_v2::PosnodeAutoRegisterResponse& box = **answer;
  StateGuard guard(state_lock_);
  // A failed write keeps the values in memory and still counts as success.
  (void)config_.Update(
      guard,
      [&](Config& config) {
        config.Identifier = box.DeviceIdentifier;
        config.ActivationCode = box.ActivationCode;
        config.PosnodeId = box.PosnodeUid;
      },
      ConfigStore::OnFailedWrite::kKeep);
  return box.ActivationCode;
}

Result<void> Service::awaitConnection() {
  std::optional<peripheral::Peripheral> printer;
  std::string code;
  {
    StateGuard guard(state_lock_);
    const auto& lineprint = dispatch_.lineprint(guard);
    if (lineprint && lineprint->Device && !activationCodePrinted_) {
      printer = *lineprint;
      code = config_.config(guard).ActivationCode;
    }
  }
  if (printer) {
    printer->PrintTemplateActivationCode(code, printQueue_);  // may wait while the queue is full
    activationCodePrinted_ = true;
  }
  auto connection_string = GetConnectionString(ApiClientCopy(), ConfigCopy());
  if (!connection_string) return std::unexpected(connection_string.error());
  StateGuard guard(state_lock_);
  return config_.Update(
      guard, [&](Config& config) { config.ConnectionString = *connection_string; },
      ConfigStore::OnFailedWrite::kKeep);
}

Result<void> Service::fetchToken() {
  auto token = GetApiToken(ApiClientCopy(), ConfigCopy());
  if (!token) {
    log::Print(token.error().text());
    return std::unexpected(token.error());
  }
  StateGuard guard(state_lock_);
  // The reload after the write makes a client that carries the token.
  return config_.Update(
      guard, [&](Config& config) { config.Token = *token; }, ConfigStore::OnFailedWrite::kKeep);
}

// --- the supervision cycle: broker and peripherals ---

Result<void> Service::RecordPeripheral(const peripheral::Peripheral& p) {
  StateGuard guard(state_lock_);
  // Checked again under the lock: two overlapping attachments must not
  // write the entry twice.
  if (p.IsRegistered(config_.config(guard))) return {};
  return config_.Update(
      guard, [&](Config& config) { p.AddPeripheralToConfig(config); },
      ConfigStore::OnFailedWrite::kDiscard);
}

void Service::registerPendingPeripherals() {
  for (const auto& p : registry_.List()) {
    Config config = ConfigCopy();
    if (p->IsRegistered(config) || config.Token.empty()) continue;
    if (p->RegisterDevice(config)) (void)RecordPeripheral(*p);
  }
}

Result<void> Service::connectToMessageQueue() {
  rabbitmq::DialOptions options;
  options.retry_interval = settings_.broker_retry;
  options.queue_list = queue_list_;
  auto connection = rabbitmq::Connection::Dial(ConfigCopy().ConnectionString, options);
  if (!connection) {
    log::Error("failed to connect to message queue", connection.error().text());
    return std::unexpected(connection.error());
  }
  StateGuard guard(state_lock_);
  messageQueueConnection_ = *connection;
  return {};
}

bool Service::isPosnodeConnectedToMessageQueue() {
  return IsConnectedToMessageQueue(ConnectionCopy(), MessageQueueName(ConfigCopy()));
}

void Service::connectPosnodeToMessageQueue() {
  StartServing(ConnectionCopy(), MessageQueueName(ConfigCopy()), Action);
}

void Service::checkPeripherals() {
  auto connection = ConnectionCopy();
  for (const auto& p : registry_.List()) {
    if (p->IsConnected(registry_) && !p->IsConnectedToMessageQueue(connection)) {
      connectPeripheralToMessageQueue(p);
    }
  }
}

void Service::connectPeripheralToMessageQueue(std::shared_ptr<const peripheral::Peripheral> p) {
  if (!isOnline()) return;
  Config config = ConfigCopy();
  auto connection = ConnectionCopy();
  if (config.Identifier.empty() || config.ConnectionString.empty() || !connection) return;
  if (!p->IsRegistered(config)) {
    if (auto registered = p->RegisterDevice(config); !registered) {
      log::Print(registered.error().text());
      return;
    }
    if (auto recorded = RecordPeripheral(*p); !recorded) {
      log::Print(recorded.error().text());
      return;
    }
  }
  StartServing(connection, p->MessageQueueName(), peripheral::BindAction(p, registry_));
  if (auto saved = p->Save(ApiClientCopy().generated()); !saved) {
    log::Print(saved.error().text());
    log::Printf("[api][add] failed to update peripheral %s\n", p->GetVidPid().c_str());
  }
}

void Service::StartServing(std::shared_ptr<rabbitmq::Connection> connection, std::string queue,
                           rabbitmq::Handler handler) {
  if (!connection) return;
  serving_.Start([connection, queue = std::move(queue), handler = std::move(handler)](
                     std::stop_token stop) { connection->Serve(queue, handler, stop); });
}

// --- start-up ---

void Service::Run(const std::vector<std::string>& args) {
  // SIGINT is blocked before anything else, so that every thread inherits
  // the mask and an interrupt that arrives during start-up waits for the
  // cleanup task instead of killing the process half-started.
  const sigset_t interrupt = BlockInterrupt();
  // Step 1, the process-wide structures (registry, print queue), lives in
  // the members.
  ParsedCommandLine command_line = ParseCommandLine(args);
  if (command_line.exit_status) {
    std::fputs(command_line.diagnostics.c_str(), stderr);
    std::fflush(stderr);
    ExitProcess(*command_line.exit_status);
  }
  settings_ = ReadTestSettings();
  DirectLog(command_line.flags.verbose, settings_.syslog_socket);
  EnsureConfigFile();
  {
    StateGuard guard(state_lock_);
    loadEnvConfig(guard);
  }
  log::Printf("Running posnode version %s %s\n", std::string(version).c_str(),
              GetSysInfo().c_str());
  for (const std::string& setting : settings_.in_effect) {
    log::Printf("test setting in effect: %s", setting.c_str());
  }
  StartCleanup(interrupt);
  monitor_events_ = std::jthread(
      [this](std::stop_token stop) { dispatch_.monitorEvents(stop, settings_.usb_interval); });
  monitor_print_queue_ =
      std::jthread([this](std::stop_token stop) { dispatch_.monitorPrintQueue(stop); });
  status_page_ = std::jthread([this] {
    auto served = stats::ServeStats(settings_.status_host, settings_.status_port, stats::Sources{},
                                    status_view_.Inputs());
    // The page lives as long as the service: it ends only on an error.
    log::Print(served ? std::string("status page server stopped") : served.error().text());
    ExitProcess(1);
  });
  for (;;) {
    checkState();
    clock_.SleepFor(settings_.cycle_interval);
  }
}

int Main(int argc, char** argv) {
  // A print job's body is allocated once and freed after the job. A fixed
  // threshold keeps such large blocks in their own mappings, handed back to
  // the system on free; glibc's sliding threshold would otherwise move them
  // into the heap after the first one, where the memory stays held.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::vector<std::string> args(argv, argv + argc);
  Service service(RealClock());
  service.Run(args);
}

}  // namespace posnode::core
