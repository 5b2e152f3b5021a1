// A queue's requests carried out on a peripheral, each keyed one at most
// once with the job journal.
#include <algorithm>

#include "base/log.h"
#include "base/percent.h"
#include "peripheral/peripheral.h"

namespace posnode::peripheral {
namespace {

// The value of the reply's printer status header, or empty.
std::string PrinterStatusOf(const rabbitmq::HandlerReply& reply) {
  auto it = std::find_if(reply.headers.begin(), reply.headers.end(),
                         [](const auto& header) { return header.first == kPrinterStatusHeader; });
  return it == reply.headers.end() ? std::string() : it->second;
}

rabbitmq::HandlerReply OnceOnly(const Peripheral& record, const Peripherals& registry,
                                JobJournal& journal, const rabbitmq::Request& request) {
  const std::string queue = record.MessageQueueName();
  const std::string& id = *request.message_id;
  // The sender chose its bytes: a line feed in it must not forge a log line.
  const std::string logged_id = PercentEncode(id);
  JobJournal::Job known = journal.Find(queue, id);
  if (known.state == JobJournal::State::kFinished) {
    log::Printf("%s: job %s answered from the journal, not printed again", queue.c_str(),
                logged_id.c_str());
    rabbitmq::HandlerReply reply{known.text};
    if (known.failed) reply.error = Error("failed before, as recorded in the journal");
    if (!known.printer_status.empty()) {
      reply.headers.emplace_back(kPrinterStatusHeader, known.printer_status);
    }
    return reply;
  }
  if (known.state == JobJournal::State::kStarted) {
    // It was started and never finished: it may have printed. A person decides.
    log::Printf("%s: job %s unconfirmed: started before and never finished, not run again",
                queue.c_str(), logged_id.c_str());
    registry.NotifyJobUnconfirmed(record, id, "started before and never finished");
    return {"", Error("unconfirmed job")};
  }
  if (!journal.Start(queue, id)) return record.Action(registry, request.body);
  rabbitmq::HandlerReply reply = record.Action(registry, request.body);
  if (!reply.error) {
    journal.Finish(queue, id, reply.text, /*failed=*/false, PrinterStatusOf(reply));
  } else if (reply.error->kind() == ErrorKind::kIncomplete) {
    // Part of it may have reached the device: it stays started, unconfirmed.
    log::Printf("%s: job %s unconfirmed: %s", queue.c_str(), logged_id.c_str(),
                reply.error->text().c_str());
    registry.NotifyJobUnconfirmed(record, id, reply.error->text());
  } else {
    // Nothing reached the device: a retry may run it.
    journal.Forget(queue, id);
  }
  return reply;
}

}  // namespace

bool ActsOnTheDevice(const Peripheral& record, const std::string& body) {
  if (record.isPrinter()) return true;
  return record.isCashDrawer() && body == "open";
}

rabbitmq::Handler BindAction(std::shared_ptr<const Peripheral> record, const Peripherals& registry,
                             JobJournal* journal) {
  return [record = std::move(record), &registry, journal](const rabbitmq::Request& request) {
    // An empty id is no id: a sender that sets it on every message would
    // otherwise have every job after its first answered from the journal.
    // A request that only reads (a drawer's "status") needs no journal: it
    // may run again, and must not push print jobs out of its bound.
    if (journal == nullptr || !request.message_id || request.message_id->empty() ||
        !ActsOnTheDevice(*record, request.body)) {
      return record->Action(registry, request.body);
    }
    return OnceOnly(*record, registry, *journal, request);
  };
}

}  // namespace posnode::peripheral
