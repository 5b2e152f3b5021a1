// The USB presence monitor: keeps the peripheral registry in step with the
// bus by polling it through libusb at a fixed interval.
//
// Each cycle lists the bus, opens and records every newly seen catalogued
// device and announces it as added, and removes, closes and announces as
// removed every recorded peripheral that can no longer be opened. The
// monitor is the registry's only writer and owns the libusb context in
// which every recorded device handle lives.
//
// Thread-safety: the queues are safe for any thread; the monitor's own
// state is touched only by its task.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/queue.h"
#include "base/result.h"
#include "peripheral/peripheral.h"
#include "tarnudev/catalogue.h"

struct libusb_context;
struct libusb_device_descriptor;

namespace posnode::tarnudev {

// Announcements: a hand-off, each waits until the dispatcher takes it.
using PeripheralEvents = BlockingQueue<std::shared_ptr<const peripheral::Peripheral>>;
using PeripheralErrors = BlockingQueue<Error>;

struct MonitorOptions {
  std::chrono::milliseconds interval{5000};  // from the end of one cycle to the next
  peripheral::TransferLimits limits{};       // for the devices it opens
  // The configuration's list of registered peripherals (ConfigEntry()s),
  // read once a cycle: a further device of a vendor-product pair recorded
  // there gets its suffix back. None when not given.
  std::function<std::vector<std::string>()> recorded{};
};

class PeripheralMonitor {
 public:
  // Starts the monitor task with `catalogue`. `posnode_id` gives the box's
  // identifier (from a copy of the configuration); nothing is recorded
  // while it is empty.
  PeripheralMonitor(AllowedPeripherals catalogue, peripheral::Peripherals& registry,
                    std::function<std::string()> posnode_id, MonitorOptions options = {});
  ~PeripheralMonitor();  // stops the tasks; closes the libusb context
  PeripheralMonitor(const PeripheralMonitor&) = delete;
  PeripheralMonitor& operator=(const PeripheralMonitor&) = delete;

  PeripheralEvents& events() { return events_; }
  PeripheralErrors& errors() { return errors_; }
  // Rung by both queues, for a reader that waits on both (ReceiveEither).
  Doorbell& doorbell() { return *doorbell_; }

 private:
  void Run(std::stop_token stop);
  void Cycle(std::stop_token stop);
  // Whether the enumeration opens `device`; records and announces a new
  // catalogued one. `identical`: the listed devices with its vendor and
  // product, itself among them.
  bool Accept(libusb_device* device, const libusb_device_descriptor& descriptor,
              const std::vector<libusb_device*>& identical, std::stop_token stop);
  // Whether devices of the pair `key` are told apart by identity: several
  // are listed, or a further one is recorded or present.
  bool Several(const std::string& key, size_t listed) const;
  // Which of `identical` devices `device` is: its identity and suffix.
  std::pair<std::string, std::string> Identify(libusb_device* device,
                                               const std::vector<libusb_device*>& identical);
  Result<std::shared_ptr<const peripheral::Peripheral>> newPeripheral(
      const std::string& action, libusb_device* device, uint16_t vendor, uint16_t product,
      const std::string& posnode_id, const CatalogueMatch& match, std::string identity,
      std::string suffix);
  // A device listed a moment ago is gone when opened: it is being
  // unplugged, which is no fault.
  static void LogLeftTheBus(uint16_t vendor, uint16_t product);
  // Whether a device with these identifiers can be opened now (any one of
  // several identical devices).
  bool Present(const std::string& vendor, const std::string& product);
  // Whether the very device at `place` can be opened now.
  bool PresentAt(const peripheral::UsbPlace& place);

  std::vector<std::string> recorded_;  // options_.recorded(), read at the start of each cycle

  // Constant after construction.
  const AllowedPeripherals catalogue_;
  peripheral::Peripherals& registry_;
  const std::function<std::string()> posnode_id_;
  const MonitorOptions options_;

  const std::shared_ptr<Doorbell> doorbell_ = std::make_shared<Doorbell>();
  PeripheralEvents events_{0, doorbell_};
  PeripheralErrors errors_{0, doorbell_};
  libusb_context* context_ = nullptr;  // created by the monitor task
  std::jthread task_;
};

// Reads and decodes "<dir>/allowed_peripherals.yaml", then starts the
// monitor, whose events and errors the caller reads. A catalogue that cannot
// be read is an error of kind kUnreadable; a malformed one, the decoder's
// error. Nothing is started then.
Result<std::unique_ptr<PeripheralMonitor>> PeripheralQueue(
    std::chrono::milliseconds timerIntervalMS, peripheral::Peripherals& registry,
    std::function<std::string()> posnode_id, const std::filesystem::path& dir = ".",
    std::function<std::vector<std::string>()> recorded = {});

// The suffix that names a further device of a vendor-product pair apart,
// from its serial number: its letters and digits, at most the last 16;
// empty when none are left.
std::string SerialSuffix(const std::string& serial);

// "%04x:%04x" of the identifiers.
std::string VidPidText(uint16_t vendor, uint16_t product);

}  // namespace posnode::tarnudev
