/*
 * Wraps one libusb device for the peripheral code. Open copies every configuration descriptor into
 * plain structs and then opens a handle. Begin or TryBegin takes device_mu_ and returns an
 * Operation, which sets busy_ under state_mu_. When the Operation is destroyed it clears busy_,
 * closes the handle if a close was requested meanwhile, and wakes CloseWhenIdle. Closing first
 * hands any interfaces recorded in detached_interfaces_ back to their kernel drivers.
 */
#include "peripheral/usb_device.h"

#include <libusb.h>

#include <cstdio>
#include <utility>

#include "base/log.h"

namespace posnode::peripheral {

// Joins libusb's description of the code with its symbolic name.
std::string UsbErrorText(int code) {
  return std::string(libusb_strerror(code)) + " (" + libusb_error_name(code) + ")";
}

std::string EndpointInfo::Describe() const {
  // Masking with 3 keeps the index inside the four-entry table whatever transfer_type holds;
  // snprintf truncates text longer than 96 bytes.
  static constexpr const char* kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
  char text[96];
  std::snprintf(text, sizeof text, "ep #%d %s (address 0x%02x) %s [%d bytes]", number,
                in ? "IN" : "OUT", address, kTypes[transfer_type & 3], max_packet_size);
  return text;
}

UsbPlace PlaceOf(libusb_device* device) {
  UsbPlace place{libusb_get_bus_number(device), libusb_get_device_address(device), {}};
  uint8_t ports[8];
  // For bus 1 with ports {1, 2} the path is "1-1.2". A negative depth from libusb skips the loop
  // and leaves just the bus number.
  int depth = libusb_get_port_numbers(device, ports, sizeof ports);
  place.port_path = std::to_string(place.bus);
  for (int i = 0; i < depth; ++i) {
    place.port_path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  }
  return place;
}

// Uses a short-lived handle of its own. It yields "" when the descriptor cannot be read, the
// string index is 0, the open fails or the read returns no bytes.
std::string ReadSerialNumber(libusb_device* device) {
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(device, &descriptor) != 0 || descriptor.iSerialNumber == 0) {
    return "";
  }
  libusb_device_handle* handle = nullptr;
  if (libusb_open(device, &handle) != 0) return "";
  unsigned char text[128];
  int n = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
  libusb_close(handle);
  return n > 0 ? std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n)) : "";
}

// Descriptors are copied before the handle is opened, and a failure reading any configuration
// fails the whole Open. Each alt setting carries its interface number, so the last one read sets
// interface.number. An address of 0x81 gives endpoint number 1, direction IN.
Result<std::shared_ptr<UsbDevice>> UsbDevice::Open(libusb_device* device, TransferLimits limits) {
  libusb_device_descriptor descriptor{};
  if (int rc = libusb_get_device_descriptor(device, &descriptor); rc != 0) {
    return Fail("read the device descriptor: " + UsbErrorText(rc));
  }
  std::vector<ConfigInfo> configs;
  for (uint8_t c = 0; c < descriptor.bNumConfigurations; ++c) {
    libusb_config_descriptor* config = nullptr;
    if (int rc = libusb_get_config_descriptor(device, c, &config); rc != 0) {
      return Fail("read configuration " + std::to_string(c) + ": " + UsbErrorText(rc));
    }
    ConfigInfo info{config->bConfigurationValue, {}};
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      InterfaceInfo interface;
      for (int a = 0; a < config->interface[i].num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = config->interface[i].altsetting[a];
        interface.number = alt.bInterfaceNumber;
        AltSettingInfo setting{alt.bAlternateSetting, {}};
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& ep = alt.endpoint[e];
          setting.endpoints.push_back(
              EndpointInfo{ep.bEndpointAddress, static_cast<uint8_t>(ep.bEndpointAddress & 0x0f),
                           (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0,
                           static_cast<uint8_t>(ep.bmAttributes & 3), ep.wMaxPacketSize});
        }
        interface.alt_settings.push_back(std::move(setting));
      }
      info.interfaces.push_back(std::move(interface));
    }
    libusb_free_config_descriptor(config);
    configs.push_back(std::move(info));
  }
  libusb_device_handle* handle = nullptr;
  if (int rc = libusb_open(device, &handle); rc != 0) {
    // NO_DEVICE maps to kGone, so a caller can tell a device unplugged since listing from other
    // failures.
    return Fail(rc == LIBUSB_ERROR_NO_DEVICE ? ErrorKind::kGone : ErrorKind::kFailure,
                "open: " + UsbErrorText(rc));
  }
  // The constructor is private, so make_shared cannot be used; a shared_ptr is still required
  // because BeginLocked calls shared_from_this.
  return std::shared_ptr<UsbDevice>(
      new UsbDevice(handle, std::move(configs), PlaceOf(device), limits));
}

