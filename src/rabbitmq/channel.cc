// The operations of a channel, each run by the connection's I/O thread.
#include "base/log.h"
#include "rabbitmq/client.h"
#include "rabbitmq/client_internal.h"

#include <amqp.h>

#include <vector>

namespace posnode::rabbitmq {

using internal::Bytes;
using internal::Conn;
using internal::Consumer;
using internal::Text;

namespace {

// The arguments as an AMQP table, pointing into `args`; `entries` owns the
// entry array.
amqp_table_t ToTable(const Arguments& args, std::vector<amqp_table_entry_t>& entries) {
  // The table returned points into entries' buffer and into the strings in args, so both must
  // outlive the broker call that sends it.
  entries.clear();
  for (const auto& [key, value] : args) {
    amqp_table_entry_t entry{};
    entry.key = Bytes(key);
    // Text becomes a UTF-8 field and bool a boolean field; any other alternative is read as
    // int64_t, and std::get throws if the variant holds something else.
    if (const auto* text = std::get_if<std::string>(&value)) {
      entry.value.kind = AMQP_FIELD_KIND_UTF8;
      entry.value.value.bytes = Bytes(*text);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
      entry.value.value.boolean = *flag ? 1 : 0;
    } else {
      entry.value.kind = AMQP_FIELD_KIND_I64;
      entry.value.value.i64 = std::get<int64_t>(value);
    }
    entries.push_back(entry);
  }
  return amqp_table_t{static_cast<int>(entries.size()), entries.data()};
}

// The headers as an AMQP table of text values.
amqp_table_t ToTable(const Table& args, std::vector<amqp_table_entry_t>& entries) {
  // Every header value is sent as text.
  entries.clear();
  for (const auto& [key, value] : args) {
    amqp_table_entry_t entry{};
    entry.key = Bytes(key);
    entry.value.kind = AMQP_FIELD_KIND_UTF8;
    entry.value.value.bytes = Bytes(value);
    entries.push_back(entry);
  }
  return amqp_table_t{static_cast<int>(entries.size()), entries.data()};
}

// The properties of `message`, pointing into it and into `headers`, the
// storage of its header table: both must outlive their use.
amqp_basic_properties_t Properties(const Publishing& message,
                                   std::vector<amqp_table_entry_t>& headers) {
  // Zero-initialised, so _flags starts empty and only the properties set below are sent.
  amqp_basic_properties_t props{};
  if (message.content_type) {
    props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = Bytes(*message.content_type);
  }
  if (message.correlation_id) {
    props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = Bytes(*message.correlation_id);
  }
  if (message.reply_to) {
    props._flags |= AMQP_BASIC_REPLY_TO_FLAG;
    props.reply_to = Bytes(*message.reply_to);
  }
  if (message.message_id) {
    props._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
    props.message_id = Bytes(*message.message_id);
  }
  if (message.expiration) {
    props._flags |= AMQP_BASIC_EXPIRATION_FLAG;
    props.expiration = Bytes(*message.expiration);
  }
  // Without the flag no delivery mode is sent at all, rather than an explicit transient mode.
  if (message.persistent) {
    props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
  }
  // Empty headers send no header table at all.
  if (!message.headers.empty()) {
    props._flags |= AMQP_BASIC_HEADERS_FLAG;
    props.headers = ToTable(message.headers, headers);
  }
  return props;
}

}  // namespace

// Queues op for the I/O thread. When the command runs on a connection that is no longer alive, op
// is skipped and the result is kNotOpen. When Queue refuses the command, the result is set at
// once, so a waiter never blocks on a command that will not run.
template <typename T>
Pending<Result<T>> ClientConnection::Submit(std::function<Result<T>()> op) {
  Pending<Result<T>> result;
  bool queued = Queue([result, op = std::move(op)](bool alive) {
    result.Set(alive ? op() : Result<T>(std::unexpected(Error(kNotOpen))));
  });
  if (!queued) result.Set(std::unexpected(Error(kNotOpen)));
  return result;
}

// Forwards the caller's stop token and the connection's closing_ token into one stop_source, so
// the wait ends on whichever fires first. A stop already requested fires its callback during
// construction. Call does not remove the queued command, which may still run after kCancelled is
// returned.
template <typename T>
Result<T> ClientConnection::Call(std::function<Result<T>()> op, std::stop_token stop) {
  Pending<Result<T>> pending = Submit<T>(std::move(op));
  std::stop_source either;
  std::stop_callback on_stop(stop, [&] { either.request_stop(); });
  std::stop_callback on_close(closing_.get_token(), [&] { either.request_stop(); });
  // Wait gives an empty optional when stopped before a result arrives.
  if (auto result = pending.Wait(either.get_token())) return std::move(*result);
  return Fail(ErrorKind::kCancelled, "cancelled while waiting for the broker");
}

// --- channels ---

Result<std::shared_ptr<ClientChannel>> ClientConnection::OpenChannel(std::stop_token stop) {
  // The I/O thread must never hold the last reference to its own
  // connection, so the lambda takes `this` and makes the reference that
  // goes to the new channel only when it succeeds.
  return Call<std::shared_ptr<ClientChannel>>([this]() -> Result<std::shared_ptr<ClientChannel>> {
    // The id is chosen on the I/O thread, so two opens cannot race for the same free number.
    amqp_connection_state_t conn = Conn(state_);
    uint16_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // channel_max_ of 0 means the broker set no limit, and 2047 is used instead. The candidate
      // != 0 test ends the loop when limit is 65535: 65535 + 1 wraps to 0 in uint16_t, which would
      // otherwise loop forever.
      const uint16_t limit = channel_max_ == 0 ? 2047 : channel_max_;
      for (uint16_t candidate = 1; candidate <= limit && candidate != 0; ++candidate) {
        if (!channels_.contains(candidate)) {
          id = candidate;
          break;
        }
      }
    }
    // Every id up to the limit is taken.
    if (id == 0) return Fail("no free channel");
    amqp_channel_open(conn, id);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) return std::unexpected(ReplyError(&reply, id));
    auto state = std::make_shared<ChannelState>(id);
    std::shared_ptr<ClientChannel> channel(new ClientChannel(shared_from_this(), state, id));
    // The channel is registered under mu_ so that IsOpen, WaitClosed and ChannelsOpened on other
    // threads see it consistently. The counter counts only successful opens.
    std::lock_guard<std::mutex> lock(mu_);
    state->channel = channel;
    channels_[id] = state;
    ++channels_opened_;
    return channel;
  }, stop);
}

