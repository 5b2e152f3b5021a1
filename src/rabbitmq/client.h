// The AMQP 0-9-1 client on rabbitmq-c: one connection and its channels.
//
// rabbitmq-c's connection state is not thread-safe and services heartbeats
// only while the program calls into it. So each ClientConnection owns one
// I/O thread that alone touches the rabbitmq-c state: it sends heartbeats,
// reads frames, hands deliveries to their consumer's stream, and runs the
// operations other threads ask for (channel open and close, declarations,
// qos, consume, publish, ack), each as a request to that thread.
//
// A ClientConnection or ClientChannel does not heal: once lost it stays
// lost, and its WaitClosed() reports why. The self-healing Connection of
// rabbitmq.h and its Serve exchange these objects.
//
// Thread-safety: every public member may be called from any thread except
// the I/O thread itself; a delivery handler on the I/O thread may call the
// operations that do not wait (the ...Async ones and ReplyAndAck).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/dial.h"
#include "base/pending.h"
#include "base/queue.h"
#include "base/result.h"

namespace posnode::rabbitmq {

// A message's headers: text values only.
using Table = std::vector<std::pair<std::string, std::string>>;
// Arguments of a declaration or a consumer: text, boolean or integer values.
using FieldValue = std::variant<std::string, bool, int64_t>;
using Arguments = std::vector<std::pair<std::string, FieldValue>>;

struct ClientOptions {
  int heartbeat_seconds = 10;
  std::chrono::milliseconds connect_timeout{30000};  // TCP connect; then TLS and AMQP handshakes
  std::string ca_file;  // amqps: the CA certificates to trust; empty for the system trust store
  // A delivery with a larger body is read off the wire and dropped: it
  // arrives with `body_dropped` set and an empty body.
  size_t max_body_bytes = 16 * 1024 * 1024;
  // amqp:// to a name with several addresses: where each dial begins (see
  // DialTurn); each dial starts at the first address when null. amqps://
  // dials through rabbitmq-c, which tries the addresses in the resolver's
  // order every time, skipping those that refuse the connection.
  std::shared_ptr<DialTurn> turn{};
  Resolver resolve{};  // the system's resolver when empty
};

class ClientChannel;

// A message as it arrives.
struct Delivery {
  std::string body;
  uint64_t body_size = 0;     // as the broker announced it
  bool body_dropped = false;  // larger than ClientOptions::max_body_bytes
  std::optional<std::string> reply_to;
  std::optional<std::string> correlation_id;
  std::optional<std::string> content_type;
  std::optional<std::string> message_id;
  Table headers;             // those with text values
  bool redelivered = false;  // the broker delivered it before
  uint64_t delivery_tag = 0;
  std::string consumer_tag;
  std::string routing_key;  // as it was published
  // The channel the message came on; acknowledgements go there. Weak, so
  // that a queued delivery never keeps a connection alive.
  std::weak_ptr<ClientChannel> channel;

  Result<void> Ack(bool multiple) const;
  // Queues the acknowledgement; the returned Pending holds its result.
  Pending<Result<void>> AckAsync(bool multiple) const;
};

// A message to publish.
struct Publishing {
  std::optional<std::string> content_type{};
  std::optional<std::string> correlation_id{};
  std::optional<std::string> reply_to{};
  std::string body{};
  bool persistent = false;  // delivery mode 2 when set; left out otherwise
  std::optional<std::string> message_id{};
  std::optional<std::string> expiration{};  // milliseconds, as AMQP's text
  Table headers{};                          // left out when empty
};

struct DeclareOk {
  std::string queue;
  uint32_t message_count = 0;
  uint32_t consumer_count = 0;
};

// Deliveries of one consumer, in arrival order. Closed when the consumer
// ends: its channel closed or the broker cancelled it.
using DeliveryStream = BlockingQueue<Delivery>;
// Takes a delivery on the I/O thread itself; see ClientChannel::Consume.
using DeliveryHandler = std::function<void(Delivery)>;
// Takes the broker's word on published messages of a channel in confirm
// mode, on the I/O thread: the message numbered `tag` (1 for the first
// publish after ConfirmSelect, and so on), or every one up to it when
// `multiple`, was taken (`ack`) or lost (not `ack`: a nack).
using ConfirmHandler = std::function<void(uint64_t tag, bool multiple, bool ack)>;

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  // Dials an AMQP URI (amqp:// or amqps://) with SASL PLAIN, the heartbeat
  // of `options` and the client capabilities connection.blocked,
  // consumer_cancel_notify, basic.nack and publisher_confirms. A stop
  // request ends the dial at once (an error of kind kCancelled): the TCP
  // connect of amqp:// and the AMQP handshake of both schemes; the connect
  // and TLS handshake of amqps:// run inside rabbitmq-c, bounded only by the
  // connect time-out.
  static Result<std::shared_ptr<ClientConnection>> Open(const std::string& url,
                                                        const ClientOptions& options,
                                                        std::stop_token stop = {});
  ~ClientConnection();

