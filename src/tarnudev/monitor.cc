/*
 * Polls the USB bus through libusb on the monitor's own thread and keeps the shared peripheral
 * registry in step with it. Run creates the context and a second thread that services libusb
 * events, then calls Cycle once per interval. Each Cycle hands every readable device to Accept,
 * which looks it up in the catalogue, tells identical devices apart through Several and Identify,
 * and has newPeripheral open it and build the record to insert and announce. The second half of
 * Cycle drops each record whose device no longer opens, checked with Present or PresentAt, and
 * announces a copy marked as removed; both queues are zero-capacity hand-offs, so a cycle waits
 * for each announcement to be taken.
 */
#include "tarnudev/monitor.h"

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"

namespace posnode::tarnudev {
namespace {

using peripheral::Peripheral;
using peripheral::UsbErrorText;

}  // namespace

// Static; called both when the probe open reports LIBUSB_ERROR_NO_DEVICE and when newPeripheral
// fails with kind kGone.
void PeripheralMonitor::LogLeftTheBus(uint16_t vendor, uint16_t product) {
  log::Printf("device %s left the bus while it was being opened",
              VidPidText(vendor, product).c_str());
}

// Ten bytes hold the nine characters of "vvvv:pppp" and the terminator, and a 16-bit value never
// needs more than four hex digits, so nothing is cut: 0x0fe6 and 0x0811 give "0fe6:0811", the key
// used for catalogue and registry.
std::string VidPidText(uint16_t vendor, uint16_t product) {
  char text[10];
  std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
  return text;
}

PeripheralMonitor::PeripheralMonitor(AllowedPeripherals catalogue,
                                     peripheral::Peripherals& registry,
                                     std::function<std::string()> posnode_id,
                                     MonitorOptions options)
    : catalogue_(std::move(catalogue)),
      registry_(registry),
      posnode_id_(std::move(posnode_id)),
      options_(options) {
  // Started in the body, after every member the task reads has been initialised.
  task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

PeripheralMonitor::~PeripheralMonitor() {
  // task_ is the last declared member, so after this body it is destroyed first and its jthread
  // joins the task before the queues and the doorbell are destroyed.
  task_.request_stop();
  // Wake a hand-off the task may be waiting in.
  events_.Close();
  errors_.Close();
}

void PeripheralMonitor::Run(std::stop_token stop) {
  log::Print("start peripheral monitoring");
  // On failure no cycle runs; that error is the only thing the task ever reports.
  if (int rc = libusb_init(&context_); rc != 0) {
    errors_.Send(Error("initialise libusb: " + UsbErrorText(rc)), stop);
    return;
  }
  {
    // Completes the drivers' transfers on the handles opened in this context.
    // It sleeps until libusb has something to do: a stop request interrupts
    // the wait, so the thread needs no short time-out of its own (on the box
    // every needless wake-up costs).
    std::jthread event_handling([this](std::stop_token event_stop) {
      // Interrupting the handler makes the blocked libusb call return, so the loop sees the stop
      // request without waiting out the 60-second time-out.
      std::stop_callback wake(event_stop, [this] { libusb_interrupt_event_handler(context_); });
      while (!event_stop.stop_requested()) {
        timeval timeout{60, 0};
        libusb_handle_events_timeout_completed(context_, &timeout, nullptr);
      }
    });
    // One cycle always runs before the first sleep; the loop goes on while SleepFor returns true.
    do {
      Cycle(stop);
    } while (SleepFor(stop, options_.interval));
    // The handles of this context go before it does; a transfer still
    // running on one (its user should have stopped first) is waited for.
    for (const auto& record : registry_.List()) {
      if (record->Device) record->Device->CloseWhenIdle();
    }
  }
  libusb_exit(context_);
}

void PeripheralMonitor::Cycle(std::stop_token stop) {
  // This cycle's copy of the configuration's list, read by Several and Accept.
  recorded_ = options_.recorded ? options_.recorded() : std::vector<std::string>{};
  std::vector<libusb_device_handle*> opened;
  std::optional<Error> error;
  libusb_device** list = nullptr;
  // A negative count is a libusb error code; nothing is accepted then, but the removal pass below
  // still runs.
  ssize_t count = libusb_get_device_list(context_, &list);
  if (count < 0) {
    error = Error("list the USB devices: " + UsbErrorText(static_cast<int>(count)));
  } else {
    struct Listed {
      libusb_device* device;
      libusb_device_descriptor descriptor;
    };
    std::vector<Listed> readable;
    std::map<std::string, std::vector<libusb_device*>> by_pair;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      // A device whose descriptor or any configuration cannot be read is left out of this cycle
      // and the loop goes on; `error` keeps only the latest such failure, sent once after the
      // pass.
      if (int rc = libusb_get_device_descriptor(list[i], &descriptor); rc != 0) {
        error = Error("read a device descriptor: " + UsbErrorText(rc));
        continue;
      }
      bool ok = true;
      for (uint8_t c = 0; c < descriptor.bNumConfigurations; ++c) {
        libusb_config_descriptor* config = nullptr;
        if (int rc = libusb_get_config_descriptor(list[i], c, &config); rc != 0) {
          error = Error("read the configuration of " +
                        VidPidText(descriptor.idVendor, descriptor.idProduct) + ": " +
                        UsbErrorText(rc));
          ok = false;
          break;
        }
        libusb_free_config_descriptor(config);
      }
      if (!ok) continue;
      readable.push_back({list[i], descriptor});
      // Groups readable devices per vidpid text, so each one can be handed all its identical
      // peers, itself included.
      by_pair[VidPidText(descriptor.idVendor, descriptor.idProduct)].push_back(list[i]);
    }
    for (const Listed& listed : readable) {
      const libusb_device_descriptor& descriptor = listed.descriptor;
      const auto& identical = by_pair[VidPidText(descriptor.idVendor, descriptor.idProduct)];
      // False means the device is not probed here: a device with a device-level class, one not
      // catalogued, or one found leaving.
      if (!Accept(listed.device, descriptor, identical, stop)) continue;
      libusb_device_handle* handle = nullptr;
      // A probe open apart from the record's own device; LIBUSB_ERROR_NO_DEVICE means the device
      // is leaving and is only logged.
      if (int rc = libusb_open(listed.device, &handle); rc == LIBUSB_ERROR_NO_DEVICE) {
        LogLeftTheBus(descriptor.idVendor, descriptor.idProduct);
      } else if (rc != 0) {
        error = Error("open " + VidPidText(descriptor.idVendor, descriptor.idProduct) + ": " +
                      UsbErrorText(rc));
      } else {
        opened.push_back(handle);
      }
    }
    // Unref 1 drops the list's references; each open handle keeps its device referenced, so the
    // probe handles stay usable.
    libusb_free_device_list(list, 1);
  }
  if (error) errors_.Send(*error, stop);

  const auto records = registry_.List();
  std::map<std::string, int> per_pair;
  for (const auto& record : records) ++per_pair[record->GetVidPid()];
  for (const auto& record : records) {
    // One of identical devices is that very device; a device alone is any
    // device with its identifiers.
    const bool told_apart = record->Device != nullptr &&
                            (!record->Suffix.empty() || per_pair[record->GetVidPid()] > 1);
    // A lone bare-key "0416:5011" record is kept by any 0416:5011 device that opens; once a
    // suffixed "0416:5011-SNB2" record exists, each record is checked at its own place. A record
    // without Device always goes through Present.
    if (told_apart ? PresentAt(record->Device->place())
                   : Present(record->VendorId, record->ProductId)) {
      continue;
    }
    // A null from Remove means nothing is under the key: nothing is closed or announced.
    std::shared_ptr<const Peripheral> removed = registry_.Remove(record->Key());
    if (!removed) continue;
    // The announced record is the removed one, marked as gone.
    auto gone = std::make_shared<Peripheral>(*removed);
    gone->Event = "remove";
    gone->Status = apispec_v2::kUnavailable;
    // Closes now, or when a running driver operation lets the device go.
    if (removed->Device) removed->Device->Close();
    events_.Send(std::move(gone), stop);
  }
  // The probe handles from the accept pass are released only after the removal pass.
  for (libusb_device_handle* handle : opened) libusb_close(handle);
}

// Key "0416:5011" gives the configuration prefix "04165011-"; a recorded entry such as
// "04165011-SNB2", or a registry record with a suffix, tells the pair apart even when one device
// is listed.
bool PeripheralMonitor::Several(const std::string& key, size_t listed) const {
  if (listed > 1) return true;
  const std::string entry = key.substr(0, 4) + key.substr(5, 4) + "-";
  for (const std::string& recorded : recorded_) {
    if (recorded.starts_with(entry)) return true;
  }
  for (const auto& record : registry_.List()) {
    if (record->GetVidPid() == key && !record->Suffix.empty()) return true;
  }
  return false;
}

std::pair<std::string, std::string> PeripheralMonitor::Identify(
    libusb_device* device, const std::vector<libusb_device*>& identical) {
  // Serial "SN-B2" gives suffix "SNB2" and is used only when no other identical device reports the
  // same serial; two devices both reporting "0001", or no serial, fall back to the port: path
  // "1-2" gives identity "port 1-2" and suffix "port1-2".
  const std::string serial = peripheral::ReadSerialNumber(device);
  const std::string suffix = SerialSuffix(serial);
  bool unique = !suffix.empty();
  for (libusb_device* other : identical) {
    if (!unique) break;
    if (other != device && peripheral::ReadSerialNumber(other) == serial) unique = false;
  }
  if (unique) return {"serial " + serial, suffix};
  const std::string port = peripheral::PlaceOf(device).port_path;
  return {"port " + port, "port" + port};
}

// True whenever Cycle is to probe-open the device, also when it is already recorded, skipped or
// failed to record; false only for a device-level class, an uncatalogued pair, or a device leaving
// during newPeripheral.
bool PeripheralMonitor::Accept(libusb_device* device, const libusb_device_descriptor& descriptor,
                               const std::vector<libusb_device*>& identical,
                               std::stop_token stop) {
  // Hubs and devices with a device-level class are not peripherals.
  if (descriptor.bDeviceClass != 0) return false;
  const std::string key = VidPidText(descriptor.idVendor, descriptor.idProduct);
  CatalogueMatch match = catalogue_.isVidPidValid(key);
  // Nothing is stored for a pair not in the catalogue, so it is logged again every cycle.
  if (!match.type) {
    log::Printf("vidpid %s not found in allowed_peripheral.yaml", key.c_str());
    return false;
  }
  std::string identity, suffix;
  // A device alone keeps an empty identity and suffix; a record under the bare key means it is
  // done.
  if (!Several(key, identical.size())) {
    if (registry_.Lookup(key)) return true;
  } else {
    // Told apart: each device its own record, found by where it is.
    const peripheral::UsbPlace place = peripheral::PlaceOf(device);
    for (const auto& record : registry_.List()) {
      if (record->GetVidPid() == key && record->Device &&
          record->Device->place().SameDevice(place)) {
        return true;
      }
    }
    // No record can be made yet, so no serial numbers are read.
    if (posnode_id_().empty()) return true;
    std::shared_ptr<const Peripheral> first = registry_.Lookup(key);
    if (first && first->Device) {
      bool listed = false;
      for (libusb_device* other : identical) {
        listed = listed || first->Device->place().SameDevice(peripheral::PlaceOf(other));
      }
      // The first's device has left: this cycle removes its record, and the
      // next one finds the names free (it may be this very device, moved).
      if (!listed) return true;
    }
    std::tie(identity, suffix) = Identify(device, identical);
    const std::string entry = key.substr(0, 4) + key.substr(5, 4) + "-" + suffix;
    const bool recorded = std::find(recorded_.begin(), recorded_.end(), entry) != recorded_.end();
    // Only with no bare-key record and no recorded entry for this suffix does the device take the
    // bare key, keeping its identity; a recorded suffix keeps its own key, as after a restart.
    if (!recorded && !first) suffix.clear();  // the first keeps the names of a device alone
    // The suffix is already another device's record: logged and not served, which repeats every
    // cycle.
    if (!suffix.empty() && registry_.Lookup(key + "-" + suffix)) {
      log::Printf("device %s at port %s: its identity (%s) is another's; it is not served",
                  key.c_str(), place.port_path.c_str(), identity.c_str());
      return true;
    }
  }
  const std::string posnode_id = posnode_id_();
  // Both paths reach this; the caller's record stays unmade until the identifier is set.
  if (posnode_id.empty()) return true;  // recorded once the box has its identifier
  auto record = newPeripheral("add", device, descriptor.idVendor, descriptor.idProduct,
                              posnode_id, match, std::move(identity), std::move(suffix));
  if (!record && record.error().kind() == ErrorKind::kGone) {
    // Being unplugged: the next cycle no longer lists it.
    LogLeftTheBus(descriptor.idVendor, descriptor.idProduct);
    return false;
  }
  if (!record) {
    errors_.Send(record.error(), stop);
    return true;
  }
  // Inserted before it is announced, so whoever takes the announcement finds it in the registry.
  registry_.Insert((*record)->Key(), *record);
  events_.Send(*record, stop);
  return true;
}

Result<std::shared_ptr<const Peripheral>> PeripheralMonitor::newPeripheral(
    const std::string& action, libusb_device* device, uint16_t vendor, uint16_t product,
    const std::string& posnode_id, const CatalogueMatch& match, std::string identity,
    std::string suffix) {
  // The record's own open, with the configured transfer limits; kGone is passed on as a distinct
  // kind so Accept logs it instead of reporting it.
  auto opened = peripheral::UsbDevice::Open(device, options_.limits);
  if (!opened && opened.error().kind() == ErrorKind::kGone) {
    return Fail(ErrorKind::kGone, "device " + VidPidText(vendor, product) + " has left the bus");
  }
  if (!opened) return Fail(VidPidText(vendor, product) + ": " + opened.error().text());
  // Four lower-case hex digits each, e.g. 0x0fe6 gives "0fe6".
  char vid[5], pid[5];
  std::snprintf(vid, sizeof vid, "%04x", vendor);
  std::snprintf(pid, sizeof pid, "%04x", product);
  auto record = std::make_shared<Peripheral>();
  record->Event = action;
  record->PosnodeUid = posnode_id;
  record->VendorId = vid;
  record->ProductId = pid;
  record->Identity = std::move(identity);
  record->Suffix = std::move(suffix);
  // Uid() is called only after the box identifier, the vendor and product texts, the identity and
  // the suffix are filled; the tests expect "B-0416-5011-SNB2".
  record->PeripheralUid = record->Uid();
  // Accept has already returned for a vidpid with no type, so the optional holds a value here.
  record->Type = *match.type;
  record->Status = apispec_v2::kAvailable;
  record->Name = match.name;
  record->Device = std::move(*opened);
  record->Supported = match.supported;
  return record;
}

// Matches on the record's vendor and product texts; the first matching device that opens counts,
// and a failed listing counts as absent.
bool PeripheralMonitor::Present(const std::string& vendor, const std::string& product) {
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_, &list);
  if (count < 0) return false;
  bool present = false;
  const std::string key = vendor + ":" + product;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    if (VidPidText(descriptor.idVendor, descriptor.idProduct) != key) continue;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(list[i], &handle) == 0) {
      libusb_close(handle);
      present = true;
      break;  // any of identical devices will do
    }
  }
  libusb_free_device_list(list, 1);
  return present;
}

