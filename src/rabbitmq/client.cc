// The connection: dialling, the I/O thread and the frames it reads.
#include "rabbitmq/client.h"
#include "rabbitmq/client_internal.h"

#include "base/dial.h"
#include "base/log.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace posnode::rabbitmq {

using internal::Conn;
using internal::Consumer;
using internal::Text;

namespace {

std::string Exception(int code, amqp_bytes_t reason) {
  return "Exception (" + std::to_string(code) + ") Reason: \"" + Text(reason) + "\"";
}

// How long an orderly close waits for the broker's close-ok.
constexpr std::chrono::milliseconds kClosePatience{500};

timeval ToTimeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

}  // namespace

// --- opening ---

Result<std::shared_ptr<ClientConnection>> ClientConnection::Open(const std::string& url,
                                                                 const ClientOptions& options,
                                                                 std::stop_token stop) {
  std::string buffer = url;
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (int rc = amqp_parse_url(buffer.data(), &info); rc != AMQP_STATUS_OK) {
    return Fail("parse \"" + url + "\": " + amqp_error_string2(rc));
  }
  // "amqp://host/" names the default virtual host, as in other AMQP clients;
  // rabbitmq-c would read it as the (invalid) empty name.
  std::string vhost = info.vhost == nullptr || info.vhost[0] == '\0' ? "/" : info.vhost;
  std::shared_ptr<ClientConnection> c(new ClientConnection());
  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) return Fail("out of memory");
  c->state_ = conn;  // destroyed with the object from here on

  std::string endpoint = std::string(info.host) + ":" + std::to_string(info.port);
  auto cancelled = [&] { return Fail(ErrorKind::kCancelled, "dial " + endpoint + ": cancelled"); };
  if (stop.stop_requested()) return cancelled();
  timeval connect_timeout = ToTimeval(options.connect_timeout);
  amqp_set_handshake_timeout(conn, &connect_timeout);
  amqp_set_rpc_timeout(conn, &connect_timeout);
  amqp_socket_t* socket = nullptr;
  if (info.ssl) {
    socket = amqp_ssl_socket_new(conn);
    if (socket == nullptr) return Fail("cannot create a TLS socket");
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    if (!options.ca_file.empty()) {
      if (amqp_ssl_socket_set_cacert(socket, options.ca_file.c_str()) != AMQP_STATUS_OK) {
        return Fail("cannot read the CA certificates in " + options.ca_file);
      }
    } else if (SSL_CTX_set_default_verify_paths(
                   static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket))) != 1) {
      return Fail("cannot load the system trust store");
    }
    if (int rc = amqp_socket_open_noblock(socket, info.host, info.port, &connect_timeout);
        rc != AMQP_STATUS_OK) {
      return Fail("dial " + endpoint + ": " + amqp_error_string2(rc));
    }
  } else {
    socket = amqp_tcp_socket_new(conn);
    if (socket == nullptr) return Fail("cannot create a socket");
    // Our own connect, which a stop request cuts short; rabbitmq-c's would
    // wait out its time-out. The socket is set up as rabbitmq-c sets up its own.
    auto fd = DialTcp(info.host, std::to_string(info.port), options.connect_timeout, stop,
                      options.turn.get(), options.resolve);
    if (!fd) {
      if (fd.error().kind() == ErrorKind::kCancelled) return cancelled();
      return Fail("dial " + endpoint + ": " + fd.error().text());
    }
    int one = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    amqp_tcp_socket_set_sockfd(socket, *fd);  // closed with the connection state
  }
  if (stop.stop_requested()) return cancelled();
  // A stop request shuts the socket: the handshake below then fails at once.
  const int sockfd = amqp_get_sockfd(conn);
  std::stop_callback cut(stop, [sockfd] { ::shutdown(sockfd, SHUT_RDWR); });

  amqp_table_entry_t capabilities[4];
  const char* names[] = {"connection.blocked", "consumer_cancel_notify", "basic.nack",
                         "publisher_confirms"};
  for (int i = 0; i < 4; ++i) {
    capabilities[i].key = amqp_cstring_bytes(names[i]);
    capabilities[i].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capabilities[i].value.value.boolean = 1;
  }
  amqp_table_entry_t property{};
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{4, capabilities};
  amqp_table_t properties{1, &property};
  amqp_rpc_reply_t login =
      amqp_login_with_properties(conn, vhost.c_str(), 0, 131072, options.heartbeat_seconds,
                                 &properties, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (stop.stop_requested()) return cancelled();
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    if (login.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        login.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* close = static_cast<amqp_connection_close_t*>(login.reply.decoded);
      return Fail(Exception(close->reply_code, close->reply_text));
    }
    return Fail("login to " + endpoint + ": " + amqp_error_string2(login.library_error));
  }
  c->channel_max_ = static_cast<uint16_t>(amqp_get_channel_max(conn));
  c->socket_fd_ = sockfd;
  c->max_body_bytes_ = options.max_body_bytes;
  c->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_fd_ < 0) return Fail("cannot create an event descriptor");
  c->io_ = std::jthread([raw = c.get()](std::stop_token stop) { raw->Loop(stop); });
  return c;
}

