/*
 * Holds the retry delay, the queue list's bookkeeping, the queue-type helpers, the reading of 406
 * refusals and the self-healing Connection. QueueList keeps its maps under one mutex and calls its
 * observer only after releasing it. Dial opens the first client connection and then starts the
 * redial thread. That thread waits on the current client's WaitClosed, sleeps a jittered delay and
 * reopens until it succeeds, then swaps `current_` and wakes WaitForRedial. HasConsumer answers
 * from Serve's live consumer when it can, and otherwise asks the broker with a passive
 * declaration.
 */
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
  // The observer is copied under the lock and called after it is released, so an observer that
  // calls back into the list does not deadlock on `mu_`.
  Observer told;
  {
    std::lock_guard<std::mutex> lock(mu_);
    names_[name] = served;
    // The observer hears only when a recorded refusal was actually cleared. Marking a queue not
    // served keeps its refusal.
    if (served && refused_.erase(name) > 0) told = observer_;
  }
  if (told) told(name, std::nullopt);
}

void QueueList::Refused(const std::string& name, const std::string& why) {
  Observer told;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, inserted] = refused_.try_emplace(name, why);
    // Repeating the same reason is silent; a new reason replaces the old one and is reported.
    if (!inserted && it->second == why) return;
    it->second = why;
    told = observer_;
  }
  if (told) told(name, why);
}

void QueueList::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

std::map<std::string, std::string> QueueList::Refusals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

// --- queue types ---

std::optional<QueueType> QueueTypeFromName(std::string_view name) {
  if (name == "classic") return QueueType::kClassic;
  if (name == "quorum") return QueueType::kQuorum;
  return std::nullopt;
}

const char* QueueTypeName(QueueType type) {
  // Any value other than kQuorum is named "classic".
  return type == QueueType::kQuorum ? "quorum" : "classic";
}

Arguments ServedQueueArguments(QueueType type) {
  if (type == QueueType::kQuorum) {
    return {{"x-queue-type", "quorum"}, {"x-single-active-consumer", true}};
  }
  return {{"x-queue-type", "classic"}};
}

namespace {

// One side of RabbitMQ's "received X but current is Y": "'v'", "the value
// 'v' of type 't'" or "none" (the argument is not set).
std::string ArgumentValue(std::string_view side) {
  // "the value 'quorum' of type 'longstr'" becomes "'quorum'"; "none" has no quote and is returned
  // as it stands.
  const size_t open = side.find('\'');
  if (open == std::string_view::npos) return std::string(side);
  const size_t close = side.find('\'', open + 1);
  if (close == std::string_view::npos) return std::string(side);
  return "'" + std::string(side.substr(open + 1, close - open - 1)) + "'";
}

}  // namespace

std::optional<std::string> DescribeRefusal(const Error& error) {
  // Exception (406) Reason: "PRECONDITION_FAILED - inequivalent arg
  // 'x-queue-type' for queue 'q' in vhost '/': received 'quorum' but current
  // is 'classic'"
  std::string_view text = error.text();
  // Without this, the held value, which runs to the end of the text, would keep the closing quote.
  if (text.ends_with('"')) text.remove_suffix(1);  // the quote around the broker's reason
  constexpr std::string_view kArg = "inequivalent arg '";
  constexpr std::string_view kReceived = ": received ";
  constexpr std::string_view kCurrent = " but current is ";
  if (text.find("(406)") == std::string_view::npos) return std::nullopt;
  const size_t arg = text.find(kArg);
  if (arg == std::string_view::npos) return std::nullopt;
  const size_t arg_end = text.find('\'', arg + kArg.size());
  // A find that starts at npos returns npos, so the single check below covers a missing quote, a
  // missing ": received " and a missing " but current is ".
  const size_t received = text.find(kReceived, arg_end);
  const size_t current = text.find(kCurrent, received);
  if (arg_end == std::string_view::npos || received == std::string_view::npos ||
      current == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string name(text.substr(arg + kArg.size(), arg_end - arg - kArg.size()));
  std::string_view rest(text);
  std::string asked = ArgumentValue(
      rest.substr(received + kReceived.size(), current - received - kReceived.size()));
  std::string held = ArgumentValue(rest.substr(current + kCurrent.size()));
  if (name == "x-queue-type") {
    auto bare = [](const std::string& value) {
      // Strips the surrounding quotes: "'classic'" becomes "classic", while "none" is kept. The
      // example above then reads "the broker holds it as a classic queue, this box declares it as
      // a quorum queue ...".
      return value.size() >= 2 && value.front() == '\'' ? value.substr(1, value.size() - 2) : value;
    };
    return "the broker holds it as a " + bare(held) + " queue, this box declares it as a " +
           bare(asked) + " queue (POSNODE_QUEUE_TYPE); not served until the two agree";
  }
  return "the broker holds it with " + name + " " + held + ", this box declares it with " + asked +
         "; not served until the two agree";
}

std::map<std::string, bool> QueueList::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return names_;
}

