// Emulated USB devices for tests of the real libusb code, on umockdev.
//
// The testbed, libusb and the test live in one process, which must run
// under umockdev's preload: call ReexecUnderUmockdev() first thing in
// main(). Add devices before libusb_init(). Each device answers the usbfs
// requests libusb makes: descriptors, claim and release of interface 0,
// alternate setting 0, bulk and interrupt transfers. Bytes written to OUT
// endpoints are captured; IN transfers are answered with bytes the test
// supplies. As with usbfs, a transfer is reaped only through the descriptor
// that submitted it, so a device may be open more than once. A device can
// hold writes (it never completes them) and can be unplugged.
//
// Thread-safety: the device methods may be called from any thread; the
// usbfs requests are answered on umockdev's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace posnode::testing {

struct UsbDeviceSpec {
  int bus = 1;
  int address = 2;
  std::string port = "1-1";
  std::vector<uint8_t> device_descriptor;  // 18 bytes
  std::vector<uint8_t> config_descriptor;  // configuration, interfaces, endpoints
  std::string manufacturer;
  std::string product;
  // How its device node behaves when opened.
  enum class Node {
    kAnswers,  // opens and answers usbfs requests
    kMissing,  // listed but without a node, as while it is being unplugged
    kRefuses,  // a node that exists and cannot be opened (EISDIR; permissions
               // would not stop a test run as root)
  };
  Node node = Node::kAnswers;

  // A receipt printer: printer class, bulk OUT 0x01, bulk IN 0x82.
  static UsbDeviceSpec ReceiptPrinter(uint16_t vendor, uint16_t product_id, int address,
                                      const std::string& port);
  // A cash drawer: vendor class, interrupt IN 0x81 (8 bytes), bulk OUT 0x02.
  static UsbDeviceSpec CashDrawer(uint16_t vendor, uint16_t product_id, int address,
                                  const std::string& port);
  // A hub: device class 9.
  static UsbDeviceSpec Hub(uint16_t vendor, uint16_t product_id, int address,
                           const std::string& port);
  // A device whose interface 0 has only an interrupt IN endpoint.
  static UsbDeviceSpec InputOnly(uint16_t vendor, uint16_t product_id, int address,
                                 const std::string& port);
};

class EmulatedUsbDevice {
 public:
  ~EmulatedUsbDevice();
  // The bytes written to OUT endpoint `endpoint` since the last call.
  std::string TakeWritten(uint8_t endpoint);
  // Bytes for the next IN transfer on `endpoint` (one transfer each call).
  void SupplyIn(uint8_t endpoint, const std::string& bytes);
  // While held, OUT transfers are accepted but not completed; releasing
  // the hold completes them.
  void HoldWrites(bool hold);
  // How many OUT transfers are waiting because writes are held.
  int HeldWrites();
  bool InterfaceClaimed();
  // Unplugs the device: in-flight transfers end, later requests fail.
  void Unplug();

  struct State;

 private:
  friend class UsbEmulator;
  explicit EmulatedUsbDevice(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class UsbEmulator {
 public:
  UsbEmulator();
  ~UsbEmulator();
  UsbEmulator(const UsbEmulator&) = delete;
  UsbEmulator& operator=(const UsbEmulator&) = delete;

  EmulatedUsbDevice& Add(const UsbDeviceSpec& wanted);

 private:
  void* testbed_;  // UMockdevTestbed*
  std::vector<std::unique_ptr<EmulatedUsbDevice>> devices_;
};

// Re-executes the program under umockdev's preload unless it already runs
// under it. Returns only in the re-executed process.
void ReexecUnderUmockdev(int argc, char** argv);

}  // namespace posnode::testing
