#include "core/status_view.h"

namespace posnode::core {
namespace {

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

}  // namespace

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
