// The peripheral dispatchers: the USB presence monitor's events, the print
// queue of the service's own printouts on the adopted receipt printer, and
// the idle poll of the receipt printers' status. Each runs on a thread of
// its own for the life of the service.
//
// Thread-safety: the adopted receipt printer (lineprint) is guarded by the
// service-state lock, which is never held across a USB transfer, a backend
// call or a queue hand-off. The registry and the print queue are safe by
// themselves.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "api/api.h"
#include "base/result.h"
#include "peripheral/peripheral.h"
#include "posnode/state_lock.h"

namespace posnode::tarnudev {
class PeripheralMonitor;
}  // namespace posnode::tarnudev

namespace posnode::core {

class PeripheralDispatch {
 public:
  // What the dispatchers need of the rest of the service.
  struct Hooks {
    // Registers a newly present driven peripheral and serves its queue.
    std::function<void(std::shared_ptr<const peripheral::Peripheral>)> connect;
    // Whether the box's own queue has its consumer: a removal is reported
    // to the backend only then.
    std::function<bool()> device_queue_served;
    std::function<api::Client()> client;
    std::function<std::string()> posnode_id;
    // The configuration's list of registered peripherals.
    std::function<std::vector<std::string>()> recorded_peripherals;
  };

  // All outlive the dispatcher.
  PeripheralDispatch(StateLock& state_lock, peripheral::Peripherals& registry,
                     peripheral::PrintQueue& print_queue, std::filesystem::path work_dir,
                     Hooks hooks);

  PeripheralDispatch(const PeripheralDispatch&) = delete;
  PeripheralDispatch& operator=(const PeripheralDispatch&) = delete;
  ~PeripheralDispatch();

  // Reads the catalogue, starts the presence monitor (polling the bus every
  // `usb_interval`) and handles its events until `stop`. Fails, having
  // logged why, when the catalogue cannot be read or the monitor reports an
  // error (the service then ends with 1). The monitor outlives the call:
  // it owns the USB context that every device handle lives in, so it goes
  // only with CloseMonitor().
  Result<void> monitorEvents(std::stop_token stop, std::chrono::milliseconds usb_interval);
  // Stops the presence monitor and frees its USB context. Call it once
  // monitorEvents has returned (and its thread is joined) and nothing uses
  // a device any more: the queues' serving threads and the print queue's
  // consumer have stopped.
  void CloseMonitor();
  // Prints each queued job on the adopted receipt printer until `stop`.
  void monitorPrintQueue(std::stop_token stop);
  // Reads the status of every present receipt printer each `interval`
  // until `stop`; a printer that a job holds is left for the next round
  // (the job reads it when it ends).
  void monitorPrinterStatus(std::stop_token stop, std::chrono::milliseconds interval);

  // The receipt printer last seen arriving or leaving, if any.
  const std::optional<peripheral::Peripheral>& lineprint(const StateGuard&) const {
    return lineprint_;
  }

 private:
  void HandlePeripheralEvent(std::shared_ptr<const peripheral::Peripheral> p);

  StateLock& state_lock_;
  peripheral::Peripherals& registry_;
  peripheral::PrintQueue& print_queue_;
  const std::filesystem::path work_dir_;
  const Hooks hooks_;
  std::optional<peripheral::Peripheral> lineprint_;  // guarded by state_lock_
  // Set by monitorEvents on its thread, released by CloseMonitor after
  // that thread has been joined.
  std::unique_ptr<tarnudev::PeripheralMonitor> monitor_;
};

}  // namespace posnode::core