bool PeripheralMonitor::PresentAt(const peripheral::UsbPlace& place) {
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_, &list);
  if (count < 0) return false;
  bool present = false;
  // Stops at the first device at the same place that opens.
  for (ssize_t i = 0; i < count && !present; ++i) {
    if (!place.SameDevice(peripheral::PlaceOf(list[i]))) continue;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(list[i], &handle) == 0) {
      libusb_close(handle);
      present = true;
    }
  }
  libusb_free_device_list(list, 1);
  return present;
}

// "SN-B2" gives "SNB2"; twenty letters and digits keep only the last 16; a serial of punctuation
// alone gives the empty text, which Identify does not count as unique.
std::string SerialSuffix(const std::string& serial) {
  std::string kept;
  for (char c : serial) {
    if (std::isalnum(static_cast<unsigned char>(c))) kept += c;
  }
  return kept.size() > 16 ? kept.substr(kept.size() - 16) : kept;
}

Result<std::unique_ptr<PeripheralMonitor>> PeripheralQueue(
    std::chrono::milliseconds timerIntervalMS, peripheral::Peripherals& registry,
    std::function<std::string()> posnode_id, const std::filesystem::path& dir,
    std::function<std::vector<std::string>()> recorded) {
  auto content = ReadWholeFile(dir / kCatalogueFileName, kCatalogueFileName);
  // The read failure keeps its text but is reported as kind kUnreadable; a decoding error is
  // passed on unchanged.
  if (!content) return Fail(ErrorKind::kUnreadable, content.error().text());
  auto catalogue = ParseAllowedPeripherals(*content);
  if (!catalogue) return std::unexpected(catalogue.error());
  return std::make_unique<PeripheralMonitor>(
      std::move(*catalogue), registry, std::move(posnode_id),
      MonitorOptions{.interval = timerIntervalMS, .recorded = std::move(recorded)});
}

}  // namespace posnode::tarnudev
