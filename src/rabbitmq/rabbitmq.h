// The self-healing broker connection and the queue request/reply server.
//
// A Connection redials the broker after the connection is lost. Serve
// keeps one queue served through every loss: on its own thread it declares
// the queue, sets prefetch 1, consumes it and answers each request, and
// after a loss of the channel, the consumer or the connection it does all
// of that again on the current connection. Every retry waits a fixed
// interval (5 s) and a small random part of it, and runs without limit.
//
// Thread-safety: all members may be called from any thread. Each object
// owns the threads of its recovery tasks and joins them when destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "base/shared_cell.h"
#include "rabbitmq/client.h"

namespace posnode::rabbitmq {

// The names of the queues the service has opened, for the status page,
// each with whether it is served now. A name is never removed.
class QueueList {
 public:
  // Records `name` as served.
  void Add(const std::string& name) { SetServed(name, true); }
  // Served again also clears what Refused recorded.
  void SetServed(const std::string& name, bool served);
  // A copy taken under the list's lock: name -> served now.
  std::map<std::string, bool> Snapshot() const;

  // Records why `name` is not served (a declaration or a consume the
  // broker refuses, or a standby consumer of a quorum queue), until the
  // queue is served again. Only Refusals lists a queue that was never served.
  void Refused(const std::string& name, const std::string& why);
  // A copy taken under the list's lock: name -> why it is refused.
  std::map<std::string, std::string> Refusals() const;