uint64_t ClientConnection::ChannelsOpened() const {
  std::lock_guard<std::mutex> lock(mu_);
  return channels_opened_;
}

// The open flag is changed by the I/O thread, so it is read under the connection's mutex.
bool ClientChannel::IsOpen() const {
  std::lock_guard<std::mutex> lock(connection_->mu_);
  return state_->open;
}

std::optional<Error> ClientChannel::WaitClosed(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(connection_->mu_);
  // Returns once the channel is closed or stop is requested. After a stop it returns whatever
  // cause is stored, even though the channel may still be open.
  connection_->changed_.wait(lock, stop, [&] { return !state_->open; });
  return state_->cause;
}

Result<DeclareOk> ClientChannel::QueueDeclare(const std::string& name, bool passive, bool durable,
                                              bool exclusive, bool auto_delete,
                                              const Arguments& args, std::stop_token stop) {
  ClientConnection* c = connection_.get();
  // Captures by value so the command owns copies of name and args while it waits in the queue.
  // IsOpen is checked again on the I/O thread because the channel may close after the call is
  // made.
  return c->Call<DeclareOk>([=, this]() -> Result<DeclareOk> {
    if (!IsOpen()) return Fail(kNotOpen);
    amqp_connection_state_t conn = Conn(c->state_);
    std::vector<amqp_table_entry_t> entries;
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(
        conn, id_, Bytes(name), passive, durable, exclusive, auto_delete, ToTable(args, entries));
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
    // A null result or an abnormal reply are both turned into the broker's error for this channel.
    if (ok == nullptr || reply.reply_type != AMQP_RESPONSE_NORMAL) {
      return std::unexpected(c->ReplyError(&reply, id_));
    }
    // The returned name is the broker's, which matters when the queue was declared with an empty
    // name.
    return DeclareOk{Text(ok->queue), ok->message_count, ok->consumer_count};
  }, stop);
}

