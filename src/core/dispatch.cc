/*
 * Runs the service's three peripheral loops, each on its own thread. monitorEvents starts the USB
 * presence monitor and passes each event to HandlePeripheralEvent. monitorPrintQueue prints queued
 * jobs on the adopted receipt printer. monitorPrinterStatus polls every registered printer's
 * status. lineprint_ is written by the event thread and read by the print-queue thread, and both
 * do so only under state_lock_. monitor_ stays alive after monitorEvents returns, until
 * CloseMonitor.
 */
#include "core/dispatch.h"

#include <cstdio>
#include <variant>

#include "base/clock.h"
#include "base/log.h"
#include "tarnudev/monitor.h"

namespace posnode::core {

Result<void> PeripheralDispatch::monitorEvents(std::stop_token stop,
                                               std::chrono::milliseconds usb_interval) {
  log::Print("Monitoring USB events...");
  auto started = tarnudev::PeripheralQueue(usb_interval, registry_, hooks_.posnode_id, work_dir_,
                                           hooks_.recorded_peripherals);
  if (!started) {
    // An unreadable catalogue goes to standard output and the log; a
    // malformed one to the log, twice.
    const std::string& text = started.error().text();
    if (started.error().kind() == ErrorKind::kUnreadable) {
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
    } else {
      log::Print(text);
    }
    log::Print(text);
    return std::unexpected(started.error());
  }
  monitor_ = std::move(*started);
  auto& monitor = monitor_;
  // The loop ends with success once ReceiveEither yields nothing. An Error alternative ends it
  // with failure; any other value is an event, held as alternative 0.
  while (auto next =
             ReceiveEither(monitor->events(), monitor->errors(), monitor->doorbell(), stop)) {
    if (auto* error = std::get_if<Error>(&*next)) {
      log::Print("perpheral channel error: " + error->text());
      return std::unexpected(*error);
    }
    HandlePeripheralEvent(std::get<0>(std::move(*next)));
  }
  return {};
}

PeripheralDispatch::PeripheralDispatch(StateLock& state_lock, peripheral::Peripherals& registry,
                                       peripheral::PrintQueue& print_queue,
                                       std::filesystem::path work_dir, Hooks hooks)
    : state_lock_(state_lock),
      registry_(registry),
      print_queue_(print_queue),
      work_dir_(std::move(work_dir)),
      hooks_(std::move(hooks)) {}

PeripheralDispatch::~PeripheralDispatch() = default;

void PeripheralDispatch::CloseMonitor() { monitor_.reset(); }

void PeripheralDispatch::HandlePeripheralEvent(std::shared_ptr<const peripheral::Peripheral> p) {
  p->PrintInfo();
  if (p->Type == apispec_v2::kReceiptPrinter) {
    // The lock covers only the copy, so connect, the unsupported notice and Save below run without
    // it.
    StateGuard guard(state_lock_);
    // This runs on "remove" too, so lineprint_ still holds a printer after it has been unplugged.
    lineprint_ = *p;
  }
  if (p->Event == "add") {
    if (p->Supported) {
      hooks_.connect(p);
    } else {
      p->PrintTemplateUnsupportedPeripheral(print_queue_);
    }
  } else if (p->Event == "remove" && p->Supported && hooks_.device_queue_served()) {
    // A failed save is logged, not returned, so one backend error does not stop the event loop.
    if (auto saved = p->Save(hooks_.client().generated()); !saved) {
      log::Print(saved.error().text());
      log::Printf("[api][remove] failed to update peripheral %s\n", p->Key().c_str());
    }
  }
}

void PeripheralDispatch::monitorPrintQueue(std::stop_token stop) {
  while (auto job = print_queue_.Receive(stop)) {
    // With no adopted printer, the job is still handed over, to a default-constructed Peripheral.
    peripheral::Peripheral printer;
    {
      // The printer is copied under the lock and used after it is released, so the lock is never
      // held across the USB transfer.
      StateGuard guard(state_lock_);
      if (lineprint_) printer = *lineprint_;
    }
    if (auto printed = printer.PrintMessageInQueue(registry_, *job); !printed) {
      log::Print(printed.error().text());
    }
  }
}

void PeripheralDispatch::monitorPrinterStatus(std::stop_token stop,
                                              std::chrono::milliseconds interval) {
  // Each round first waits `interval`. The stop check inside the round lets shutdown skip the rest
  // of the registry list, and read results are deliberately ignored.
  while (SleepFor(stop, interval)) {
    for (const auto& record : registry_.List()) {
      if (stop.stop_requested()) return;
      (void)record->ReadPrinterStatus(registry_);
    }
  }
}

}  // namespace posnode::core
