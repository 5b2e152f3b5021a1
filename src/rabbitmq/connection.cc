#include <algorithm>
#include <condition_variable>
#include <random>

#include "base/clock.h"
#include "base/log.h"
#include "rabbitmq/rabbitmq.h"

namespace posnode::rabbitmq {

std::chrono::milliseconds Jittered(std::chrono::milliseconds interval, double jitter) {
  thread_local std::minstd_rand random(std::random_device{}());
  const auto most = static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(interval.count()) * std::max(jitter, 0.0));
  if (most <= 0) return interval;
  return interval + std::chrono::milliseconds(
                        std::uniform_int_distribution<std::chrono::milliseconds::rep>(0, most)(random));
}

std::chrono::milliseconds Connection::RetryDelay() const {
  return Jittered(options_.retry_interval, options_.retry_jitter);
}

// --- QueueList ---

void QueueList::Add(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  names_[name] = true;
}

std::map<std::string, bool> QueueList::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return names_;
}

// --- Connection ---

Result<std::shared_ptr<Connection>> Connection::Dial(const std::string& url, DialOptions options,
                                                     std::stop_token stop) {
  auto first = ClientConnection::Open(url, options.client, stop);
  if (!first) return std::unexpected(first.error());
  if (!options.queue_list) options.queue_list = std::make_shared<QueueList>();
  std::shared_ptr<Connection> connection(new Connection(url, std::move(options), *first));
  connection->redial_ =
      std::jthread([raw = connection.get()](std::stop_token stop) { raw->Redial(stop); });
  return connection;
}

Connection::Connection(std::string url, DialOptions options,
                       std::shared_ptr<ClientConnection> first)
    : url_(std::move(url)), options_(std::move(options)), current_(std::move(first)) {}

Connection::~Connection() {
  redial_.request_stop();
  if (redial_.joinable()) redial_.join();
  if (auto client = current_.load()) client->Close();
}

void Connection::Redial(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::shared_ptr<ClientConnection> client = current_.load();
    std::optional<Error> notice = client->WaitClosed(stop);
    if (!notice) return;  // closed in an orderly way, or stopping
    while (true) {
      if (!SleepFor(stop, RetryDelay())) return;
      auto redialled = ClientConnection::Open(url_, options_.client, stop);
      if (redialled) {
        current_.store(*redialled);
        break;
      }
    }
  }
}

Result<std::shared_ptr<Channel>> Connection::Channel() {
  auto client = current_.load()->OpenChannel();
  if (!client) return std::unexpected(client.error());
  std::shared_ptr<rabbitmq::Channel> channel(new rabbitmq::Channel(shared_from_this(), *client));
  channel->reopen_ =
      std::jthread([raw = channel.get()](std::stop_token stop) { raw->Reopen(stop); });
  return channel;
}

// --- Channel ---

Channel::Channel(std::shared_ptr<Connection> owner, std::shared_ptr<ClientChannel> first)
    : owner_(std::move(owner)), current_(std::move(first)) {}

Channel::~Channel() {
  (void)Close();
  reopen_.request_stop();
  if (reopen_.joinable()) reopen_.join();
  std::vector<std::jthread> subscriptions;
  {
    std::lock_guard<std::mutex> lock(mu_);
    subscriptions.swap(subscriptions_);
  }
  subscriptions.clear();  // requests stop and joins each
}

Result<void> Channel::Close() {
  int32_t open = 0;
  if (!closed_.compare_exchange_strong(open, 1)) return Fail(kNotOpen);
  return current_.load()->Close();
}

void Channel::Reopen(std::stop_token stop) {
  while (true) {
    std::shared_ptr<ClientChannel> client = current_.load();
    std::optional<Error> notice = client->WaitClosed(stop);
    if (!notice || IsClosed() || stop.stop_requested()) {
      (void)Close();
      return;
    }
    while (true) {
      if (!SleepFor(stop, owner_->RetryDelay()) || IsClosed()) return;
      auto reopened = owner_->current()->OpenChannel();
      if (!reopened) continue;
      if (IsClosed()) {
        (void)(*reopened)->Close();
        return;
      }
      current_.store(*reopened);
      break;
    }
  }
}

std::shared_ptr<DeliveryQueue> Channel::Consume(const std::string& queue,
                                                const std::string& consumer, bool autoAck,
                                                bool exclusive, bool noLocal, bool /*noWait*/,
                                                const Table& args) {
  auto out = std::make_shared<DeliveryQueue>();
  std::lock_guard<std::mutex> lock(mu_);
  subscriptions_.emplace_back([=, this](std::stop_token stop) {
    Resubscribe(stop, queue, consumer, autoAck, exclusive, noLocal, args, out);
  });
  return out;
}

void Channel::Resubscribe(std::stop_token stop, std::string queue, std::string consumer,
                          bool autoAck, bool exclusive, bool noLocal, Table args,
                          std::shared_ptr<DeliveryQueue> out) {
  while (!stop.stop_requested()) {
    auto stream = current_.load()->Consume(queue, consumer, autoAck, exclusive, noLocal, args);
    if (stream) {
      out->Attach(*stream);
      (*stream)->WaitClosed(stop);  // the channel closed or the broker cancelled the consumer
    }
    if (!SleepFor(stop, owner_->RetryDelay()) || IsClosed()) return;
  }
}

// --- DeliveryQueue ---

void DeliveryQueue::Attach(std::shared_ptr<DeliveryStream> stream) {
  std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(stream);
  attached_.notify_all();
}

std::optional<Delivery> DeliveryQueue::Receive(std::stop_token stop) {
  std::shared_ptr<DeliveryStream> stream;
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Wait for a subscription other than the one that just ran dry.
      if (!attached_.wait(lock, stop, [&] { return current_ && current_ != stream; })) break;
      stream = current_;
    }
    if (auto delivery = stream->Receive(stop)) return delivery;
  }
  return std::nullopt;
}

bool Connection::HasConsumer(const std::string& queue) {
  auto channel = current()->OpenChannel();
  if (!channel) return false;
  auto declared = (*channel)->QueueDeclare(queue, /*passive=*/true, /*durable=*/true,
                                           /*exclusive=*/true, /*auto_delete=*/false, {});
  if (!declared) {
    // The broker closed the channel with the error.
    log::Printf("Failed to inspect queue '%s': %s", queue.c_str(), declared.error().text().c_str());
    return false;
  }
  (void)(*channel)->Close();
  return declared->consumer_count > 0;
}

bool Channel::HasConsumer(const std::string& queueName) {
  auto declared = current_.load()->QueueDeclare(queueName, /*passive=*/true, /*durable=*/true,
                                                /*exclusive=*/true, /*auto_delete=*/false, {});
  if (!declared) {
    log::Printf("Failed to inspect queue '%s': %s", queueName.c_str(),
                declared.error().text().c_str());
    return false;
  }
  return declared->consumer_count > 0;
}

}  // namespace posnode::rabbitmq