UsbDevice::~UsbDevice() {
  std::lock_guard<std::mutex> lock(state_mu_);
  CloseHandleLocked();
}

// Caller holds state_mu_. Bits 0–31 match the NoteDetached range, and a device that has left the
// bus is not logged as a failure.
void UsbDevice::CloseHandleLocked() {
  if (handle_ != nullptr) {
    for (int number = 0; number < 32; ++number) {
      if ((detached_interfaces_ & (1u << number)) == 0) continue;
      int rc = libusb_attach_kernel_driver(handle_, number);
      // Gone: the device left the bus, and its driver with it.
      if (rc != 0 && rc != LIBUSB_ERROR_NO_DEVICE && rc != LIBUSB_ERROR_NOT_FOUND) {
        log::Printf("Failed to hand interface %d back to its kernel driver: %s\n", number,
                    UsbErrorText(rc).c_str());
      }
    }
    detached_interfaces_ = 0;
    libusb_close(handle_);
    handle_ = nullptr;
  }
}

// Never blocks: while an operation is running, the Operation destructor does the close.
void UsbDevice::Close() {
  std::lock_guard<std::mutex> lock(state_mu_);
  close_requested_ = true;
  if (!busy_) CloseHandleLocked();
}

void UsbDevice::CloseWhenIdle() {
  std::unique_lock<std::mutex> lock(state_mu_);
  close_requested_ = true;
  // close_requested_ is set before waiting, so any Begin that arrives meanwhile fails instead of
  // extending the wait.
  idle_.wait(lock, [this] { return !busy_; });
  CloseHandleLocked();
}

// Reports that a close was requested; the handle itself may still be open under a running
// operation.
bool UsbDevice::IsClosed() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return close_requested_;
}

Result<std::unique_ptr<UsbDevice::Operation>> UsbDevice::Begin() {
  return BeginLocked(std::unique_lock<std::mutex>(device_mu_));
}

Result<std::unique_ptr<UsbDevice::Operation>> UsbDevice::TryBegin() {
  std::unique_lock<std::mutex> lock(device_mu_, std::try_to_lock);
  // A null success means the device is busy, which is distinct from an error.
  if (!lock.owns_lock()) return nullptr;
  return BeginLocked(std::move(lock));
}

Result<std::unique_ptr<UsbDevice::Operation>> UsbDevice::BeginLocked(
    std::unique_lock<std::mutex> lock) {
  // The Operation is created before state_mu_ is locked. On the closed path, `state` is therefore
  // released before the discarded Operation's destructor locks state_mu_ again, clears busy_ and
  // frees device_mu_.
  std::unique_ptr<Operation> operation(new Operation(shared_from_this(), std::move(lock)));
  std::lock_guard<std::mutex> state(state_mu_);
  if (close_requested_ || handle_ == nullptr) return Fail("the device has been closed");
  busy_ = true;
  return operation;
}

std::optional<PrinterStatus> UsbDevice::printer_status() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return printer_status_;
}

std::optional<PrinterStatus> UsbDevice::SetPrinterStatus(PrinterStatus status) {
  std::lock_guard<std::mutex> lock(state_mu_);
  return std::exchange(printer_status_, std::move(status));
}

void UsbDevice::Operation::NoteDetached(int number) const {
  // detached_interfaces_ has 32 bits, so numbers outside 0–31 are ignored.
  if (number < 0 || number >= 32) return;
  std::lock_guard<std::mutex> lock(device_->state_mu_);
  device_->detached_interfaces_ |= 1u << number;
}

// lock_ is destroyed after this body runs, so the next Begin acquires device_mu_ only once the
// close and notify here are done.
UsbDevice::Operation::~Operation() {
  std::lock_guard<std::mutex> lock(device_->state_mu_);
  device_->busy_ = false;
  if (device_->close_requested_) device_->CloseHandleLocked();
  device_->idle_.notify_all();
}

}  // namespace posnode::peripheral
