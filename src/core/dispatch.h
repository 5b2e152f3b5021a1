// The peripheral dispatchers: the USB presence monitor's events, and the
// print queue of the service's own printouts on the adopted receipt
// printer. Each runs on a thread of its own for the life of the service.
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
  };

  // All outlive the dispatcher.
  PeripheralDispatch(StateLock& state_lock, peripheral::Peripherals& registry,
                     peripheral::PrintQueue& print_queue, std::filesystem::path work_dir,
                     Hooks hooks)
      : state_lock_(state_lock),
        registry_(registry),
        print_queue_(print_queue),
        work_dir_(std::move(work_dir)),
        hooks_(std::move(hooks)) {}

  // Reads the catalogue, starts the presence monitor (polling the bus every
  // `usb_interval`) and handles its events until `stop`. Fails, having
  // logged why, when the catalogue cannot be read or the monitor reports an
  // error (the service then ends with 1).
  Result<void> monitorEvents(std::stop_token stop, std::chrono::milliseconds usb_interval);
  // Prints each queued job on the adopted receipt printer until `stop`.
  void monitorPrintQueue(std::stop_token stop);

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
};

}  // namespace posnode::core
