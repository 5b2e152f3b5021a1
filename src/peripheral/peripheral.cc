// The record's identifiers, the registry, and the record's dealings with
// the backend, the configuration and the broker.
#include "peripheral/peripheral.h"

#include "api/api.h"
#include "base/log.h"
#include "posnode/provisioning.h"

namespace posnode::peripheral {

namespace {
// Appends "-<suffix>" only when the suffix is not empty, so a device alone keeps names with no
// trailing dash: ("00fe:000a", "2") gives "00fe:000a-2", and ("00fe:000a", "") gives "00fe:000a"
// unchanged.
std::string WithSuffix(std::string name, const std::string& suffix) {
  return suffix.empty() ? name : name + "-" + suffix;
}
}  // namespace

// For box "B", vendor "00fe" and product "000a" this gives "B-00fe-000a". MessageQueueName returns
// the same string, so a change here renames the broker queue as well as the backend identifier.
std::string Peripheral::Uid() const {
  return WithSuffix(PosnodeUid + "-" + VendorId + "-" + ProductId, Suffix);
}
std::string Peripheral::MessageQueueName() const { return Uid(); }
std::string Peripheral::GetVidPid() const { return VendorId + ":" + ProductId; }
// Lookup, IsConnected and the registry's Insert all go by this key, so two devices with the same
// vendor and product and no suffix share one key, and the registry takes only the first.
std::string Peripheral::Key() const { return WithSuffix(GetVidPid(), Suffix); }
// There is no separator between vendor and product ("00fe000a"), unlike GetVidPid; IsRegistered
// compares against exactly this form.
std::string Peripheral::ConfigEntry() const { return WithSuffix(VendorId + ProductId, Suffix); }

// True while any record sits under this Key(), not necessarily this object: a different record
// with the same key also counts.
bool Peripheral::IsConnected(const Peripherals& registry) const {
  return registry.Lookup(Key()) != nullptr;
}

bool Peripheral::isCashDrawer() const { return Type == apispec_v2::kCashDrawer; }

bool Peripheral::isPrinter() const {
  return Type == apispec_v2::kReceiptPrinter || Type == apispec_v2::kBarcodePrinter ||
         Type == apispec_v2::kRegularPrinter;
}

// Copies the five fields the log and the status page show; the device handle and the identifiers
// are left out.
CompactPeripheral Peripheral::toCompactPeripheral() const {
  return CompactPeripheral{Event, PeripheralUid, Type, Name, Supported};
}

void Peripheral::PrintInfo() const {
  CompactPeripheral c = toCompactPeripheral();
  log::Print("{Event:" + c.Event + " PeripheralUid:" + c.PeripheralUid + " Type:" + c.Type +
             " Name:" + c.Name + " Supported:" + (c.Supported ? "true" : "false") + "}\n");
}

// Exact string comparison, case and whitespace included, over the whole list; an empty list means
// not registered.
bool Peripheral::IsRegistered(const Config& config) const {
  const std::string entry = ConfigEntry();
  for (const std::string& registered : config.Peripherals) {
    if (registered == entry) return true;
  }
  return false;
}

// No check for an entry already present, so calling this twice leaves the entry in the list twice.
void Peripheral::AddPeripheralToConfig(Config& config) const {
  config.Peripherals.push_back(ConfigEntry());
}

Result<apispec_v2::PosnodePeripheralResponseSchema> Peripheral::RegisterDevice(
    const apispec_v2::Client& apiClient, const Config& config) const {
  // Status is always sent as available, whatever the record's Status holds; Identifier and
  // PeripheralUid get the same string, because MessageQueueName is Uid().
  apispec_v2::PosnodePeripheralCreateSchema body{.Identifier = MessageQueueName(),
                                                 .Name = Name,
                                                 .PeripheralUid = Uid(),
                                                 .Status = apispec_v2::kAvailable,
                                                 .Type = Type};
  auto answer = apiClient.PostPosnodesPeripherals(apispec_v2::Context{}, config.PosnodeId, body);
  // Only a transport failure is returned as an error here; any answer that arrives goes on to be
  // decoded.
  if (!answer) return std::unexpected(answer.error());
  // The status is not judged: any answer with a record body counts.
  return apispec_v2::DecodePosnodePeripheralResponseSchema(answer->body);
}

Result<void> Peripheral::Save(const apispec_v2::Client& apiClient) const {
  api::Client client(apiClient);
  // Status is passed as the optional it is, so an empty Status leaves the backend's value as it
  // was (the simulator test shows this).
  auto answer = client.UpdatePeripheral(apispec_v2::Context{}, PosnodeUid, PeripheralUid,
                                        {.Name = Name, .Status = Status, .Type = Type});
  if (!answer) {
    log::Print(answer.error().text());
    return std::unexpected(answer.error());
  }
  return {};
}

// Asks the broker connection about the queue named MessageQueueName(), so it tracks the same
// identifier as Uid().
bool Peripheral::IsConnectedToMessageQueue(
    const std::shared_ptr<rabbitmq::Connection>& connection) const {
  return posnode::IsConnectedToMessageQueue(connection, MessageQueueName());
}

// --- the registry ---

std::shared_ptr<const Peripheral> Peripherals::Lookup(const std::string& key) const {
  // Hands back a shared pointer, so a caller keeps the record alive even if Remove takes it out of
  // the map afterwards.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

// Replaces all four callbacks at once. A notification already past its copy step still calls the
// callback it copied.
void Peripherals::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

void Peripherals::NotifyPrinterStatus(const Peripheral& printer, PrinterState now,
                                      std::optional<PrinterState> before) const {
  // The callback is copied under the lock and called after the lock is released. A callback may
  // therefore call Lookup or List without deadlocking on the non-recursive mutex, and it runs on
  // the notifying thread.
  std::function<void(const Peripheral&, PrinterState, std::optional<PrinterState>)> told;
  {
    std::lock_guard<std::mutex> lock(mu_);
    told = observer_.printer_status;
  }
  if (told) told(printer, now, before);
}

void Peripherals::NotifyJobUnconfirmed(const Peripheral& record, const std::string& message_id,
                                       const std::string& why) const {
  // Same copy-then-call pattern as NotifyPrinterStatus; with no job_unconfirmed callback set,
  // nothing happens.
  std::function<void(const Peripheral&, const std::string&, const std::string&)> told;
  {
    std::lock_guard<std::mutex> lock(mu_);
    told = observer_.job_unconfirmed;
  }
  if (told) told(record, message_id, why);
}

bool Peripherals::Insert(const std::string& key, std::shared_ptr<const Peripheral> record) {
  std::function<void(const Peripheral&)> told;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // emplace does not overwrite: a present key leaves the old record in place, returns false and
    // tells the observer nothing.
    if (!entries_.emplace(key, record).second) return false;
    told = observer_.added;
  }
  // The added callback runs only after the record is visible in the map, so a Lookup from inside
  // it finds the record.
  if (told) told(*record);
  return true;
}

std::shared_ptr<const Peripheral> Peripherals::Remove(const std::string& key) {
  std::shared_ptr<const Peripheral> record;
  std::function<void(const Peripheral&)> told;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    // An absent key returns null and tells the observer nothing.
    if (it == entries_.end()) return nullptr;
    // The pointer is moved out before erase, so the record outlives its map entry and can be
    // passed to the removed callback and returned to the caller.
    record = std::move(it->second);
    entries_.erase(it);
    told = observer_.removed;
  }
  if (told) told(*record);
  return record;
}

// Takes a snapshot under the lock, in the unordered_map's order. Later inserts and removals do not
// change the vector, and its shared pointers keep every listed record alive.
std::vector<std::shared_ptr<const Peripheral>> Peripherals::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<const Peripheral>> records;
  records.reserve(entries_.size());
  for (const auto& [key, record] : entries_) records.push_back(record);
  return records;
}

}  // namespace posnode::peripheral
