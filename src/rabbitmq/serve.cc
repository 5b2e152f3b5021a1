#include "base/clock.h"
#include "base/log.h"
#include "rabbitmq/rabbitmq.h"

namespace posnode::rabbitmq {
namespace {

// How often a queue that cannot be served again logs why.
constexpr std::chrono::minutes kFailureLogInterval{1};

// A consumer of one queue: the channel it runs on and its deliveries.
struct Subscription {
  std::shared_ptr<ClientChannel> channel;
  std::shared_ptr<DeliveryStream> deliveries;
};

// Why a subscription failed. `what` is set for a failure before the
// consume (a set-up failure); a refused consume (another consumer holds the
// queue) has none and is retried.
struct SubscribeError {
  const char* what;
  Error error;
};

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
                      Publishing{.content_type = "text/plain",
                                 .correlation_id = request.correlation_id,
                                 .reply_to = std::nullopt,
                                 .body = std::move(reply.text),
                                 .headers = std::move(reply.headers)},
                      request.delivery_tag);
}

std::expected<Subscription, SubscribeError> Subscribe(ClientConnection& client,
                                                      const std::string& queue, QueueType type,
                                                      DeliveryHandler on_io_thread) {
  auto channel = client.OpenChannel();
  if (!channel) return std::unexpected(SubscribeError{"Failed to open a channel", channel.error()});
  auto declared = (*channel)->QueueDeclare(queue, /*passive=*/false, /*durable=*/true,
                                           /*exclusive=*/false, /*auto_delete=*/false,
                                           ServedQueueArguments(type));
  if (!declared) {
    (void)(*channel)->Close();
    return std::unexpected(SubscribeError{"Failed to declare a queue", declared.error()});
  }
  if (auto qos = (*channel)->Qos(0, 1, false); !qos) {
    (void)(*channel)->Close();
    return std::unexpected(SubscribeError{"Failed to set QoS", qos.error()});
  }
  // A quorum queue's single active consumer does the exclusive consume's work.
  auto deliveries = (*channel)->Consume(declared->queue, "consumer-" + declared->queue,
                                        /*no_ack=*/false,
                                        /*exclusive=*/type == QueueType::kClassic,
                                        /*no_local=*/false, {}, std::move(on_io_thread));
  if (!deliveries) {
    (void)(*channel)->Close();
    return std::unexpected(SubscribeError{nullptr, deliveries.error()});
  }
  return Subscription{*channel, *deliveries};
}

// Why the broker refuses `queue`'s declaration, for the operator. RabbitMQ
// compares x-single-active-consumer before x-queue-type, so a quorum
// declaration of a queue held without it (a classic queue, or a quorum
// queue declared elsewhere without it) names that argument alone. The
// queue is then declared once more with the type alone, which changes
// nothing on a queue that exists, to learn which of the two it is.
std::optional<std::string> ExplainRefusal(ClientConnection& client, const std::string& queue,
                                          QueueType type, const Error& error) {
  auto refusal = DescribeRefusal(error);
  if (!refusal || type != QueueType::kQuorum ||
      error.text().find("'x-single-active-consumer'") == std::string::npos) {
    return refusal;
  }
  auto channel = client.OpenChannel();
  if (!channel) return refusal;
  auto probed = (*channel)->QueueDeclare(queue, /*passive=*/false, /*durable=*/true,
                                         /*exclusive=*/false, /*auto_delete=*/false,
                                         {{"x-queue-type", QueueTypeName(type)}});
  if (!probed) return DescribeRefusal(probed.error()).value_or(*refusal);
  (void)(*channel)->Close();
  return "the broker holds it as a quorum queue without a single active consumer, this box "
         "declares it with one (x-single-active-consumer); not served until the two agree";
}

}  // namespace

void Connection::Serve(const std::string& queue, Handler action, std::stop_token stop,
                       Answering answering) {
  {
    std::lock_guard<std::mutex> lock(serving_mu_);
    if (!serving_.insert(queue).second) return;  // served already, healing itself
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
  if (answering == Answering::kOnIoThread) {
    on_io_thread = [action, queue, max_body_bytes](Delivery request) {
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
  // Whether a set-up failure after the queue opened was logged, and when last.
  bool failure_logged = false;
  std::chrono::steady_clock::time_point logged_at{};
  while (!stop.stop_requested()) {
    std::shared_ptr<ClientConnection> client = current();
    auto subscribed = Subscribe(*client, queue, options_.queue_type, on_io_thread);
    if (!subscribed) {
      const SubscribeError& failed = subscribed.error();
      // Arguments the broker will not take: what the operator has to change.
      auto report_refusal = [&] {
        if (auto refusal = ExplainRefusal(*client, queue, options_.queue_type, failed.error)) {
          log::Printf("queue %s: %s", queue.c_str(), refusal->c_str());
          queue_list().Refused(queue, *refusal);
        }
      };
      if (!opened && failed.what != nullptr) {
        log::Error(failed.what, failed.error.text());
        report_refusal();
        return;
      }
      // A lost connection is the redial's to heal, and a consume refused
      // while another consumer holds the queue is its turn to wait; any
      // other failure would leave the queue unserved without a word.
      if (opened && failed.what != nullptr && client->IsOpen()) {
        const auto now = std::chrono::steady_clock::now();
        if (!failure_logged || now - logged_at >= kFailureLogInterval) {
          log::Error(failed.what, failed.error.text());
          report_refusal();
          failure_logged = true;
          logged_at = now;
        }
      }
      // On a lost connection, the next attempt waits for the redial rather
      // than a retry step that may end just before it.
      if (!client->IsOpen() ? !WaitForRedial(client, stop) : !SleepFor(stop, RetryDelay())) break;
      continue;
    }
    if (!opened) {
      // The broker has confirmed the consumer.
      log::Printf("Open queue: %s", queue.c_str());
      opened = true;
    } else if (failure_logged) {
      log::Printf("%s: served again", queue.c_str());
      failure_logged = false;
    }
    queue_list().SetServed(queue, true);
    Subscription& subscription = *subscribed;
    // Answering on the I/O thread, the stream only closes when the consumer ends.
    while (auto request = subscription.deliveries->Receive(stop)) {
      SendAnswer(*subscription.channel, *request, Answer(*request, action, queue, max_body_bytes));
    }
    // The channel goes with its consumer (when the broker cancelled the
    // consumer, the channel itself is still open).
    (void)subscription.channel->Close();
    if (stop.stop_requested()) break;
    queue_list().SetServed(queue, false);
    if (!client->IsOpen() ? !WaitForRedial(client, stop) : !SleepFor(stop, RetryDelay())) break;
  }
}

}  // namespace posnode::rabbitmq
