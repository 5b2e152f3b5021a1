// USB transport: claim interface 0 of the registered device, find an
// endpoint, make one transfer, release the interface. A receipt printer is
// also asked for its status, after each job and by the idle poll.
#include <libusb.h>

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "peripheral/peripheral.h"

namespace posnode::peripheral {
namespace {

// Interface 0 claimed on a device held for one operation; released (and
// the device let go) when destroyed.
class Claimed {
 public:
  // `setting` lives in the device that `operation` keeps alive.
  Claimed(std::unique_ptr<UsbDevice::Operation> operation, const AltSettingInfo& setting)
      : operation_(std::move(operation)), setting_(setting) {}
  ~Claimed() { libusb_release_interface(operation_->handle(), 0); }
  Claimed(const Claimed&) = delete;
  Claimed& operator=(const Claimed&) = delete;

  libusb_device_handle* handle() const { return operation_->handle(); }
  const TransferLimits& limits() const { return operation_->device().limits(); }
  const UsbDevice::Operation& operation() const { return *operation_; }

  // The first endpoint of interface 0, alternate setting 0, in `direction`.
  const EndpointInfo* FindEndpoint(bool in) const {
    for (const EndpointInfo& endpoint : setting_.endpoints) {
      if (endpoint.in == in) return &endpoint;
    }
    return nullptr;
  }