ClientConnection::~ClientConnection() {
  Close();
  if (state_ != nullptr) amqp_destroy_connection(Conn(state_));
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ClientConnection::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    close_requested_ = true;
  }
  closing_.request_stop();  // callers waiting for the broker give up
  Wake();
  if (io_.joinable() && io_.get_id() != std::this_thread::get_id()) {
    io_.request_stop();
    {
      // The I/O thread may be inside an operation that waits for a broker
      // that does not answer (frozen, or cut off); the orderly close waits
      // no longer than its patience, and then the socket is shut, which ends
      // whatever waits on it at once.
      std::unique_lock<std::mutex> lock(mu_);
      if (!changed_.wait_for(lock, kClosePatience + kClosePatience / 10,
                             [&] { return io_done_; })) {
        ::shutdown(socket_fd_, SHUT_RDWR);
      }
    }
    io_.join();
  }
}

void ClientConnection::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool ClientConnection::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

std::optional<Error> ClientConnection::WaitClosed(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, stop, [&] { return !open_; });
  return cause_;
}

// --- the I/O thread ---

bool ClientConnection::Queue(Command command) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_) return false;
    commands_.push_back(std::move(command));
  }
  // The I/O thread itself (a delivery handler) runs it on its next turn.
  if (!OnIoThread()) Wake();
  return true;
}

bool ClientConnection::OnIoThread() const { return std::this_thread::get_id() == io_.get_id(); }

void ClientConnection::Lost(Error cause) {
  std::deque<Command> abandoned;
  std::map<uint16_t, std::shared_ptr<ChannelState>> channels;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_) return;
    open_ = false;
    cause_ = cause;
    abandoned.swap(commands_);
    channels.swap(channels_);
    for (auto& [id, channel] : channels) {
      channel->open = false;
      channel->cause = cause;
    }
    changed_.notify_all();
  }
  for (auto& [id, channel] : channels) channel->CloseConsumers();
  for (Command& command : abandoned) command(false);
}

void ClientConnection::ChannelLost(uint16_t id, std::optional<Error> cause) {
  std::shared_ptr<ChannelState> channel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    channel = it->second;
    channels_.erase(it);
    channel->open = false;
    channel->cause = cause;
    changed_.notify_all();
  }
  channel->CloseConsumers();
}

Error ClientConnection::ReplyError(const void* raw, uint16_t channel) {
  const auto& reply = *static_cast<const amqp_rpc_reply_t*>(raw);
  amqp_connection_state_t conn = Conn(state_);
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
      Error error(Exception(close->reply_code, close->reply_text));
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      ChannelLost(channel, error);
      return error;
    }
    if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* close = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
      Error error(Exception(close->reply_code, close->reply_text));
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Lost(error);
      return error;
    }
    return Error("unexpected method " + std::to_string(reply.reply.id));
  }
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    Error error(amqp_error_string2(reply.library_error));
    // Any library failure leaves the connection state unusable.
    Lost(error);
    return error;
  }
  return Error("no reply");
}