  // Waits until the connection ends: returns the cause of a loss, or nothing
  // after an orderly Close() (or when `stop` is requested).
  std::optional<Error> WaitClosed(std::stop_token stop);
  bool IsOpen() const;

  // Like every operation that waits for the broker, it gives up with an
  // error of kind kCancelled once `stop` is requested or the connection is
  // being closed (the operation itself may still run).
  Result<std::shared_ptr<ClientChannel>> OpenChannel(std::stop_token stop = {});
  // How many channels the broker has opened for this connection.
  uint64_t ChannelsOpened() const;
  // Closes the connection in an orderly way and stops the I/O thread. It
  // waits for the broker's close-ok a little while only: past that, or when
  // the I/O thread is still waiting for a broker that does not answer, the
  // socket is shut and the connection ends without it.
  void Close();

 private:
  friend class ClientChannel;
  struct ChannelState;
  using Command = std::function<void(bool connection_alive)>;

  ClientConnection() = default;
  void Loop(std::stop_token stop);
  void HandleFrame(const void* frame);
  // A header or body frame of a delivery (I/O thread only).
  void HandleContent(const void* frame);
  // Queues `op` for the I/O thread; operations run in the order queued.
  template <typename T>
  Pending<Result<T>> Submit(std::function<Result<T>()> op);
  // Queues `command` and wakes the I/O thread (unless it is the caller);
  // false, and nothing queued, once the connection is closed.
  bool Queue(Command command);
  bool OnIoThread() const;
  // Runs `op` on the I/O thread and waits for its result, or until `stop`
  // is requested or Close() begins.
  template <typename T>
  Result<T> Call(std::function<Result<T>()> op, std::stop_token stop = {});
  // Marks the connection lost (I/O thread only).
  void Lost(Error cause);
  void ChannelLost(uint16_t id, std::optional<Error> cause);
  // The error for a server or library exception in `reply`, after answering
  // a channel or connection close (I/O thread only).
  Error ReplyError(const void* reply, uint16_t channel);
  void Wake();

  // Touched only by the I/O thread once it runs (and by Open before).
  void* state_ = nullptr;  // amqp_connection_state_t
  int wake_fd_ = -1;       // eventfd the I/O thread polls beside the socket
  int socket_fd_ = -1;     // the connection's socket; constant once the I/O thread runs
  uint16_t channel_max_ = 0;
  size_t max_body_bytes_ = 0;
  // Deliveries whose content is still arriving, and how many body bytes of
  // each came, by channel.
  std::map<uint16_t, Delivery> arriving_;
  std::map<uint16_t, uint64_t> received_;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  bool open_ = true;                                            // guarded by mu_
  bool close_requested_ = false;                                // guarded by mu_
  bool io_done_ = false;                                        // guarded by mu_
  uint64_t channels_opened_ = 0;                                // guarded by mu_
  std::optional<Error> cause_;                                  // guarded by mu_
  std::deque<Command> commands_;                                // guarded by mu_
  std::map<uint16_t, std::shared_ptr<ChannelState>> channels_;  // guarded by mu_

  // Requested when Close() begins: every call waiting for the broker gives up.
  std::stop_source closing_;
  std::jthread io_;
};

class ClientChannel : public std::enable_shared_from_this<ClientChannel> {
 public:
  ~ClientChannel() = default;

  uint16_t id() const { return id_; }
  bool IsOpen() const;
  // Waits until the channel ends: the cause when the broker or a lost
  // connection closed it, nothing after Close() (or when `stop` is requested).
  std::optional<Error> WaitClosed(std::stop_token stop);

