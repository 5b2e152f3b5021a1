// A queue's requests carried out on a peripheral, each keyed one at most
// once with the job journal.
#include "base/log.h"
#include "peripheral/peripheral.h"

namespace posnode::peripheral {
namespace {

rabbitmq::HandlerReply OnceOnly(const Peripheral& record, const Peripherals& registry,
                                JobJournal& journal, const rabbitmq::Request& request) {
  const std::string queue = record.MessageQueueName();
  const std::string& id = *request.message_id;
  JobJournal::Job known = journal.Find(queue, id);
  if (known.state == JobJournal::State::kFinished) {
    log::Printf("%s: job %s answered from the journal, not printed again", queue.c_str(),
                id.c_str());
    if (known.failed) return {known.text, Error("failed before, as recorded in the journal")};
    return {known.text};
  }
  if (known.state == JobJournal::State::kStarted) {
    // It was started and never finished: it may have printed. A person decides.
    log::Printf("%s: job %s unconfirmed: started before and never finished, not run again",
                queue.c_str(), id.c_str());
    return {"", Error("unconfirmed job")};
  }
  if (!journal.Start(queue, id)) return record.Action(registry, request.body);
  rabbitmq::HandlerReply reply = record.Action(registry, request.body);
  if (!reply.error) {
    journal.Finish(queue, id, reply.text, /*failed=*/false);
  } else if (reply.error->kind() == ErrorKind::kIncomplete) {
    // Part of it may have reached the device: it stays started, unconfirmed.
    log::Printf("%s: job %s unconfirmed: %s", queue.c_str(), id.c_str(),
                reply.error->text().c_str());
  } else {
    // Nothing reached the device: a retry may run it.
    journal.Forget(queue, id);
  }
  return reply;
}

}  // namespace

rabbitmq::Handler BindAction(std::shared_ptr<const Peripheral> record, const Peripherals& registry,
                             JobJournal* journal) {
  return [record = std::move(record), &registry, journal](const rabbitmq::Request& request) {
    if (journal == nullptr || !request.message_id) return record->Action(registry, request.body);
    return OnceOnly(*record, registry, *journal, request);
  };
}

}  // namespace posnode::peripheral