 private:
  std::unique_ptr<UsbDevice::Operation> operation_;
  const AltSettingInfo& setting_;
};

// The device registered under `record`'s key, with interface 0 claimed.
// Without `wait`, null when another operation holds the device.
Result<std::unique_ptr<Claimed>> getUSBInterface(const Peripheral& record,
                                                 const Peripherals& registry, bool wait = true) {
  const std::string key = record.Key();
  // The registry's record, not the caller's: the device may have been
  // plugged in again since the caller's record was made.
  std::shared_ptr<const Peripheral> present = registry.Lookup(key);
  if (!present) return Fail("peripheral " + key + " not found");
  std::shared_ptr<UsbDevice> device = present->Device;
  if (!device) return Fail("peripheral " + key + " has no open device");
  auto operation = wait ? device->Begin() : device->TryBegin();
  if (!operation) return std::unexpected(operation.error());
  if (*operation == nullptr) return nullptr;
  libusb_device_handle* handle = (*operation)->handle();

  int value = 0;
  if (int rc = libusb_get_configuration(handle, &value); rc != 0) {
    return Fail("get the active configuration: " + UsbErrorText(rc));
  }
  const ConfigInfo* config = nullptr;
  for (const ConfigInfo& c : device->configs()) {
    if (c.value == value) config = &c;
  }
  if (config == nullptr) {
    return Fail("the active configuration " + std::to_string(value) + " is not described");
  }
  // A kernel driver (the printer driver, for a printer) is taken off once
  // and kept off until the device is closed: handing it back after each
  // operation would have the kernel bind it again, and take the device,
  // between jobs.
  for (const InterfaceInfo& interface : config->interfaces) {
    int rc = libusb_detach_kernel_driver(handle, interface.number);
    if (rc == 0) {
      (*operation)->NoteDetached(interface.number);
    } else if (rc != LIBUSB_ERROR_NOT_FOUND && rc != LIBUSB_ERROR_NOT_SUPPORTED) {
      return Fail("detach the kernel driver from interface " + std::to_string(interface.number) +
                  ": " + UsbErrorText(rc));
    }
  }
  const AltSettingInfo* setting = nullptr;
  size_t alt_settings = 0;
  for (const InterfaceInfo& interface : config->interfaces) {
    if (interface.number != 0) continue;
    alt_settings = interface.alt_settings.size();
    for (const AltSettingInfo& alt : interface.alt_settings) {
      if (alt.number == 0) setting = &alt;
    }
  }
  if (setting == nullptr) return Fail("interface 0 is not described");
  if (int rc = libusb_claim_interface(handle, 0); rc != 0) {
    return Fail("claim interface 0: " + UsbErrorText(rc));
  }
  if (alt_settings > 1) {
    if (int rc = libusb_set_interface_alt_setting(handle, 0, 0); rc != 0) {
      libusb_release_interface(handle, 0);
      return Fail("select alternate setting 0: " + UsbErrorText(rc));
    }
  }
  return std::make_unique<Claimed>(std::move(*operation), *setting);
}

// One transfer of the endpoint's own type; the bytes moved.
Result<int> Transfer(const Claimed& claimed, const EndpointInfo& endpoint, unsigned char* data,
                     int length, std::chrono::milliseconds timeout) {
  int moved = 0;
  int rc = endpoint.transfer_type == LIBUSB_TRANSFER_TYPE_INTERRUPT
               ? libusb_interrupt_transfer(claimed.handle(), endpoint.address, data, length, &moved,
                                           static_cast<unsigned>(timeout.count()))
               : libusb_bulk_transfer(claimed.handle(), endpoint.address, data, length, &moved,
                                      static_cast<unsigned>(timeout.count()));
  // Part of a failed OUT transfer may have reached the device.
  const ErrorKind kind = endpoint.in ? ErrorKind::kFailure : ErrorKind::kIncomplete;
  if (rc == LIBUSB_ERROR_TIMEOUT) {
    return Fail(kind, "transfer on " + endpoint.Describe() + " timed out after " +
                          std::to_string(timeout.count()) + " ms");
  }
  if (rc != 0) return Fail(kind, "transfer on " + endpoint.Describe() + ": " + UsbErrorText(rc));
  return moved;
}

std::string HexBytes(const std::string& bytes) {
  std::string text;
  char two[4];
  for (unsigned char byte : bytes) {
    std::snprintf(two, sizeof two, text.empty() ? "%02x" : " %02x", byte);
    text += two;
  }
  return text;
}

// At most this many reads empty an IN endpoint of bytes from before.
constexpr int kDrainReads = 8;
// After this many queries in a row without a byte of answer, a printer is
// taken for one that never answers: its jobs no longer wait for a reading
// (the idle poll goes on asking, and learns when it answers again).
constexpr int kSilentAfter = 2;

// Asks the printer held by `claimed` for its status: the four real-time
// requests in one write, then their one-byte answers from the IN endpoint.
// Never fails: whatever goes wrong makes the state unknown.
PrinterStatus QueryStatus(const Claimed& claimed) {
  const EndpointInfo* out = claimed.FindEndpoint(/*in=*/false);
  const EndpointInfo* in = claimed.FindEndpoint(/*in=*/true);
  if (out == nullptr) return {PrinterState::kUnknown, "no OUT endpoint"};
  if (in == nullptr) return {PrinterState::kUnknown, "no IN endpoint"};
  if (in->max_packet_size == 0) return {PrinterState::kUnknown, "an IN endpoint of 0 bytes"};
  std::string buffer(in->max_packet_size, '\0');
  auto* data = reinterpret_cast<unsigned char*>(buffer.data());
  const int size = static_cast<int>(buffer.size());
  const UsbDevice::Operation& operation = claimed.operation();
  if (operation.unread_in()) {
    // A late answer to an earlier query would pass for this one's.
    for (int i = 0; i < kDrainReads; ++i) {
      auto drained = Transfer(claimed, *in, data, size, std::chrono::milliseconds(1));
      if (!drained || *drained == 0) break;
    }
  }
  operation.set_unread_in(true);  // until exactly our answers have been read
  const std::chrono::milliseconds limit = claimed.limits().status;
  std::string request(kPrinterStatusRequest, kPrinterStatusRequestSize);
  auto written = Transfer(claimed, *out, reinterpret_cast<unsigned char*>(request.data()),
                          static_cast<int>(request.size()), limit);
  if (!written) return {PrinterState::kUnknown, "request not written: " + written.error().text()};
  if (*written != static_cast<int>(request.size())) {
    return {PrinterState::kUnknown, "request not written whole"};
  }
  std::string answers;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (answers.size() < 4) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto read = Transfer(claimed, *in, data, size, left);
    if (!read) break;
    answers.append(buffer, 0, static_cast<size_t>(*read));
  }
  if (answers.empty()) {
    operation.set_unanswered_queries(operation.unanswered_queries() + 1);
    return {PrinterState::kUnknown, "no answer to 10 04 01"};
  }
  operation.set_unanswered_queries(0);
  std::string detail = "answers " + HexBytes(answers);
  if (answers.size() > 4) return {PrinterState::kUnknown, detail + ": more than 4 bytes"};
  PrinterStatusAnswers decoded;
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (i < answers.size()) decoded[i] = static_cast<uint8_t>(answers[i]);
  }
  if (answers.size() < 4) {
    detail += ", no answer to 10 04 0" + std::to_string(answers.size() + 1);
  } else {
    operation.set_unread_in(false);
  }
  return {DecodePrinterStatus(decoded), std::move(detail)};
}