Result<void> ClientChannel::Qos(uint32_t prefetch_size, uint16_t prefetch_count, bool global,
                                std::stop_token stop) {
  ClientConnection* c = connection_.get();
  return c->Call<void>([=, this]() -> Result<void> {
    if (!IsOpen()) return Fail(kNotOpen);
    amqp_connection_state_t conn = Conn(c->state_);
    amqp_basic_qos(conn, id_, prefetch_size, prefetch_count, global);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
      return std::unexpected(c->ReplyError(&reply, id_));
    return {};
  }, stop);
}

Result<void> ClientChannel::ExchangeDeclare(const std::string& name, const std::string& type,
                                           bool passive, bool durable, const Arguments& args,
                                           std::stop_token stop) {
  ClientConnection* c = connection_.get();
  // The exchange is always declared neither auto-deleting nor internal.
  return c->Call<void>([=, this]() -> Result<void> {
    if (!IsOpen()) return Fail(kNotOpen);
    amqp_connection_state_t conn = Conn(c->state_);
    std::vector<amqp_table_entry_t> entries;
    amqp_exchange_declare(conn, id_, Bytes(name), Bytes(type), passive, durable,
                          /*auto_delete=*/false, /*internal=*/false, ToTable(args, entries));
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
      return std::unexpected(c->ReplyError(&reply, id_));
    return {};
  }, stop);
}

Result<void> ClientChannel::QueueBind(const std::string& queue, const std::string& exchange,
                                     const std::string& routing_key, std::stop_token stop) {
  ClientConnection* c = connection_.get();
  return c->Call<void>([=, this]() -> Result<void> {
    if (!IsOpen()) return Fail(kNotOpen);
    amqp_connection_state_t conn = Conn(c->state_);
    // Binds with an empty argument table.
    amqp_queue_bind(conn, id_, Bytes(queue), Bytes(exchange), Bytes(routing_key),
                    amqp_empty_table);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
      return std::unexpected(c->ReplyError(&reply, id_));
    return {};
  }, stop);
}

Result<void> ClientChannel::ConfirmSelect(ConfirmHandler on_confirm, std::stop_token stop) {
  ClientConnection* c = connection_.get();
  // The handler is wrapped in a shared const object once, so the command copies only a pointer and
  // the I/O thread later calls it through the channel state.
  auto handler = std::make_shared<const ConfirmHandler>(std::move(on_confirm));
  return c->Call<void>([=, this]() -> Result<void> {
    if (!IsOpen()) return Fail(kNotOpen);
    amqp_connection_state_t conn = Conn(c->state_);
    // Registered first: the confirm-ok comes before any ack, but an ack of
    // a message published behind it may be read in the same turn.
    {
      std::lock_guard<std::mutex> lock(c->mu_);
      state_->on_confirm = handler;
    }
    amqp_confirm_select(conn, id_);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
      return std::unexpected(c->ReplyError(&reply, id_));
    return {};
  }, stop);
}

