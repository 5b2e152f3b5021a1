// USB peripherals: the record of one present device, the registry of
// present devices, the print queue, and what the service does with a
// peripheral (register it with the backend, record it in the configuration,
// print on it, open and read a cash drawer, answer its queue's requests).
//
// Thread-safety: records are not changed after they enter the registry
// (a removal hands over a changed copy); the registry and the print queue
// are safe for any number of threads; device operations serialise on the
// device lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "apispec_v2/client.h"
#include "base/queue.h"
#include "base/result.h"
#include "peripheral/journal.h"
#include "peripheral/usb_device.h"
#include "posnode/config.h"
#include "rabbitmq/rabbitmq.h"

namespace posnode::peripheral {

inline constexpr size_t kPrintQueueCapacity = 16;

// The reply header that carries a receipt printer's state after a print
// job: a PrinterStateName().
inline constexpr char kPrinterStatusHeader[] = "x-printer-status";

// Print jobs for the receipt printer: each element is the exact bytes of one job.
using PrintQueue = BlockingQueue<std::string>;

// The short form of a record, for the log and the status page.
struct CompactPeripheral {
  std::string Event;
  std::string PeripheralUid;
  apispec_v2::PosnodePeripheralTypeENUM Type;
  std::string Name;
  bool Supported = false;
};

class Peripherals;

struct Peripheral {
  std::string Event{};          // "add" when created, "remove" once the device has gone
  std::string PosnodeUid{};     // the box's identifier
  std::string PeripheralUid{};  // Uid()
  std::string VendorId{};       // four lower-case hexadecimal digits
  std::string ProductId{};
  apispec_v2::PosnodePeripheralTypeENUM Type{};
  std::optional<apispec_v2::PosnodePeripheralStatusENUM> Status{};
  std::string Name{};
  std::shared_ptr<UsbDevice> Device{};  // opened by the presence monitor
  bool Supported = false;
  // Where several devices of the same vendor and product were told apart
  // when the record was made: which one it is, "serial <number>" or "port
  // <path>" (see UsbPlace); empty otherwise. The suffix names a further one
  // apart from the first of them, which keeps the names of a device alone
  // (an empty suffix).
  std::string Identity{};
  std::string Suffix{};

  // "<PosnodeUid>-<VendorId>-<ProductId>", and "-<Suffix>" when there is
  // one: the backend's identifier.
  std::string Uid() const;
  // The peripheral's broker queue; always Uid().
  std::string MessageQueueName() const;
  // "<VendorId>:<ProductId>": the catalogue key, and the device's name in
  // notices and error texts.
  std::string GetVidPid() const;
  // The registry key: GetVidPid(), and "-<Suffix>" when there is one.
  std::string Key() const;
  // "<VendorId><ProductId>", and "-<Suffix>" when there is one: the entry in
  // the configuration's list.
  std::string ConfigEntry() const;

  bool IsConnected(const Peripherals& registry) const;
  bool isCashDrawer() const;
  bool isPrinter() const;
  CompactPeripheral toCompactPeripheral() const;
  // Logs "{Event:add PeripheralUid:... Type:... Name:... Supported:true}".
  void PrintInfo() const;

  // --- the backend and the configuration ---
  bool IsRegistered(const Config& config) const;
  // Appends ConfigEntry() to `config`'s list, also when it is there already
  // (the edit the service's configuration update writes).
  void AddPeripheralToConfig(Config& config) const;
  // Creates the peripheral in the backend, for the box `config` names,
  // through `apiClient` (the service's: its proxy, time limits and
  // cancellation).
  Result<apispec_v2::PosnodePeripheralResponseSchema> RegisterDevice(
      const apispec_v2::Client& apiClient, const Config& config) const;
  // Sends the name, status (when present) and type; logs a failure.
  Result<void> Save(const apispec_v2::Client& apiClient) const;
  bool IsConnectedToMessageQueue(const std::shared_ptr<rabbitmq::Connection>& connection) const;

