#include "core/status_view.h"

#include <nlohmann/json.hpp>

#include <set>

#include "base/clock.h"
#include "base/version.h"

namespace posnode::core {
namespace {

using Json = nlohmann::json;

// The hosts whose reachability the status page shows.
constexpr char kPuppetIpVar[] = "POSNODE_PUPPET_IP";
constexpr char kRabbitMQIpVar[] = "POSNODE_RABBITMQ_IP";
constexpr char kNetsIpVar[] = "POSNODE_NETS_IP";

// The host of an AMQP URI ("amqps://user:pw@host:5671/vhost" gives host).
std::string UriHost(const std::string& uri) {
  size_t start = uri.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = uri.find_first_of("/?#", start);
  std::string authority =
      uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

// `text` cut to the document's bound (a cut may split a character: the
// document replaces what is not UTF-8).
std::string Bounded(std::string text) {
  if (text.size() > kStatusMaxText) text.resize(kStatusMaxText);
  return text;
}

Json TimeOrNull(std::chrono::system_clock::time_point when) {
  if (when == std::chrono::system_clock::time_point{}) return nullptr;
  return Rfc3339Utc(when);
}

Json HostFigures() {
  const stats::Sources sources;
  Json addresses = Json::array();
  for (const stats::IpAddr& a : stats::getIpAddrs(sources)) {
    addresses.push_back({{"interface", a.Type}, {"address", a.Addr}, {"mac", a.Mac}});
  }
  return {
      {"hostname", stats::getHostName(sources)},       {"uptime", stats::getUptime(sources)},
      {"memoryUsage", stats::getMemoryUsage(sources)}, {"diskUsage", stats::getDiskUsage(sources)},
      {"cpuTemp", stats::getCpuTemp(sources)},         {"ipAddrs", std::move(addresses)}};
}

}  // namespace

std::string StatusView::StatusJson(const LinkState& links) const {
  const events::State events = events_ ? events_->state() : events::State{};
  std::string posnode_id, identifier, broker_host;
  Config config;
  {
    StateGuard guard(state_lock_);
    config = config_.config(guard);
    broker_host = config_.Lookup(guard, kRabbitMQIpVar).value_or("");
  }
  if (broker_host.empty()) broker_host = UriHost(config.ConnectionString);
  const std::map<std::string, bool> served = queues_.Snapshot();
  const std::map<std::string, std::string> refusals = queues_.Refusals();

  Json peripherals = Json::array();
  std::set<std::string> listed;
  auto queue_fields = [&](Json& entry, const std::string& queue) {
    auto s = served.find(queue);
    entry["served"] = s != served.end() && s->second;
    auto r = refusals.find(queue);
    entry["refusal"] = r == refusals.end() ? Json(nullptr) : Json(Bounded(r->second));
  };
  for (const auto& record : registry_.List()) {
    if (peripherals.size() >= kStatusMaxPeripherals) break;
    const std::string queue = record->MessageQueueName();
    listed.insert(record->ConfigEntry());
    Json entry = {{"peripheralUid", record->Uid()},
                  {"queue", queue},
                  {"vendorId", record->VendorId},
                  {"productId", record->ProductId},
                  {"type", record->Type},
                  {"name", Bounded(record->Name)},
                  {"present", true},
                  {"supported", record->Supported}};
    // One of identical devices: which one it is.
    if (!record->Identity.empty()) entry["identity"] = Bounded(record->Identity);
    queue_fields(entry, queue);
    if (record->Type == apispec_v2::kReceiptPrinter) {
      std::optional<peripheral::PrinterStatus> printer;
      if (record->Device) printer = record->Device->printer_status();
      entry["printer"] = printer
                             ? Json{{"status", peripheral::PrinterStateName(printer->state)},
                                    {"statusText", peripheral::PrinterStateWords(printer->state)},
                                    {"readAt", TimeOrNull(printer->read_at)}}
                             : Json(nullptr);
    }
    peripherals.push_back(std::move(entry));
  }
  // Registered peripherals that are not plugged in now.
  // Entries are "<vid><pid>", or "<vid><pid>-<suffix>" for a further one of
  // identical devices.
  for (const std::string& entry_text : config.Peripherals) {
    if (peripherals.size() >= kStatusMaxPeripherals) break;
    if (entry_text.size() < 8 || (entry_text.size() > 8 && entry_text[8] != '-') ||
        !listed.insert(entry_text).second) {
      continue;
    }
    const std::string vid = entry_text.substr(0, 4), pid = entry_text.substr(4, 4);
    const std::string queue = config.PosnodeId + "-" + vid + "-" + pid + entry_text.substr(8);
    Json entry = {{"peripheralUid", Bounded(queue)},
                  {"queue", Bounded(queue)},
                  {"vendorId", vid},
                  {"productId", pid},
                  {"present", false}};
    queue_fields(entry, queue);
    peripherals.push_back(std::move(entry));
  }

  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - started_steady_);
  std::string version_text(version);
  while (!version_text.empty() && version_text.back() == '\n') version_text.pop_back();
  Json document = {
      {"posnodeUid", config.PosnodeId},
      {"identifier", config.Identifier},
      {"version", version_text},
      {"startedAt", Rfc3339Utc(started_)},
      {"uptimeSeconds", uptime.count()},
      {"activated", !config.ConnectionString.empty()},
      {"broker", {{"connected", links.broker_connected}, {"host", Bounded(broker_host)}}},
      {"backend",
       {{"healthy", links.backend_healthy ? Json(*links.backend_healthy) : Json(nullptr)},
        {"checkedAt", TimeOrNull(links.backend_checked_at)}}},
      {"peripherals", std::move(peripherals)},
      {"jobJournal", {{"available", !(journal_ && !journal_->Available())}}},
      {"events",
       {{"exchange", Bounded(events.exchange)},
        {"publishing", events.publishing},
        {"offReason", events.off_reason.empty() ? Json(nullptr) : Json(Bounded(events.off_reason))},
        {"waiting", events.waiting},
        {"dropped", events.dropped},
        {"lastSeq", events.last_seq}}},
      {"host", HostFigures()}};
  // Names and refusal texts are outside input: bytes that are not UTF-8
  // become U+FFFD rather than an exception or an invalid document.
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

stats::PageInputs StatusView::Inputs() const {
  return stats::PageInputs{.pos_node = [this] { return readPosnodeConf(); },
                           .queues = [this] { return queues_.Snapshot(); },
                           .queue_refusals = [this] { return queues_.Refusals(); },
                           .target_hosts = [this] { return TargetHosts(); }};
}

stats::posNode StatusView::readPosnodeConf() const {
  stats::posNode node;
  {
    StateGuard guard(state_lock_);
    node.Id = config_.Lookup(guard, kPosnodeIdVar).value_or("");
    node.Identifier = config_.Lookup(guard, kIdentifierVar).value_or("");
    node.ActivationCode = config_.Lookup(guard, kActivationCodeVar).value_or("");
  }
  node.JobJournalUnavailable = journal_ && !journal_->Available();
  if (events_) node.EventsOff = events_->state().off_reason;
  for (const auto& record : registry_.List()) {
    const peripheral::CompactPeripheral p = record->toCompactPeripheral();
    std::optional<peripheral::PrinterStatus> printer;
    if (record->Type == apispec_v2::kReceiptPrinter && record->Device) {
      printer = record->Device->printer_status();
    }
    node.Peripherals.push_back(stats::PeripheralView{
        .Event = p.Event,
        .PeripheralUid = p.PeripheralUid,
        .Type = p.Type,
        .Name = p.Name,
        .Supported = p.Supported,
        .PrinterStatus = printer ? peripheral::PrinterStateWords(printer->state) : ""});
  }
  return node;
}

std::vector<std::string> StatusView::TargetHosts() const {
  StateGuard guard(state_lock_);
  std::string broker = config_.Lookup(guard, kRabbitMQIpVar).value_or("");
  if (broker.empty()) broker = UriHost(config_.config(guard).ConnectionString);
  return {config_.Lookup(guard, kPuppetIpVar).value_or(""), broker,
          config_.Lookup(guard, kNetsIpVar).value_or("")};
}

}  // namespace posnode::core