  // The operations that wait for the broker give up as OpenChannel does.
  Result<DeclareOk> QueueDeclare(const std::string& name, bool passive, bool durable,
                                 bool exclusive, bool auto_delete, const Arguments& args,
                                 std::stop_token stop = {});
  Result<void> Qos(uint32_t prefetch_size, uint16_t prefetch_count, bool global,
                   std::stop_token stop = {});
  Result<void> ExchangeDeclare(const std::string& name, const std::string& type, bool passive,
                               bool durable, const Arguments& args, std::stop_token stop = {});
  Result<void> QueueBind(const std::string& queue, const std::string& exchange,
                         const std::string& routing_key, std::stop_token stop = {});
  // Puts the channel in confirm mode; the broker's acks and nacks of the
  // messages published on it from then on go to `on_confirm`, on the I/O
  // thread (it must return at once). None come once the channel is closed.
  Result<void> ConfirmSelect(ConfirmHandler on_confirm, std::stop_token stop = {});
  // The consumer's deliveries come on the returned stream, or, when
  // `on_io_thread` is given, go to it on the I/O thread as each completes
  // (it must return at once, and may queue operations such as
  // ReplyAndAck). Either way the stream closes when the consumer ends.
  Result<std::shared_ptr<DeliveryStream>> Consume(const std::string& queue,
                                                  const std::string& consumer_tag, bool no_ack,
                                                  bool exclusive, bool no_local,
                                                  const Arguments& args,
                                                  DeliveryHandler on_io_thread = {},
                                                  std::stop_token stop = {});
  Result<void> Publish(const std::string& exchange, const std::string& routing_key, bool mandatory,
                       bool immediate, const Publishing& message);
  Result<void> Ack(uint64_t delivery_tag, bool multiple);
  // Queue the operation without waiting; operations on one connection run
  // in the order they were queued.
  Pending<Result<void>> PublishAsync(const std::string& exchange, const std::string& routing_key,
                                     bool mandatory, bool immediate, const Publishing& message);
  Pending<Result<void>> AckAsync(uint64_t delivery_tag, bool multiple);
  // A request's answer: publishes `reply` on the default exchange to
  // `reply_to` and then acknowledges `delivery_tag`, as one operation of the
  // I/O thread, without waiting for it (called on the I/O thread, it is done
  // before it returns). The acknowledgement goes whether or not the reply
  // went out; each failure is logged there ("Failed to publish a message:
  // ...", "Failed to acknowledge a message: ..."), both when the channel or
  // the connection is gone (the broker then delivers the request again).
  void ReplyAndAck(const std::string& reply_to, Publishing reply, uint64_t delivery_tag);
  // channel.close with reply code 200, waiting for close-ok.
  Result<void> Close(std::stop_token stop = {});
  // The same without waiting.
  Pending<Result<void>> CloseAsync();

 private:
  friend class ClientConnection;
  ClientChannel(std::shared_ptr<ClientConnection> connection,
                std::shared_ptr<ClientConnection::ChannelState> state, uint16_t id)
      : connection_(std::move(connection)), state_(std::move(state)), id_(id) {}

  // ReplyAndAck's work (I/O thread only).
  void SendReplyAndAck(const std::string& reply_to, const Publishing& reply,
                       uint64_t delivery_tag);

  // Constant after construction.
  const std::shared_ptr<ClientConnection> connection_;
  const std::shared_ptr<ClientConnection::ChannelState> state_;
  const uint16_t id_;
};

// For a thread that serves a queue: the I/O thread hands it each request
// and then goes to sleep, so waking it must not switch to it at once (the
// I/O thread would only be switched back to finish and sleep). Puts the
// calling thread in the kernel's batch class, which differs from the
// normal one only in that its wake-ups do not preempt the running thread.
// The I/O thread itself stays normal, so that the broker's requests wake it
// at once. Best effort: a kernel that refuses leaves the thread as it was.
void HandOffWakeUps();

// The error text of an operation on a channel or connection that is closed.
inline constexpr char kNotOpen[] = "Exception (504) Reason: \"channel/connection is not open\"";

// Logs what an answer that could not go out leaves undone: "Failed to
// publish a message" and "Failed to acknowledge a message", each with kNotOpen.
void LogReplyAndAckLost();

}  // namespace posnode::rabbitmq