Result<std::shared_ptr<DeliveryStream>> ClientChannel::Consume(const std::string& queue,
                                                               const std::string& consumer_tag,
                                                               bool no_ack, bool exclusive,
                                                               bool no_local,
                                                               const Arguments& args,
                                                               DeliveryHandler on_io_thread,
                                                               std::stop_token stop) {
  ClientConnection* c = connection_.get();
  // A consumer is registered only after the broker accepts it, under the tag the broker returns,
  // which is the name it assigned when consumer_tag was empty.
  return c->Call<std::shared_ptr<DeliveryStream>>(
      [=, this]() -> Result<std::shared_ptr<DeliveryStream>> {
        if (!IsOpen()) return Fail(kNotOpen);
        amqp_connection_state_t conn = Conn(c->state_);
        std::vector<amqp_table_entry_t> entries;
        amqp_basic_consume_ok_t* ok =
            amqp_basic_consume(conn, id_, Bytes(queue), Bytes(consumer_tag), no_local, no_ack,
                               exclusive, ToTable(args, entries));
        amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
        if (ok == nullptr || reply.reply_type != AMQP_RESPONSE_NORMAL) {
          return std::unexpected(c->ReplyError(&reply, id_));
        }
        // Deliveries that came in behind consume-ok wait in rabbitmq-c's
        // frame queue until this returns, so registering now loses none.
        // The broker names the consumer when the tag is empty.
        auto stream = std::make_shared<DeliveryStream>(SIZE_MAX);
        std::lock_guard<std::mutex> lock(c->mu_);
        state_->consumers[Text(ok->consumer_tag)] = Consumer{
            stream, on_io_thread ? std::make_shared<const DeliveryHandler>(on_io_thread) : nullptr};
        return stream;
      },
      stop);
}

Pending<Result<void>> ClientChannel::PublishAsync(const std::string& exchange,
                                                  const std::string& routing_key, bool mandatory,
                                                  bool immediate, const Publishing& message) {
  ClientConnection* c = connection_.get();
  // Submit rather than Call: there is no stop token, and the caller decides when to wait.
  // Publishing gets no broker reply, so rc reports only a local send failure, which is treated as
  // loss of the whole connection.
  return c->Submit<void>([=, this]() -> Result<void> {
    if (!IsOpen()) return Fail(kNotOpen);
    std::vector<amqp_table_entry_t> headers;
    amqp_basic_properties_t props = Properties(message, headers);
    int rc = amqp_basic_publish(Conn(c->state_), id_, Bytes(exchange), Bytes(routing_key),
                                mandatory, immediate, &props, Bytes(message.body));
    if (rc != AMQP_STATUS_OK) {
      Error error(amqp_error_string2(rc));
      c->Lost(error);
      return std::unexpected(error);
    }
    return {};
  });
}

Result<void> ClientChannel::Publish(const std::string& exchange, const std::string& routing_key,
                                    bool mandatory, bool immediate, const Publishing& message) {
  // Waits with no stop token: it returns only once the I/O thread has run or dropped the command.
  return PublishAsync(exchange, routing_key, mandatory, immediate, message).Wait();
}

// Both messages are logged because a lost reply also means a lost acknowledgement.
void LogReplyAndAckLost() {
  log::Error("Failed to publish a message", kNotOpen);
  log::Error("Failed to acknowledge a message", kNotOpen);
}

void ClientChannel::ReplyAndAck(const std::string& reply_to, Publishing reply,
                                uint64_t delivery_tag) {
  ClientConnection* c = connection_.get();
  // A handler on the I/O thread answers there and then: nothing to queue,
  // no turn of the loop in between.
  if (c->OnIoThread()) {
    // Runs synchronously; the reply is copied into the call, not moved.
    SendReplyAndAck(reply_to, reply, delivery_tag);
    return;
  }
  // The command holds the channel: the caller may let go of it at once.
  bool queued = c->Queue(
      [self = shared_from_this(), reply_to, reply = std::move(reply), delivery_tag](bool alive) {
        if (alive) {
          self->SendReplyAndAck(reply_to, reply, delivery_tag);
        } else {
          LogReplyAndAckLost();
        }
      });
  // The queue refused the command, so it will never run; the loss is logged here instead.
  if (!queued) LogReplyAndAckLost();
}

