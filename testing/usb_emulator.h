// Emulated USB devices for tests of the real libusb code, on umockdev.
//
// The testbed, libusb and the test live in one process, which must run
// under umockdev's preload: call ReexecUnderUmockdev() first thing in
// main(). Add devices before libusb_init(). Each device answers the usbfs
// requests libusb makes: descriptors, claim and release of interface 0,
// alternate setting 0, bulk and interrupt transfers, and the kernel
// driver's detach and attach. Bytes written to OUT
// endpoints are captured; IN transfers are answered with bytes the test
// supplies. As with usbfs, a transfer is reaped only through the descriptor
// that submitted it, so a device may be open more than once. A device can
// hold writes (it never completes them) and can be unplugged.
//
// A printer may answer the ESC/POS real-time status requests (10 04 n, n
// from 1 to 4). An OUT transfer made of such requests alone is counted
// apart and not added to the written bytes (a printer prints none of it);
// each request in it is answered with one byte, all in one IN transfer.
//
// Thread-safety: the device methods may be called from any thread; the
// usbfs requests are answered on umockdev's own thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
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
  // The answers to status requests n=1..4; none for a device that does not answer them.
  std::optional<std::array<uint8_t, 4>> status_answers{};
  uint8_t status_in_endpoint = 0x82;  // where the answers go
  std::string serial{};  // none when empty (iSerialNumber 0), as on many cheap devices

  // A receipt printer: printer class, bulk OUT 0x01, bulk IN 0x82; it
  // answers status requests as ready.
  static constexpr std::array<uint8_t, 4> kPrinterReady = {0x12, 0x12, 0x12, 0x12};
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

// What an emulated printer answers to status requests n=1..4 in `state`:
// "ready", "paper-near-end", "paper-end", "cover-open", "offline", "error",
// or "garbage" (bytes that are no status bytes); nullopt for other names.
std::optional<std::array<uint8_t, 4>> EmulatedPrinterAnswers(const std::string& state);

class EmulatedUsbDevice {
 public:
  ~EmulatedUsbDevice();
  // The bytes written to OUT endpoint `endpoint` since the last call.
  std::string TakeWritten(uint8_t endpoint);
  // Bytes for the next IN transfer on `endpoint` (one transfer each call).
  void SupplyIn(uint8_t endpoint, const std::string& bytes);
  // While held, OUT transfers are accepted but not completed; releasing
  // the hold completes them. Transfers of status requests alone pass, as
  // a printer whose buffer is full still takes real-time requests.
  void HoldWrites(bool hold);
  // How many OUT transfers are waiting because writes are held.
  int HeldWrites();
  bool InterfaceClaimed();
  // From now on answers status requests with `answers` (n=1..4), or never
  // when nullopt: those sent alone, and those a job holds among its bytes.
  void AnswerStatusRequests(std::optional<std::array<uint8_t, 4>> answers);
  // Sends each answer byte in an IN packet of its own (some printers do),
  // instead of all the answers to one write in one packet.
  void AnswerByteByByte(bool single);
  // A kernel driver named `name` is bound to interface 0, as the kernel's
  // printer driver binds a printer when it is plugged in. While bound, a
  // claim of the interface fails (EBUSY); usbfs's disconnect request unbinds
  // it and its connect request binds it again.
  void BindKernelDriver(const std::string& name);
  // The kernel driver bound now; empty when none is.
  std::string KernelDriver();
  // How many times a connect request has bound the kernel driver again.
  int KernelDriverBinds();
  // How many OUT transfers of status requests alone it has received.
  int StatusRequests();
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