void ClientConnection::HandleContent(const void* raw) {
  // The body goes straight into the delivery's string as its frames come
  // (one copy, never more than the broker announced); a body over the bound
  // is counted and dropped instead.
  const auto& frame = *static_cast<const amqp_frame_t*>(raw);
  auto it = arriving_.find(frame.channel);
  if (it == arriving_.end()) return;  // stray content of a closed channel
  Delivery& delivery = it->second;
  if (frame.frame_type == AMQP_FRAME_HEADER) {
    const auto& p = *static_cast<amqp_basic_properties_t*>(frame.payload.properties.decoded);
    if (p._flags & AMQP_BASIC_REPLY_TO_FLAG) delivery.reply_to = Text(p.reply_to);
    if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) delivery.correlation_id = Text(p.correlation_id);
    if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) delivery.content_type = Text(p.content_type);
    if (p._flags & AMQP_BASIC_MESSAGE_ID_FLAG) delivery.message_id = Text(p.message_id);
    if (p._flags & AMQP_BASIC_HEADERS_FLAG) {
      for (int i = 0; i < p.headers.num_entries; ++i) {
        const amqp_table_entry_t& entry = p.headers.entries[i];
        if (entry.value.kind == AMQP_FIELD_KIND_UTF8 || entry.value.kind == AMQP_FIELD_KIND_BYTES) {
          delivery.headers.emplace_back(Text(entry.key), Text(entry.value.value.bytes));
        }
      }
    }
    delivery.body_size = frame.payload.properties.body_size;
    delivery.body_dropped = delivery.body_size > max_body_bytes_;
    if (!delivery.body_dropped) delivery.body.reserve(static_cast<size_t>(delivery.body_size));
    received_[frame.channel] = 0;
  } else {
    const amqp_bytes_t& fragment = frame.payload.body_fragment;
    uint64_t& received = received_[frame.channel];
    if (fragment.len > delivery.body_size - received) {
      Lost(Error("a message body larger than its header announced"));
      return;
    }
    received += fragment.len;
    if (!delivery.body_dropped) {
      delivery.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
    }
  }
  if (received_[frame.channel] < delivery.body_size) return;
  Delivery complete = std::move(delivery);
  arriving_.erase(it);
  received_.erase(frame.channel);
  Consumer consumer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto channel = channels_.find(frame.channel);
    if (channel == channels_.end()) return;
    complete.channel = channel->second->channel;
    auto it = channel->second->consumers.find(complete.consumer_tag);
    if (it == channel->second->consumers.end()) return;
    consumer = it->second;
  }
  if (consumer.on_io_thread) {
    (*consumer.on_io_thread)(std::move(complete));
  } else {
    consumer.stream->Send(std::move(complete));  // never blocks: the stream is unbounded
  }
}

void ClientConnection::HandleFrame(const void* raw) {
  const auto& frame = *static_cast<const amqp_frame_t*>(raw);
  amqp_connection_state_t conn = Conn(state_);
  if (frame.frame_type == AMQP_FRAME_HEADER || frame.frame_type == AMQP_FRAME_BODY) {
    HandleContent(raw);
    return;
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) return;
  // A method ends any delivery whose content was still arriving on its channel.
  arriving_.erase(frame.channel);
  switch (frame.payload.method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      auto* deliver = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
      Delivery& delivery = arriving_[frame.channel];
      delivery.delivery_tag = deliver->delivery_tag;
      delivery.consumer_tag = Text(deliver->consumer_tag);
      delivery.routing_key = Text(deliver->routing_key);
      delivery.redelivered = deliver->redelivered != 0;
      return;  // its header and body frames follow
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      auto* cancel = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
      std::shared_ptr<DeliveryStream> stream;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = channels_.find(frame.channel);
        if (it == channels_.end()) return;
        auto consumer = it->second->consumers.find(Text(cancel->consumer_tag));
        if (consumer == it->second->consumers.end()) return;
        stream = consumer->second.stream;
        it->second->consumers.erase(consumer);
      }
      stream->Close();
      return;
    }
    case AMQP_BASIC_ACK_METHOD:
    case AMQP_BASIC_NACK_METHOD: {
      const bool ack = frame.payload.method.id == AMQP_BASIC_ACK_METHOD;
      uint64_t tag = 0;
      bool multiple = false;
      if (ack) {
        auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        tag = m->delivery_tag;
        multiple = m->multiple != 0;
      } else {
        auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
        tag = m->delivery_tag;
        multiple = m->multiple != 0;
      }
      std::shared_ptr<const ConfirmHandler> handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = channels_.find(frame.channel);
        if (it == channels_.end()) return;
        handler = it->second->on_confirm;
      }
      if (handler) (*handler)(tag, multiple, ack);
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* close = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
      Error error(Exception(close->reply_code, close->reply_text));
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      ChannelLost(frame.channel, error);
      return;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* close = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      Error error(Exception(close->reply_code, close->reply_text));
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Lost(error);
      return;
    }
    default:
      return;  // flow control, blocked notices and the like need no answer here
  }
}