// --- Connection ---

Result<std::shared_ptr<Connection>> Connection::Dial(const std::string& url, DialOptions options,
                                                     std::stop_token stop) {
  // The redials go on where the dials left off among the broker's addresses.
  if (!options.client.turn) options.client.turn = std::make_shared<DialTurn>();
  auto first = ClientConnection::Open(url, options.client, stop);
  // A failed first dial returns before any Connection or thread exists.
  if (!first) return std::unexpected(first.error());
  if (!options.queue_list) options.queue_list = std::make_shared<QueueList>();
  std::shared_ptr<Connection> connection(new Connection(url, std::move(options), *first, stop));
  // The destructor stops and joins this thread before any member is destroyed, so the raw pointer
  // is never used after the object goes.
  connection->redial_ =
      std::jthread([raw = connection.get()](std::stop_token stop) { raw->Redial(stop); });
  return connection;
}

Connection::Connection(std::string url, DialOptions options,
                       std::shared_ptr<ClientConnection> first, std::stop_token stop)
    : url_(std::move(url)),
      options_(std::move(options)),
      stop_(std::move(stop)),
      current_(std::move(first)) {}

Connection::~Connection() {
  // The redial stops first, so it cannot store a new client after the current one has been closed.
  redial_.request_stop();
  if (redial_.joinable()) redial_.join();
  if (auto client = current_.load()) client->Close();
}

void Connection::Redial(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::shared_ptr<ClientConnection> client = current_.load();
    std::optional<Error> notice = client->WaitClosed(stop);
    // Only a loss, reported as an Error, leads to redialling.
    if (!notice) return;  // closed in an orderly way, or stopping
    while (true) {
      // Every attempt, the first included, waits a fresh jittered delay. A stop during the wait
      // ends the task.
      if (!SleepFor(stop, RetryDelay())) return;
      auto redialled = ClientConnection::Open(url_, options_.client, stop);
      if (redialled) {
        current_.store(*redialled);
        { std::lock_guard<std::mutex> lock(redialled_mu_); }
        redialled_.notify_all();
        break;
      }
    }
  }
}

bool Connection::WaitForRedial(const std::shared_ptr<ClientConnection>& lost,
                               std::stop_token stop) {
  std::unique_lock<std::mutex> lock(redialled_mu_);
  // Wakes when the current client differs from `lost`, after one retry delay, or on stop. Only the
  // stop makes it return false.
  redialled_.wait_for(lock, stop, RetryDelay(), [&] { return current() != lost; });
  return !stop.stop_requested();
}

bool Connection::HasConsumer(const std::string& queue) {
  Served served;
  {
    std::lock_guard<std::mutex> lock(serving_mu_);
    if (auto it = serving_.find(queue); it != serving_.end()) served = it->second;
  }
  auto on = served.on.lock();
  auto deliveries = served.deliveries.lock();
  // The queue has this box's own consumer: it exists, and has one.
  if (on && on == current() && on->IsOpen() && deliveries && !deliveries->closed()) return true;
  auto channel = current()->OpenChannel(stop_);
  // A channel that cannot be opened is answered false without a log line.
  if (!channel) return false;
  // A passive declaration never creates the queue; its declare-ok carries the consumer count.
  auto declared = (*channel)->QueueDeclare(queue, /*passive=*/true, /*durable=*/true,
                                           /*exclusive=*/true, /*auto_delete=*/false, {}, stop_);
  if (!declared) {
    if (declared.error().kind() == ErrorKind::kCancelled) return false;  // stopping
    // The broker closed the channel with the error.
    log::Printf("Failed to inspect queue '%s': %s", queue.c_str(), declared.error().text().c_str());
    return false;
  }
  (void)(*channel)->Close(stop_);
  return declared->consumer_count > 0;
}

}  // namespace posnode::rabbitmq
