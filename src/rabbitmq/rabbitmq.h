// The self-healing broker connection and the queue request/reply server.
//
// A Connection redials the broker after the connection is lost; a Channel
// opens a replacement after its channel is closed; a consumer started with
// Channel::Consume subscribes again on the replacement. Callers keep the
// same Connection and Channel while the client objects behind them are
// exchanged. Every retry waits a fixed interval (5 s) and a small random
// part of it, runs without limit and logs nothing.
//
// Thread-safety: all members may be called from any thread. Each object
// owns the threads of its recovery tasks and joins them when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "base/result.h"
#include "base/shared_cell.h"
#include "rabbitmq/client.h"

namespace posnode::rabbitmq {

// The names of the queues the service serves, for the status page.
class QueueList {
 public:
  void Add(const std::string& name);
  // A copy taken under the list's lock.
  std::map<std::string, bool> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool> names_;  // guarded by mu_
};

struct DialOptions {
  ClientOptions client{};
  std::chrono::milliseconds retry_interval{5000};
  // Each retry waits `retry_interval` and up to this part of it more, at
  // random, so that boxes that lost the broker at the same moment do not
  // all come back at the same moment.
  double retry_jitter = 0.2;
  // Where Serve records the queues it opens; a fresh list when null.
  std::shared_ptr<QueueList> queue_list{};
};

// `interval` and a random part of at most `jitter` times it, never less
// than `interval`.
std::chrono::milliseconds Jittered(std::chrono::milliseconds interval, double jitter);

// What a request handler answers. Only `text` is sent; a handler that fails
// puts what the back office should see into `text`.
struct HandlerReply {
  std::string text;
  std::optional<Error> error{};
};
using Handler = std::function<HandlerReply(const std::string& request)>;

// Where a served queue's handler runs.
enum class Answering {
  // On the serving thread: for handlers that wait on anything (a USB
  // transfer, a file), so the connection's other queues and its heartbeats
  // never wait for them.
  kOnServingThread,
  // On the connection's I/O thread, as each request arrives: for handlers
  // that answer from memory at once. A request then costs no hand-off
  // between threads at all.
  kOnIoThread,
};

// The deliveries of a self-renewing consumer, in arrival order. The reader
// takes each straight from the consumer's current subscription, so a
// delivery passes to the reader only when the reader asks for it; after a
// loss the next subscription takes over. Never closed.
class DeliveryQueue {
 public:
  // Waits for the next delivery; nothing only when `stop` is requested.
  std::optional<Delivery> Receive(std::stop_token stop = {});

 private:
  friend class Channel;
  // Makes `stream` the subscription the reader takes from.
  void Attach(std::shared_ptr<DeliveryStream> stream);

  std::mutex mu_;
  std::condition_variable_any attached_;
  std::shared_ptr<DeliveryStream> current_;  // guarded by mu_
};

class Channel;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Dials `url` (amqp:// or amqps://). A failure returns the client's error
  // and starts nothing; on success the redial task runs until the
  // Connection is destroyed. A stop request gives the dial up at once (see
  // ClientConnection::Open), as the Connection's destruction does a redial.
  static Result<std::shared_ptr<Connection>> Dial(const std::string& url, DialOptions options = {},
                                                  std::stop_token stop = {});
  ~Connection();

  // Opens a channel on the current client connection.
  Result<std::shared_ptr<rabbitmq::Channel>> Channel();

  // Serves `queue`: declares it (durable, classic), sets prefetch 1,
  // consumes it exclusively and answers every request with `action`'s text
  // on the default exchange to the request's reply-to, then acknowledges
  // it. Logs "Open queue: <name>" once the broker has confirmed the
  // consumer. Returns after a set-up failure, having logged it; otherwise
  // serves until `stop` is requested (never, in the service), healing its
  // channel and consumer after every loss. While one Serve of a queue runs
  // on this connection, another Serve of the same queue returns at once:
  // the first one heals, a second would only compete with it. The calling
  // thread becomes the queue's serving thread for good (HandOffWakeUps);
  // `answering` says whether it runs `action` too.
  void Serve(const std::string& queue, Handler action, std::stop_token stop = {},
             Answering answering = Answering::kOnServingThread);

  // True when `queue` exists and has a consumer, asked on a channel of the
  // current client connection that is closed again at once (no healing, no
  // thread). A missing queue logs "Failed to inspect queue '<name>':
  // <error>" and answers false, as does a lost connection.
  bool HasConsumer(const std::string& queue);

  std::shared_ptr<ClientConnection> current() const { return current_.load(); }
  QueueList& queue_list() const { return *options_.queue_list; }
  // How long the next retry waits: the interval and its random part.
  std::chrono::milliseconds RetryDelay() const;

 private:
  Connection(std::string url, DialOptions options, std::shared_ptr<ClientConnection> first);
  void Redial(std::stop_token stop);

  // Constant after construction.
  const std::string url_;
  const DialOptions options_;

  SharedCell<ClientConnection> current_;
  std::mutex serving_mu_;
  std::set<std::string> serving_;  // guarded by serving_mu_: queues a Serve runs for
  std::jthread redial_;
};

class Channel {
 public:
  ~Channel();

  // Closes the channel for good. A second call returns an error and sends
  // nothing.
  Result<void> Close();
  bool IsClosed() const { return closed_.load() == 1; }

  // Starts a consumer that subscribes again after every loss and returns at
  // once; its deliveries arrive on the returned hand-off queue, which is
  // never closed while the channel lives.
  std::shared_ptr<DeliveryQueue> Consume(const std::string& queue, const std::string& consumer,
                                         bool autoAck, bool exclusive, bool noLocal, bool noWait,
                                         const Table& args);

  // True when the queue exists and has a consumer. A missing queue logs
  // "Failed to inspect queue '<name>': <error>" and answers false.
  bool HasConsumer(const std::string& queueName);

  std::shared_ptr<ClientChannel> current() const { return current_.load(); }

 private:
  friend class Connection;
  Channel(std::shared_ptr<Connection> owner, std::shared_ptr<ClientChannel> first);
  void Reopen(std::stop_token stop);
  void Resubscribe(std::stop_token stop, std::string queue, std::string consumer, bool autoAck,
                   bool exclusive, bool noLocal, Table args, std::shared_ptr<DeliveryQueue> out);

  // Constant after construction.
  const std::shared_ptr<Connection> owner_;

  std::atomic<int32_t> closed_{0};
  SharedCell<ClientChannel> current_;
  std::mutex mu_;
  std::vector<std::jthread> subscriptions_;  // guarded by mu_
  std::jthread reopen_;
};

}  // namespace posnode::rabbitmq