void HandOffWakeUps() {
  sched_param param{};
  param.sched_priority = 0;
  (void)::sched_setscheduler(0, SCHED_BATCH, &param);  // 0: the calling thread
}

void ClientConnection::Loop(std::stop_token stop) {
  // The I/O thread stays in the normal class: a request from the broker
  // must wake it at once, and a box's own requests are answered on it.
  amqp_connection_state_t conn = Conn(state_);
  const int sock = amqp_get_sockfd(conn);
  // The thread sleeps until the socket or a command wakes it, or a heartbeat
  // is due: rabbitmq-c sends one after a heartbeat interval without traffic,
  // and the broker gives up only after two, so waking every half interval
  // keeps the connection alive without waking an idle box every second.
  const int heartbeat = amqp_get_heartbeat(conn);
  const int idle_wait_ms = heartbeat > 0 ? heartbeat * 500 : -1;
  std::stop_callback wake_on_stop(stop, [this] { Wake(); });
  struct Done {  // Close() waits for this, however the loop ends
    ClientConnection& c;
    ~Done() {
      std::lock_guard<std::mutex> lock(c.mu_);
      c.io_done_ = true;
      c.changed_.notify_all();
    }
  } done{*this};
  while (true) {
    std::deque<Command> batch;
    bool close_requested;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!open_) return;
      batch.swap(commands_);
      close_requested = close_requested_ || stop.stop_requested();
    }
    for (Command& command : batch) command(IsOpen());
    if (!IsOpen()) return;
    if (close_requested) {
      // A broker that does not confirm the close soon is not waited for:
      // the socket goes either way.
      timeval patience = ToTimeval(kClosePatience);
      amqp_set_rpc_timeout(conn, &patience);
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
      std::deque<Command> abandoned;
      std::map<uint16_t, std::shared_ptr<ChannelState>> channels;
      {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = false;  // an orderly close leaves no cause
        abandoned.swap(commands_);
        channels.swap(channels_);
        for (auto& [id, channel] : channels) channel->open = false;
        changed_.notify_all();
      }
      for (auto& [id, channel] : channels) channel->CloseConsumers();
      for (Command& command : abandoned) command(false);
      return;
    }
    if (!amqp_frames_enqueued(conn) && !amqp_data_in_buffer(conn)) {
      pollfd fds[2] = {{sock, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, idle_wait_ms);
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
      }
    }
    // Reads what has arrived, sends a heartbeat when one is due and notices
    // a silent broker; never waits.
    amqp_frame_t frame;
    timeval now{0, 0};
    int rc = amqp_simple_wait_frame_noblock(conn, &frame, &now);
    if (rc == AMQP_STATUS_TIMEOUT) continue;
    if (rc != AMQP_STATUS_OK) {
      Lost(Error(amqp_error_string2(rc)));
      return;
    }
    HandleFrame(&frame);
    amqp_maybe_release_buffers(conn);
  }
}

}  // namespace posnode::rabbitmq
