#include "core/service.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "base/version.h"
#include "core/command_line.h"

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
constexpr char kStopLimitMsForTest[] = "POSNODE_STOP_LIMIT_MS_FOR_TEST";
constexpr char kPrinterStatusIntervalMsForTest[] = "POSNODE_PRINTER_STATUS_INTERVAL_MS_FOR_TEST";
constexpr char kQueueTypeVar[] = "POSNODE_QUEUE_TYPE";
constexpr char kGoodbye[] = "Close uevent monitoring...";
// How long the stop waits for the broker to confirm "box.stopping".
constexpr std::chrono::milliseconds kStoppingEventPatience{200};

// The version without its final line feed.
std::string VersionText() {
  std::string text(version);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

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
  millis(kPrinterStatusIntervalMsForTest, settings.printer_status_interval);
  millis(kBrokerRetryMsForTest, settings.broker_retry);
  settings.stop_limit = kStopLimit;
  millis(kStopLimitMsForTest, settings.stop_limit);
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

bool Service::EnsureConfigFile() {
  RemoveStaleConfigTemporaries(work_dir_);
  struct stat info {};
  std::filesystem::path path = work_dir_ / kConfigFileName;
  if (::stat(path.c_str(), &info) == 0 || errno != ENOENT) return true;
  if (auto created = CreateConfig(work_dir_); !created) {
    log::Printf("Failed to create config file: %s\n", created.error().text().c_str());
    return false;
  }
  return true;
}

bool Service::loadEnvConfig(const StateGuard& guard) {
  auto loaded = config_.Load(guard);
  if (!loaded) ConfigLoadFailed(loaded.error());
  return loaded.has_value();
}

bool Service::readQueueType(const StateGuard& guard) {
  auto name = config_.Lookup(guard, kQueueTypeVar);
  if (!name || name->empty()) return true;
  auto type = rabbitmq::QueueTypeFromName(*name);
  if (!type) {
    ConfigLoadFailed(Error(std::string(kQueueTypeVar) + ": \"" + *name +
                           "\" is not a queue type; use classic or quorum"));
    return false;
  }
  queue_type_ = *type;
  return true;
}

void Service::MakeEvents(const StateGuard& guard) {
  events::Options options;
  if (auto exchange = config_.Lookup(guard, events::kExchangeVar)) options.exchange = *exchange;
  events_ = std::make_unique<events::Events>(
      options, [this] { return supervisor_.ConfigCopy().PosnodeId; },
      [this] { return supervisor_.BrokerConnection(); });
  auto peripheral_fields = [](const peripheral::Peripheral& p) {
    auto fields = nlohmann::json{{"peripheralUid", p.Uid()}, {"vendorId", p.VendorId},
                                 {"productId", p.ProductId}, {"type", p.Type},
                                 {"name", p.Name},           {"supported", p.Supported}};
    if (!p.Identity.empty()) fields["identity"] = p.Identity;  // one of identical devices
    return fields;
  };
  registry_.SetObserver(peripheral::Peripherals::Observer{
      .added = [this, peripheral_fields](
                   const auto& p) { events_->Raise("peripheral.added", peripheral_fields(p)); },
      .removed = [this, peripheral_fields](
                     const auto& p) { events_->Raise("peripheral.removed", peripheral_fields(p)); },
      .printer_status =
          [this](const peripheral::Peripheral& p, peripheral::PrinterState now,
                 std::optional<peripheral::PrinterState> before) {
            events_->Raise(
                "printer.status",
                {{"peripheralUid", p.Uid()},
                 {"name", p.Name},
                 {"status", peripheral::PrinterStateName(now)},
                 {"statusText", peripheral::PrinterStateWords(now)},
                 {"before", before ? nlohmann::json(peripheral::PrinterStateName(*before))
                                   : nlohmann::json(nullptr)}});
          },
      .job_unconfirmed =
          [this](const peripheral::Peripheral& p, const std::string& id, const std::string& why) {
            events_->Raise("job.unconfirmed", {{"peripheralUid", p.Uid()},
                                               {"queue", p.MessageQueueName()},
                                               {"messageId", id},
                                               {"reason", why}});
          }});
  queue_list_->SetObserver([this](const std::string& queue, const std::optional<std::string>& why) {
    if (why) {
      events_->Raise("queue.refused", {{"queue", queue}, {"refusal", *why}});
    } else {
      events_->Raise("queue.served", {{"queue", queue}});
    }
  });
}

void Service::ConfigLoadFailed(const Error& error) {
  log::Print(error.text());
  ending_.Request(1);
}

sigset_t Service::BlockInterrupt() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  return interrupt;
}

void Service::StartCleanup(sigset_t interrupt) {
  cleanup_ = std::jthread([this, interrupt](std::stop_token stop) {
    // A stop request wakes the wait with an interrupt aimed at this thread
    // alone; it stays pending for the wait if it comes before it.
    std::stop_callback wake(stop, [self = pthread_self()] { pthread_kill(self, SIGINT); });
    for (;;) {
      int signal = 0;
      while (sigwait(&interrupt, &signal) != 0) {
      }
      if (stop.stop_requested()) return;
      // A second interrupt: whoever sends it will not wait for the stop.
      if (ending_.token().stop_requested()) EndAtOnce("interrupted again: ending at once");
      ending_.Request(0, kGoodbye);
    }
  });
}