// Reads and records the status of the receipt printer `claimed` holds
// (`printer`'s device); logs it, and tells the registry's observer, when its
// state is new. After a job, a printer known to be silent is not asked: its
// state is unknown at once.
PrinterState ReadStatus(const Claimed& claimed, const Peripheral& printer,
                        const Peripherals& registry, const std::string& log_name, bool after_job) {
  const UsbDevice::Operation& operation = claimed.operation();
  if (after_job && operation.unanswered_queries() >= kSilentAfter) return PrinterState::kUnknown;
  PrinterStatus status = QueryStatus(claimed);
  status.read_at = std::chrono::system_clock::now();
  if (operation.unanswered_queries() == kSilentAfter) {
    log::Printf("[%s][printer-status] no answer to %d status requests in a row: jobs are answered "
                "without waiting for one until it answers again",
                log_name.c_str(), kSilentAfter);
  }
  const PrinterState state = status.state;
  const std::string detail = status.detail;
  std::optional<PrinterStatus> before =
      claimed.operation().device().SetPrinterStatus(std::move(status));
  if (!before || before->state != state) {
    log::Printf("[%s][printer-status] %s (%s), was %s", log_name.c_str(), PrinterStateName(state),
                detail.c_str(), before ? PrinterStateName(before->state) : "not read yet");
    registry.NotifyPrinterStatus(printer, state,
                                 before ? std::optional(before->state) : std::nullopt);
  }
  return state;
}

// What Write did: why it failed, if it did, and a receipt printer's state
// after it, when it was read.
struct Written {
  std::optional<Error> error;
  std::optional<PrinterState> printer;
};

// Writes `payload` to `target`'s device; logs "[<log_name>][<tag>] writen N
// bytes". Once the bytes went (or failed to go) to a receipt printer, its
// status is read under the same hold of the device, and returned: after a
// failed job too, so that the sender learns why it failed.
Written Write(const Peripheral& target, const Peripherals& registry, const std::string& log_name,
              const char* tag, const std::string& payload) {
  auto claimed = getUSBInterface(target, registry);
  if (!claimed) return {claimed.error(), std::nullopt};
  const EndpointInfo* endpoint = (*claimed)->FindEndpoint(/*in=*/false);
  if (endpoint == nullptr) return {Error("No OUT endpoint found"), std::nullopt};
  // libusb takes one pointer type for both directions; an OUT transfer only
  // reads it, so the job is sent from where it lies, not from a copy.
  auto* data = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(payload.data()));
  auto written = Transfer(**claimed, *endpoint, data, static_cast<int>(payload.size()),
                          (*claimed)->limits().WriteFor(payload.size()));
  // A job may hold requests of its own (DLE EOT, ESC v): their answers wait
  // in the IN endpoint, and must not pass for the next query's.
  if (MayProvokeAnswers(payload)) (*claimed)->operation().set_unread_in(true);
  Written outcome;
  if (!written) {
    outcome.error = written.error();
  } else if (*written == 0) {
    outcome.error = Error("could not write data to " + endpoint->Describe());
  } else {
    log::Printf("[%s][%s] writen %d bytes\n", log_name.c_str(), tag, *written);
  }
  if (target.Type == apispec_v2::kReceiptPrinter) {
    outcome.printer = ReadStatus(**claimed, target, registry, log_name, /*after_job=*/true);
  }
  return outcome;
}

}  // namespace