void ClientChannel::SendReplyAndAck(const std::string& reply_to, const Publishing& reply,
                                    uint64_t delivery_tag) {
  ClientConnection* c = connection_.get();
  if (!IsOpen()) {
    LogReplyAndAckLost();
    return;
  }
  amqp_connection_state_t conn = Conn(c->state_);
  std::vector<amqp_table_entry_t> headers;
  amqp_basic_properties_t props = Properties(reply, headers);
  // The reply goes through the default exchange with reply_to as the routing key, which AMQP
  // routes to the queue of that name.
  int rc = amqp_basic_publish(conn, id_, Bytes(""), Bytes(reply_to), false, false, &props,
                              Bytes(reply.body));
  // After a failed publish the ack is not attempted, and both failures are logged. The connection
  // is marked lost, leaving the delivery unacknowledged.
  if (rc != AMQP_STATUS_OK) {
    Error error(amqp_error_string2(rc));
    log::Error("Failed to publish a message", error.text());
    c->Lost(error);
    log::Error("Failed to acknowledge a message", error.text());
    return;
  }
  // Acknowledges only this delivery (multiple is false), and only after the reply was sent.
  rc = amqp_basic_ack(conn, id_, delivery_tag, false);
  if (rc != AMQP_STATUS_OK) {
    Error error(amqp_error_string2(rc));
    log::Error("Failed to acknowledge a message", error.text());
    c->Lost(error);
  }
}

Pending<Result<void>> ClientChannel::AckAsync(uint64_t delivery_tag, bool multiple) {
  ClientConnection* c = connection_.get();
  return c->Submit<void>([=, this]() -> Result<void> {
    if (!IsOpen()) return Fail(kNotOpen);
    int rc = amqp_basic_ack(Conn(c->state_), id_, delivery_tag, multiple);
    if (rc != AMQP_STATUS_OK) {
      Error error(amqp_error_string2(rc));
      c->Lost(error);
      return std::unexpected(error);
    }
    return {};
  });
}

Result<void> ClientChannel::Ack(uint64_t delivery_tag, bool multiple) {
  return AckAsync(delivery_tag, multiple).Wait();
}

Result<void> ClientChannel::Close(std::stop_token stop) {
  // A cancelled wait does not withdraw the command, so the channel may still close afterwards.
  if (auto closed = CloseAsync().Wait(stop)) return *closed;
  return Fail(ErrorKind::kCancelled, "cancelled while waiting for the broker");
}

Pending<Result<void>> ClientChannel::CloseAsync() {
  ClientConnection* c = connection_.get();
  // The command holds the channel: the caller may let go of it at once.
  return c->Submit<void>([self = shared_from_this(), c]() -> Result<void> {
    if (!self->IsOpen()) return Fail(kNotOpen);
    amqp_connection_state_t conn = Conn(c->state_);
    // The close is a synchronous request, answered by close-ok.
    amqp_rpc_reply_t reply = amqp_channel_close(conn, self->id_, AMQP_REPLY_SUCCESS);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
      return std::unexpected(c->ReplyError(&reply, self->id_));
    // After a successful close the channel is marked lost with no cause, which is the cause that
    // WaitClosed then returns.
    c->ChannelLost(self->id_, std::nullopt);
    return {};
  });
}

Pending<Result<void>> Delivery::AckAsync(bool multiple) const {
  // The delivery holds its channel weakly. Once the channel is gone, the result is an
  // already-completed kNotOpen, without touching the connection.
  std::shared_ptr<ClientChannel> on = channel.lock();
  if (!on) {
    Pending<Result<void>> gone;
    gone.Set(std::unexpected(Error(kNotOpen)));
    return gone;
  }
  return on->AckAsync(delivery_tag, multiple);
}

// Blocks until the I/O thread has run or dropped the ack command; there is no stop token.
Result<void> Delivery::Ack(bool multiple) const { return AckAsync(multiple).Wait(); }

}  // namespace posnode::rabbitmq