void Service::StartStopLimit() {
  stop_limit_ = std::jthread([this](std::stop_token stopped) {
    std::mutex mu;
    std::condition_variable_any woken;
    std::stop_token ending = ending_.token();
    std::stop_callback on_end(ending, [&] {
      std::lock_guard<std::mutex> lock(mu);
      woken.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    if (!woken.wait(lock, stopped, [&] { return ending.stop_requested(); })) return;
    woken.wait_for(lock, stopped, settings_.stop_limit, [] { return false; });
    if (stopped.stop_requested()) return;  // every task stopped in time
    EndAtOnce("stopping took longer than " + std::to_string(settings_.stop_limit.count()) +
              " ms: ending without waiting for the rest");
  });
}

void Service::EndAtOnce(const std::string& why) {
  // The limit and a second interrupt may both come: one of them ends it.
  static std::atomic<bool> ending_now{false};
  if (ending_now.exchange(true)) {
    for (;;) ::pause();
  }
  std::optional<Ending::End> end = ending_.WaitFor(std::chrono::milliseconds(0));
  const int status = end ? end->status : 0;
  // The last words are the last lines, whatever the other threads still
  // log; a log write that is stuck does not hold the end up for long.
  constexpr std::chrono::milliseconds kLastWordsPatience{100};
  if (end && !end->last_words.empty()) {
    log::EndProcess({why, end->last_words}, status, kLastWordsPatience);
  }
  log::EndProcess({why}, status, kLastWordsPatience);
}

// --- start-up ---

int Service::Run(const std::vector<std::string>& args) {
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
    return *command_line.exit_status;
  }
  settings_ = ReadTestSettings();
  DirectLog(command_line.flags.verbose, settings_.syslog_socket);
  if (!EnsureConfigFile()) return 1;
  {
    StateGuard guard(state_lock_);
    if (!loadEnvConfig(guard) || !readQueueType(guard)) return 1;
    MakeEvents(guard);
  }
  log::Printf("Running posnode version %s %s\n", std::string(version).c_str(),
              GetSysInfo().c_str());
  for (const std::string& setting : settings_.in_effect) {
    log::Printf("test setting in effect: %s", setting.c_str());
  }
  journal_ = std::make_unique<peripheral::JobJournal>(work_dir_ / peripheral::kJobJournalFileName);
  events_->Raise("box.started", {{"version", VersionText()}});
  if (!journal_->Available()) events_->Raise("journal.unavailable");
  journal_->SetObserver([this](bool available) {
    events_->Raise(available ? "journal.available" : "journal.unavailable");
  });
  events_->Start();
  StartStopLimit();
  StartCleanup(interrupt);
  monitor_events_ = std::jthread([this](std::stop_token stop) {
    if (!dispatch_.monitorEvents(stop, settings_.usb_interval)) ending_.Request(1);
  });
  monitor_print_queue_ =
      std::jthread([this](std::stop_token stop) { dispatch_.monitorPrintQueue(stop); });
  monitor_printer_status_ = std::jthread([this](std::stop_token stop) {
    dispatch_.monitorPrinterStatus(stop, settings_.printer_status_interval);
  });
  status_page_ = std::jthread([this](std::stop_token stop) {
    auto served = stats::ServeStats(settings_.status_host, settings_.status_port, stats::Sources{},
                                    status_view_.Inputs(), stop);
    if (stop.stop_requested()) return;
    // The page lives as long as the service: before that it ends only on an error.
    log::Print(served ? std::string("status page server stopped") : served.error().text());
    ending_.Request(1);
  });
  for (;;) {
    if (supervisor_.checkState() == RunEnd::kBackendDown) ending_.Request(42, kBackendUnreachable);
    if (auto end = ending_.WaitFor(settings_.cycle_interval)) {
      StopTasks();
      if (!end->last_words.empty()) log::Print(end->last_words);
      return end->status;
    }
  }
}

void Service::StopTasks() {
  // The dispatcher and the page first; the print queue's consumer after
  // the dispatcher that queues notices, so a full queue never holds it up.
  for (std::jthread* task :
       {&status_page_, &monitor_events_, &monitor_print_queue_, &monitor_printer_status_}) {
    task->request_stop();
    if (task->joinable()) task->join();
  }
  // Best effort: the back office hears of the stop if the broker confirms
  // it at once; the publisher's channel closes before the connection.
  events_->Raise("box.stopping");
  (void)events_->Flush(kStoppingEventPatience);
  events_->Stop();
  // The USB context goes only once nothing uses a device: the queues'
  // serving threads may be in a transfer until they stop.
  supervisor_.StopServing();
  dispatch_.CloseMonitor();
  // Last, so that an interrupt during the stop still ends it at once.
  for (std::jthread* task : {&cleanup_, &stop_limit_}) {
    task->request_stop();
    if (task->joinable()) task->join();
  }
}

int Main(int argc, char** argv) {
  // A print job's body is allocated once and freed after the job. A fixed
  // threshold keeps such large blocks in their own mappings, handed back to
  // the system on free; glibc's sliding threshold would otherwise move them
  // into the heap after the first one, where the memory stays held.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::vector<std::string> args(argv, argv + argc);
  Service service;
  return service.Run(args);
}

}  // namespace posnode::core