Result<std::string> Peripheral::Print(const Peripherals& registry, const std::string& payload,
                                      std::optional<PrinterState>* status_after) const {
  Written written = Write(*this, registry, Name, "print", payload);
  if (status_after != nullptr && written.printer) *status_after = *written.printer;
  if (written.error) return std::unexpected(*written.error);
  return std::string("OK");
}

std::optional<PrinterState> Peripheral::ReadPrinterStatus(const Peripherals& registry) const {
  if (Type != apispec_v2::kReceiptPrinter) return std::nullopt;
  auto claimed = getUSBInterface(*this, registry, /*wait=*/false);
  if (!claimed || *claimed == nullptr) return std::nullopt;
  return ReadStatus(**claimed, *this, registry, Name, /*after_job=*/false);
}

Result<void> Peripheral::PrintMessageInQueue(const Peripherals& registry,
                                             const std::string& payload) const {
  Peripheral target;  // with no receipt printer the key is ":" and the lookup fails
  bool found = false;
  for (const auto& record : registry.List()) {
    if (record->Type != apispec_v2::kReceiptPrinter) continue;
    // Of identical printers, the first (no suffix); else the lowest key, so
    // that every printout goes to one printer.
    auto rank = [](const Peripheral& p) { return std::make_pair(!p.Suffix.empty(), p.Key()); };
    if (!found || rank(*record) < rank(target)) target = *record;
    found = true;
  }
  Written written = Write(target, registry, Name, "print", payload);
  if (written.error) return std::unexpected(*written.error);
  return {};
}

Result<std::string> Peripheral::CashDrawerOpen(const Peripherals& registry) const {
  Written written = Write(*this, registry, Name, "cashdrawer-open", "\x5e\x48\x48");
  if (written.error) return std::unexpected(*written.error);
  return std::string("OK");
}

Result<std::string> Peripheral::CashDrawerStatus(const Peripherals& registry) const {
  auto claimed = getUSBInterface(*this, registry);
  if (!claimed) return std::unexpected(claimed.error());
  const EndpointInfo* endpoint = (*claimed)->FindEndpoint(/*in=*/true);
  if (endpoint == nullptr) return Fail("No IN endpoint found");
  if (endpoint->max_packet_size == 0) {
    return Fail("cannot read status from " + endpoint->Describe() + ": no room for a byte");
  }
  std::string buffer(endpoint->max_packet_size, '\0');
  auto read = Transfer(**claimed, *endpoint, reinterpret_cast<unsigned char*>(buffer.data()),
                       static_cast<int>(buffer.size()), (*claimed)->limits().read);
  if (!read) return std::unexpected(read.error());
  if (*read == 0) return Fail("[cashdrawer status] could not read status from " + GetVidPid());
  log::Printf("[%s][cashdrawer-status] read %d bytes\n", Name.c_str(), *read);
  switch (static_cast<unsigned char>(buffer[0])) {
    case 0x00:
      log::Print("closed");
      return std::string("closed");
    case 0x80:
      log::Print("open");
      return std::string("open");
    default:
      return Fail("unknown status");
  }
}

rabbitmq::HandlerReply Peripheral::Action(const Peripherals& registry,
                                          const std::string& arg) const {
  Result<std::string> result = std::string();
  std::optional<PrinterState> printer;
  if (isCashDrawer()) {
    if (arg == "open") {
      result = CashDrawerOpen(registry);
    } else if (arg == "status") {
      result = CashDrawerStatus(registry);
    }
  } else if (isPrinter()) {
    result = Print(registry, arg, &printer);
  }
  rabbitmq::HandlerReply reply;
  if (result) {
    reply.text = *result;
  } else {
    reply.error = result.error();
  }
  // Also after a failed job: the state says why (out of paper, cover open).
  if (printer) reply.headers.emplace_back(kPrinterStatusHeader, PrinterStateName(*printer));
  return reply;
}

}  // namespace posnode::peripheral