  // Told, outside the list's lock, when a queue is refused for a new
  // reason (`why`), and when a refused queue is served again (nothing).
  using Observer =
      std::function<void(const std::string& name, const std::optional<std::string>& why)>;
  void SetObserver(Observer observer);

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool> names_;           // guarded by mu_
  std::map<std::string, std::string> refused_;  // guarded by mu_
  Observer observer_;                           // guarded by mu_
};

// How the served queues are declared. A classic queue lives on one node of
// a cluster; a quorum queue is replicated over the cluster's nodes and
// served from whichever holds its leader.
enum class QueueType { kClassic, kQuorum };
// "classic" or "quorum"; nothing for any other text.
std::optional<QueueType> QueueTypeFromName(std::string_view name);
const char* QueueTypeName(QueueType type);

// The queue.declare arguments of a served queue of `type`. A quorum queue
// asks for a single active consumer: RabbitMQ does not hold a second
// exclusive consumer of a quorum queue off, so this is what keeps the
// requests of one queue with one server at a time.
Arguments ServedQueueArguments(QueueType type);

// What a 406 refusal of a queue declaration means, for the log and the
// status page: "the broker holds it as a classic queue, this box declares
// it as a quorum queue (POSNODE_QUEUE_TYPE); ...", or for another argument
// "the broker holds it with x-max-length '10', this box declares it with
// '20'; ...". Nothing when `error` is not such a refusal.
std::optional<std::string> DescribeRefusal(const Error& error);

class ClientConnection;

// DescribeRefusal for a declaration of `queue` as `type` that `client`'s
// broker refused, with what a probe on a channel of `client` adds: which
// queue a quorum declaration met when the refusal names only its single
// active consumer. The probe cannot create a queue, also when `queue` has
// been deleted since the refusal.
std::optional<std::string> ExplainRefusal(ClientConnection& client, const std::string& queue,
                                          QueueType type, const Error& error,
                                          std::stop_token stop = {});

struct DialOptions {
  ClientOptions client{};
  std::chrono::milliseconds retry_interval{5000};
  // Each retry waits `retry_interval` and up to this part of it more, at
  // random, so that boxes that lost the broker at the same moment do not
  // all come back at the same moment.
  double retry_jitter = 0.2;
  // Where Serve records the queues it opens; a fresh list when null.
  std::shared_ptr<QueueList> queue_list{};
  QueueType queue_type = QueueType::kClassic;  // how Serve declares its queues
};

// `interval` and a random part of at most `jitter` times it, never less
// than `interval`.
std::chrono::milliseconds Jittered(std::chrono::milliseconds interval, double jitter);

// What a request handler answers. Only `text` and `headers` are sent; a handler that fails
// puts what the back office should see into `text`.
struct HandlerReply {
  std::string text;
  std::optional<Error> error{};
  Table headers{};                         // sent with the reply
  std::string content_type{"text/plain"};  // the reply's content type
};
// A request as its handler sees it.
struct Request {
  std::string body;                       // the command, byte for byte
  std::optional<std::string> message_id;  // the sender's id for it, if any
  bool redelivered = false;               // the broker delivered it before
};
using Handler = std::function<HandlerReply(const Request& request)>;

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

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Dials `url` (amqp:// or amqps://). A failure returns the client's error
  // and starts nothing; on success the redial task runs until the
  // Connection is destroyed. A stop request gives the dial up at once (see
  // ClientConnection::Open), as the Connection's destruction does a redial.
  static Result<std::shared_ptr<Connection>> Dial(const std::string& url, DialOptions options = {},
                                                  std::stop_token stop = {});
  ~Connection();

  // Serves `queue`: declares it (durable, of the options' queue type), sets
  // prefetch 1, consumes it exclusively (a classic queue) or as its single
  // active consumer (a quorum queue) and answers every request with `action`'s text
  // on the default exchange to the request's reply-to, then acknowledges
  // it. Logs "Open queue: <name>" once the broker has confirmed the
  // consumer. Returns after a set-up failure, having logged it; otherwise
  // serves until `stop` is requested (never, in the service), healing its
  // channel and consumer after every loss. Once open, a queue that cannot
  // be set up again (declared since with other arguments, a right taken
  // away) is retried without end; the failure is logged with the set-up
  // texts at most once a minute, the queue list shows the queue as not
  // served meanwhile, and "<name>: served again" is logged when it is. A
  // declaration refused for its arguments (406) is explained in a second
  // line (DescribeRefusal) and recorded in the queue list. While one Serve of a queue runs
  // on this connection, another Serve of the same queue returns at once:
  // the first one heals, a second would only compete with it. The calling
  // thread becomes the queue's serving thread for good (HandOffWakeUps);
  // `answering` says whether it runs `action` too.
  void Serve(const std::string& queue, Handler action, std::stop_token stop = {},
             Answering answering = Answering::kOnServingThread);

  // True when `queue` exists and has a consumer. While a Serve of this
  // connection holds a consumer of `queue` on the current client connection
  // (the broker confirmed it, and neither cancelled it nor closed its
  // channel), that is the answer, with no word to the broker: an idle box
  // costs the broker no channel for its checks. Otherwise it is asked on a
  // channel of the current client connection that is closed again at once
  // (no healing, no thread). A missing queue logs "Failed to inspect queue '<name>':
  // <error>" and answers false, as does a lost connection. Once the dial's
  // stop is requested it answers false at once, without a word.
  bool HasConsumer(const std::string& queue);

  std::shared_ptr<ClientConnection> current() const { return current_.load(); }
  QueueList& queue_list() const { return *options_.queue_list; }
  // How long the next retry waits: the interval and its random part.
  std::chrono::milliseconds RetryDelay() const;

 private:
  Connection(std::string url, DialOptions options, std::shared_ptr<ClientConnection> first,
             std::stop_token stop);
  void Redial(std::stop_token stop);
  // After `lost` was lost: waits until the redial has replaced it, or one
  // retry delay, whichever comes first; false once `stop` is requested.
  bool WaitForRedial(const std::shared_ptr<ClientConnection>& lost, std::stop_token stop);

  // Constant after construction.
  const std::string url_;
  const DialOptions options_;
  // The dial's stop: a request for it ends every wait for the broker of
  // HasConsumer.
  const std::stop_token stop_;

  SharedCell<ClientConnection> current_;
  // Told when the redial replaced the current client connection.
  std::mutex redialled_mu_;
  std::condition_variable_any redialled_;
  // A queue a Serve runs for, and its consumer while it has one.
  struct Served {
    std::weak_ptr<ClientConnection> on;        // the consumer's client connection
    std::weak_ptr<DeliveryStream> deliveries;  // closed when the consumer ends
  };
  std::mutex serving_mu_;
  std::map<std::string, Served> serving_;  // guarded by serving_mu_
  std::jthread redial_;
};

}  // namespace posnode::rabbitmq
