#include <algorithm>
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

void QueueList::SetServed(const std::string& name, bool served) {
  std::lock_guard<std::mutex> lock(mu_);
  names_[name] = served;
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

}  // namespace posnode::rabbitmq
