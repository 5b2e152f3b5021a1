// An open USB device as the presence monitor opened it: the libusb handle,
// the configuration descriptors read at opening, and the device lock.
//
// Every operation on the device holds the device lock from after the
// registry lookup until it has released interface 0, so operations on one
// device never overlap. Close() never closes the handle under a running
// operation: the handle closes when the operation that holds it ends.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "peripheral/printer_status.h"

struct libusb_device;
struct libusb_device_handle;

namespace posnode::peripheral {

struct EndpointInfo {
  uint8_t address = 0;  // number and direction bit
  uint8_t number = 0;
  bool in = false;
  uint8_t transfer_type = 0;  // LIBUSB_TRANSFER_TYPE_*
  uint16_t max_packet_size = 0;
  // "ep #1 OUT (address 0x01) bulk [64 bytes]"
  std::string Describe() const;
};
struct AltSettingInfo {
  uint8_t number = 0;
  std::vector<EndpointInfo> endpoints;
};
struct InterfaceInfo {
  uint8_t number = 0;
  std::vector<AltSettingInfo> alt_settings;
};
struct ConfigInfo {
  uint8_t value = 0;
  std::vector<InterfaceInfo> interfaces;
};

// Bounds on transfers; a transfer past its bound fails with a clear error.
struct TransferLimits {
  std::chrono::milliseconds write_base{30000};
  std::chrono::milliseconds write_per_16k{1000};  // added per 16 KiB of a long job
  std::chrono::milliseconds read{5000};
  // Each of a printer status query's write and reads: printers answer a
  // real-time request within milliseconds, even mid-job.
  std::chrono::milliseconds status{200};
  std::chrono::milliseconds WriteFor(size_t bytes) const {
    return write_base + write_per_16k * static_cast<long>(bytes / 16384);
  }
};

// Where a device sits on the bus. The bus number and address tell one
// plugged-in device from every other while it stays plugged in (a device
// plugged in again gets a new address); the port path ("1-1.2": the bus,
// then the port at each hub, as sysfs names the device) stays with the
// socket it is plugged into.
struct UsbPlace {
  uint8_t bus = 0;
  uint8_t address = 0;
  std::string port_path;
  bool SameDevice(const UsbPlace& other) const {
    return bus == other.bus && address == other.address;
  }
};
UsbPlace PlaceOf(libusb_device* device);

// The device's serial number (its iSerialNumber string, as ASCII), read
// through a handle of its own; empty when it has none or it cannot be read.
std::string ReadSerialNumber(libusb_device* device);

class UsbDevice : public std::enable_shared_from_this<UsbDevice> {
 public:
  // Opens `device` and reads the configuration descriptors. An error of
  // kind kGone means the device left the bus after it was listed.
  static Result<std::shared_ptr<UsbDevice>> Open(libusb_device* device, TransferLimits limits = {});
  ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  // Closes the handle now, or when the operation that holds the device ends.
  // Interfaces taken from a kernel driver are handed back to it first.
  void Close();
  // Closes the handle, first waiting for the operation that holds the
  // device to end: for the owner of the USB context, before it frees it.
  void CloseWhenIdle();
  bool IsClosed() const;

  const std::vector<ConfigInfo>& configs() const { return configs_; }
  const UsbPlace& place() const { return place_; }
  const TransferLimits& limits() const { return limits_; }

  // Holds the device for one operation; see the file comment.
  class Operation {
   public:
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    libusb_device_handle* handle() const { return device_->handle_; }
    UsbDevice& device() const { return *device_; }
    // Whether the IN endpoint may hold bytes that no query of ours is
    // waiting for: true until a status query has read exactly its answers.
    bool unread_in() const { return device_->unread_in_; }
    void set_unread_in(bool unread) const { device_->unread_in_ = unread; }
    // Status queries in a row that no byte answered.
    int unanswered_queries() const { return device_->unanswered_queries_; }
    void set_unanswered_queries(int count) const { device_->unanswered_queries_ = count; }
    // Interface `number` was taken from its kernel driver: it stays ours
    // between operations and goes back to the driver when the handle closes.
    void NoteDetached(int number) const;

   private:
    friend class UsbDevice;
    Operation(std::shared_ptr<UsbDevice> device, std::unique_lock<std::mutex> lock)
        : device_(std::move(device)), lock_(std::move(lock)) {}
    // Keeps the device alive for the operation, whoever else lets it go.
    const std::shared_ptr<UsbDevice> device_;
    std::unique_lock<std::mutex> lock_;
  };
  // Waits for the device lock. Fails when the handle has been closed.
  Result<std::unique_ptr<Operation>> Begin();
  // The same without waiting: null when another operation holds the device.
  Result<std::unique_ptr<Operation>> TryBegin();

  // The printer status last read from the device; nullopt before the first.
  std::optional<PrinterStatus> printer_status() const;
  // Records a reading; returns the one it replaces.
  std::optional<PrinterStatus> SetPrinterStatus(PrinterStatus status);

 private:
  UsbDevice(libusb_device_handle* handle, std::vector<ConfigInfo> configs, UsbPlace place,
            TransferLimits limits)
      : handle_(handle), configs_(std::move(configs)), place_(std::move(place)), limits_(limits) {}
  void CloseHandleLocked();
  // Marks the device busy for `lock`'s operation, unless it is closed.
  Result<std::unique_ptr<Operation>> BeginLocked(std::unique_lock<std::mutex> lock);

  // Constant after construction, but for handle_ (see state_mu_).
  libusb_device_handle* handle_;
  const std::vector<ConfigInfo> configs_;
  const UsbPlace place_;
  const TransferLimits limits_;

  std::mutex device_mu_;   // the device lock
  bool unread_in_ = true;  // guarded by device_mu_
  int unanswered_queries_ = 0;  // guarded by device_mu_
  mutable std::mutex state_mu_;
  std::condition_variable idle_;  // notified when busy_ falls
  bool busy_ = false;             // guarded by state_mu_
  bool close_requested_ = false;  // guarded by state_mu_; handle_ is null once closed
  std::optional<PrinterStatus> printer_status_;  // guarded by state_mu_
  uint32_t detached_interfaces_ = 0;             // bit n: interface n; guarded by state_mu_
};

// Human-readable text of a libusb error code: "Entity not found (LIBUSB_ERROR_NOT_FOUND)".
std::string UsbErrorText(int code);

}  // namespace posnode::peripheral
