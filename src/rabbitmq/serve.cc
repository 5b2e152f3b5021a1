#include <condition_variable>

#include "base/log.h"
#include "rabbitmq/rabbitmq.h"

namespace posnode::rabbitmq {
namespace {

// Handles the requests of one queue, one at a time, in arrival order.
void ServeRequests(std::stop_token stop, DeliveryQueue& deliveries, const Handler& action,
                   Channel& channel, const std::string& queue, size_t max_body_bytes) {
  while (auto request = deliveries.Receive(stop)) {
    HandlerReply reply;
    if (request->body_dropped) {
      // Never handled: the requester learns why, the request is acknowledged.
      reply.text = "request refused: " + std::to_string(request->body_size) +
                   " bytes, more than the " + std::to_string(max_body_bytes) +
                   " bytes a request may have";
      log::Printf("%s: %s", queue.c_str(), reply.text.c_str());
    } else {
      reply = action(request->body);
    }
    Publishing message{.content_type = "text/plain",
                       .correlation_id = request->correlation_id,
                       .reply_to = std::nullopt,
                       .body = std::move(reply.text)};
    // Both go to the I/O thread at once, the reply first; the request is
    // acknowledged whether or not the reply went out.
    auto published =
        channel.current()->PublishAsync("", request->reply_to.value_or(""), false, false, message);
    auto acked = request->AckAsync(false);
    if (auto result = published.Wait(); !result) {
      log::Error("Failed to publish a message", result.error().text());
    }
    if (auto result = acked.Wait(); !result) {
      log::Error("Failed to acknowledge a message", result.error().text());
    }
  }
}

}  // namespace

void Connection::Serve(const std::string& queue, Handler action, std::stop_token stop) {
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
  auto opened = Channel();
  if (!opened) {
    log::Error("Failed to open a channel", opened.error().text());
    return;
  }
  std::shared_ptr<rabbitmq::Channel> channel = *opened;
  auto declared = channel->current()->QueueDeclare(queue, /*passive=*/false, /*durable=*/true,
                                                   /*exclusive=*/false, /*auto_delete=*/false,
                                                   {{"x-queue-type", "classic"}});
  if (!declared) {
    log::Error("Failed to declare a queue", declared.error().text());
    (void)channel->Close();
    return;
  }
  if (auto qos = channel->current()->Qos(0, 1, false); !qos) {
    log::Error("Failed to set QoS", qos.error().text());
    (void)channel->Close();
    return;
  }
  std::shared_ptr<DeliveryQueue> deliveries =
      channel->Consume(declared->queue, "consumer-" + declared->queue, /*autoAck=*/false,
                       /*exclusive=*/true, /*noLocal=*/false, /*noWait=*/false, {});
  std::jthread serving([&](std::stop_token serving_stop) {
    ServeRequests(serving_stop, *deliveries, action, *channel, queue,
                  options_.client.max_body_bytes);
  });
  if (deliveries->WaitSubscribed(stop)) {
    log::Printf("Open queue: %s", queue.c_str());
    queue_list().Add(queue);
  }

  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, stop, [] { return false; });
  // Only tests stop serving: the channel goes, and the consumer with it.
  serving.request_stop();
  serving.join();
  (void)channel->Close();
}

}  // namespace posnode::rabbitmq