  // --- printing ---
  // Writes `payload` to the device registered under Key(): "OK". For
  // a receipt printer, `status_after` (when given) gets the state it reports
  // once the bytes are written, or failed to be (the state may say why); a
  // printer that left its last two queries unanswered is not asked, its
  // state is unknown. `status_after` is left alone for other devices.
  Result<std::string> Print(const Peripherals& registry, const std::string& payload,
                            std::optional<PrinterState>* status_after = nullptr) const;
  // For a receipt printer: reads and records its status, unless an
  // operation holds the device (no waiting) or the device is not there;
  // nullopt then, and for other devices. Logs a change of state.
  std::optional<PrinterState> ReadPrinterStatus(const Peripherals& registry) const;
  // Writes `payload` to a receipt printer in the registry: the first of
  // identical ones (no suffix), else the one with the lowest key.
  Result<void> PrintMessageInQueue(const Peripherals& registry, const std::string& payload) const;
  // Queues the activation-code printout (waits while the queue is full).
  void PrintTemplateActivationCode(const std::string& code, PrintQueue& q) const;
  // Queues the notice that this device is not supported.
  void PrintTemplateUnsupportedPeripheral(PrintQueue& q) const;

  // --- cash drawer and dispatch ---
  Result<std::string> CashDrawerOpen(const Peripherals& registry) const;
  // "open" or "closed".
  Result<std::string> CashDrawerStatus(const Peripherals& registry) const;
  // A request on this peripheral's queue: a print job for printers, "open"
  // or "status" for cash drawers. A receipt printer's reply to a job carries
  // its state in the kPrinterStatusHeader header, a failed job's too.
  rabbitmq::HandlerReply Action(const Peripherals& registry, const std::string& arg) const;
};

// Whether the request `body` on `record`'s queue acts on the device (a
// print job, a drawer's "open") rather than only reading it.
bool ActsOnTheDevice(const Peripheral& record, const std::string& body);

// The queue handler bound to one record. With a journal, a request that
// acts on the device and carries a message id that is not empty runs at
// most once: a retry or a redelivery of it is answered from the journal (see
// journal.h); any other request, or any request with no journal, runs as
// often as it comes.
rabbitmq::Handler BindAction(std::shared_ptr<const Peripheral> record, const Peripherals& registry,
                             JobJournal* journal = nullptr);

// The registry of present peripherals, keyed by Key(). The presence
// monitor alone inserts and removes; every operation is atomic.
class Peripherals {
 public:
  // Told of changes, on the thread that made them and outside the
  // registry's lock: a record inserted or removed, a receipt printer's new
  // state (`before`: nothing at its first reading), and a keyed job found
  // unconfirmed (started once and never finished: `why`).
  struct Observer {
    std::function<void(const Peripheral&)> added;
    std::function<void(const Peripheral&)> removed;
    std::function<void(const Peripheral&, PrinterState now, std::optional<PrinterState> before)>
        printer_status;
    std::function<void(const Peripheral&, const std::string& message_id, const std::string& why)>
        job_unconfirmed;
  };
  void SetObserver(Observer observer);
  // Tells the observer that `printer`'s state changed.
  void NotifyPrinterStatus(const Peripheral& printer, PrinterState now,
                           std::optional<PrinterState> before) const;
  // Tells the observer that a job of `record` is unconfirmed.
  void NotifyJobUnconfirmed(const Peripheral& record, const std::string& message_id,
                            const std::string& why) const;

  std::shared_ptr<const Peripheral> Lookup(const std::string& key) const;
  // False, and nothing inserted, when the key is present already.
  bool Insert(const std::string& key, std::shared_ptr<const Peripheral> record);
  // The record removed, or null.
  std::shared_ptr<const Peripheral> Remove(const std::string& key);
  // A copy of the list, in no particular order.
  std::vector<std::shared_ptr<const Peripheral>> List() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Peripheral>> entries_;  // guarded by mu_
  Observer observer_;                                                           // guarded by mu_
};

}  // namespace posnode::peripheral
