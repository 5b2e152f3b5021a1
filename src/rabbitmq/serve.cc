#include <atomic>

#include "base/clock.h"
#include "base/log.h"
#include "base/percent.h"
#include "rabbitmq/rabbitmq.h"

namespace posnode::rabbitmq {
namespace {

// How often a queue that cannot be served again logs why.
constexpr std::chrono::minutes kFailureLogInterval{1};

// A consumer of one queue: the channel it runs on, its deliveries, and how
// many consumers the queue had before it (a quorum queue gives its requests
// to the first: with one there already, this one waits as a standby).
struct Subscription {
  std::shared_ptr<ClientChannel> channel;
  std::shared_ptr<DeliveryStream> deliveries;
  uint32_t consumers_before = 0;
};

// Why a subscription failed: what failed, in the set-up texts, and whether
// it was the consume (retried: another consumer may hold the queue).
struct SubscribeError {
  const char* what;
  Error error;
  bool consume = false;
};

// Whether a refused consume means another consumer holds the queue
// exclusively: its turn to wait, nothing to report.
bool HeldByAnother(const Error& error) {
  return error.text().find("in exclusive use") != std::string::npos;
}

// The answer to one request: the handler's, or a refusal of a body too
// large to have been read.
HandlerReply Answer(Delivery& request, const Handler& action, const std::string& queue,
                    size_t max_body_bytes) {
  if (!request.body_dropped) {
    // The body moves to the handler: a print job is held once.
    return action(Request{.body = std::move(request.body),
                          .message_id = request.message_id,
                          .redelivered = request.redelivered});
  }
  // Never handled: the requester learns why, the request is acknowledged.
  HandlerReply reply;
  reply.text = "request refused: " + std::to_string(request.body_size) + " bytes, more than the " +
               std::to_string(max_body_bytes) + " bytes a request may have";
  log::Printf("%s: %s", queue.c_str(), reply.text.c_str());
  return reply;
}

void SendAnswer(ClientChannel& channel, const Delivery& request, HandlerReply reply) {
  channel.ReplyAndAck(request.reply_to.value_or(""),
                      Publishing{.content_type = std::move(reply.content_type),
                                 .correlation_id = request.correlation_id,
                                 .reply_to = std::nullopt,
                                 .body = std::move(reply.text),
                                 .headers = std::move(reply.headers)},
                      request.delivery_tag);
}

std::expected<Subscription, SubscribeError> Subscribe(ClientConnection& client,
                                                      const std::string& queue, QueueType type,
                                                      DeliveryHandler on_io_thread,
                                                      std::stop_token stop) {
  auto channel = client.OpenChannel(stop);
  if (!channel) return std::unexpected(SubscribeError{"Failed to open a channel", channel.error()});
  auto fail = [&](const char* what, Error error, bool consume = false) {
    (void)(*channel)->CloseAsync();  // nothing waits for the broker's word
    return std::unexpected(SubscribeError{what, std::move(error), consume});
  };
  auto declared = (*channel)->QueueDeclare(queue, /*passive=*/false, /*durable=*/true,
                                           /*exclusive=*/false, /*auto_delete=*/false,
                                           ServedQueueArguments(type), stop);
  if (!declared) return fail("Failed to declare a queue", declared.error());
  if (auto qos = (*channel)->Qos(0, 1, false, stop); !qos) {
    return fail("Failed to set QoS", qos.error());
  }
  // A quorum queue's single active consumer does the exclusive consume's work.
  auto deliveries = (*channel)->Consume(declared->queue, "consumer-" + declared->queue,
                                        /*no_ack=*/false,
                                        /*exclusive=*/type == QueueType::kClassic,
                                        /*no_local=*/false, {}, std::move(on_io_thread), stop);
  if (!deliveries) return fail("Failed to consume a queue", deliveries.error(), /*consume=*/true);
  return Subscription{*channel, *deliveries, declared->consumer_count};
}

}  // namespace

// RabbitMQ compares x-single-active-consumer before x-queue-type, so a
// quorum declaration of a queue held without it (a classic queue, or a
// quorum queue declared elsewhere without it) names that argument alone. A
// probe learns which of the two it is: a declaration with the type and an
// initial group size that is not a number. A queue that exists is compared
// argument by argument, the type before the group size, so the probe is
// refused on the type (a classic queue) or on the group size (a quorum
// queue); a queue deleted meanwhile fails the arguments' check that comes
// before any creation. Either way the probe creates nothing.
std::optional<std::string> ExplainRefusal(ClientConnection& client, const std::string& queue,
                                          QueueType type, const Error& error,
                                          std::stop_token stop) {
  auto refusal = DescribeRefusal(error);
  if (!refusal || type != QueueType::kQuorum ||
      error.text().find("'x-single-active-consumer'") == std::string::npos) {
    return refusal;
  }
  auto channel = client.OpenChannel(stop);
  if (!channel) return refusal;
  constexpr char kGroupSize[] = "x-quorum-initial-group-size";
  auto probed = (*channel)->QueueDeclare(
      queue, /*passive=*/false, /*durable=*/true, /*exclusive=*/false, /*auto_delete=*/false,
      {{"x-queue-type", QueueTypeName(type)}, {kGroupSize, std::string("not a number")}}, stop);
  if (probed) {  // no broker we know takes it; nothing learnt
    (void)(*channel)->Close(stop);
    return refusal;
  }
  const std::string& text = probed.error().text();
  if (text.find(std::string("inequivalent arg '") + kGroupSize + "'") != std::string::npos) {
    return "the broker holds it as a quorum queue without a single active consumer, this box "
           "declares it with one (x-single-active-consumer); not served until the two agree";
  }
  return DescribeRefusal(probed.error()).value_or(*refusal);
}

void Connection::Serve(const std::string& queue, Handler action, std::stop_token stop,
                       Answering answering) {
  {
    std::lock_guard<std::mutex> lock(serving_mu_);
    if (!serving_.try_emplace(queue).second) return;  // served already, healing itself
  }
  struct Leave {
    Connection& connection;
    const std::string& queue;
    ~Leave() {
      std::lock_guard<std::mutex> lock(connection.serving_mu_);
      connection.serving_.erase(queue);
    }
  } leave{*this, queue};

  // One thread does it all: it subscribes, handles each request in turn and
  // hands the reply and the acknowledgement to the I/O thread in one go,
  // and after a loss (of the channel, the consumer or the connection)
  // subscribes again on the current connection, with prefetch 1 again.
  HandOffWakeUps();
  const size_t max_body_bytes = options_.client.max_body_bytes;
  DeliveryHandler on_io_thread;
  // Set by the I/O thread's first answer: a standby is the active consumer.
  auto answered_on_io_thread = std::make_shared<std::atomic<bool>>(false);
  if (answering == Answering::kOnIoThread) {
    on_io_thread = [action, queue, max_body_bytes, answered_on_io_thread](Delivery request) {
      answered_on_io_thread->store(true);
      auto channel = request.channel.lock();
      if (!channel) {
        // Closed: the broker gives the request to the next consumer.
        LogReplyAndAckLost();
        return;
      }
      SendAnswer(*channel, request, Answer(request, action, queue, max_body_bytes));
    };
  }
  bool opened = false;
  // Whether a failure after the queue opened (or a refused consume) was
  // logged, and when last.
  bool failure_logged = false;
  std::chrono::steady_clock::time_point logged_at{};
  while (!stop.stop_requested()) {
    std::shared_ptr<ClientConnection> client = current();
    auto subscribed = Subscribe(*client, queue, options_.queue_type, on_io_thread, stop);
    if (!subscribed) {
      if (stop.stop_requested()) break;
      const SubscribeError& failed = subscribed.error();
      // The broker's text may hold values that whoever declared the queue
      // chose: a line feed in it must not forge a log line.
      auto log_failure = [&] {
        log::Error(failed.what, PercentEncodeLine(failed.error.text()));
        if (failed.consume) {
          queue_list().Refused(queue, "the broker refuses this box's consumer (" +
                                          failed.error.text() +
                                          "); not served until that changes");
          return;
        }
        // Arguments the broker will not take: what the operator has to change.
        if (auto refusal = ExplainRefusal(*client, queue, options_.queue_type, failed.error, stop)) {
          log::Printf("queue %s: %s", queue.c_str(), PercentEncodeLine(*refusal).c_str());
          queue_list().Refused(queue, *refusal);
        }
      };
      if (!opened && !failed.consume) {
        log_failure();
        return;
      }
      // A lost connection is the redial's to heal, and a consume refused
      // while another consumer holds the queue is its turn to wait; any
      // other failure, a consume refused for another reason (a read right
      // taken away) included, would leave the queue unserved without a word.
      if (client->IsOpen() && !(failed.consume && HeldByAnother(failed.error))) {
        const auto now = std::chrono::steady_clock::now();
        if (!failure_logged || now - logged_at >= kFailureLogInterval) {
          log_failure();
          failure_logged = true;
          logged_at = now;
        }
      }
      // On a lost connection, the next attempt waits for the redial rather
      // than a retry step that may end just before it.
      if (!client->IsOpen() ? !WaitForRedial(client, stop) : !SleepFor(stop, RetryDelay())) break;
      continue;
    }
    Subscription& subscription = *subscribed;
    {
      std::lock_guard<std::mutex> lock(serving_mu_);
      serving_[queue] = Served{client, subscription.deliveries};
    }
    // A quorum queue that has a consumer already gives this one nothing
    // while that one lives (it may be this box's own, from before a network
    // blip, that the broker has not yet found dead): a standby, not served.
    bool standby =
        options_.queue_type == QueueType::kQuorum && subscription.consumers_before > 0;
    answered_on_io_thread->store(false);
    auto now_served = [&] {
      if (!opened) {
        // The broker has confirmed the consumer, and gives it the requests.
        log::Printf("Open queue: %s", queue.c_str());
        opened = true;
      } else if (failure_logged) {
        log::Printf("%s: served again", queue.c_str());
      }
      failure_logged = false;
      queue_list().SetServed(queue, true);
    };
    if (standby) {
      log::Printf("%s: waiting as a standby: another consumer of the queue is active, and this "
                  "box is given its requests only once that one is gone",
                  queue.c_str());
      queue_list().SetServed(queue, false);
      queue_list().Refused(queue, "standby: another consumer of the queue was active when this "
                                  "box subscribed; this box takes over when it goes, and shows "
                                  "as served from the first request it is given");
      failure_logged = true;  // "served again" once it is given the requests
    } else {
      now_served();
    }
    // Answering on the I/O thread, the stream only closes when the consumer
    // ends. RabbitMQ tells a standby nothing when it becomes the active
    // consumer (and a passive declaration counts only the active one): the
    // first request it is given tells.
    while (!stop.stop_requested()) {
      std::optional<Delivery> request =
          standby ? subscription.deliveries->ReceiveFor(RetryDelay(), stop)
                  : subscription.deliveries->Receive(stop);
      if (standby && (request || answered_on_io_thread->load())) {
        standby = false;
        now_served();
      }
      // Nothing: a stop, the consumer's end, or a standby's wait that ran out.
      if (!request) {
        if (stop.stop_requested() || subscription.deliveries->closed()) break;
        continue;
      }
      // Its acknowledgement could not reach the broker, which will deliver
      // it again: carried out now, it would be carried out twice.
      if (!subscription.channel->IsOpen()) {
        log::Printf("%s: a request came on a channel that is gone; the broker delivers it again",
                    queue.c_str());
        continue;
      }
      SendAnswer(*subscription.channel, *request, Answer(*request, action, queue, max_body_bytes));
    }
    {
      std::lock_guard<std::mutex> lock(serving_mu_);
      serving_[queue] = Served{};
    }
    // The channel goes with its consumer (when the broker cancelled the
    // consumer, the channel itself is still open). A stop does not wait for
    // the broker's word: when the connection closes next, its close covers it.
    if (stop.stop_requested()) {
      (void)subscription.channel->CloseAsync();
      break;
    }
    (void)subscription.channel->Close(stop);
    queue_list().SetServed(queue, false);
    if (!client->IsOpen() ? !WaitForRedial(client, stop) : !SleepFor(stop, RetryDelay())) break;
  }
}

}  // namespace posnode::rabbitmq
