// What the broker client's connection and channel code share; not part of
// the client's interface.
#pragma once

#include <amqp.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rabbitmq/client.h"

namespace posnode::rabbitmq::internal {

inline amqp_connection_state_t Conn(void* state) {
  return static_cast<amqp_connection_state_t>(state);
}

inline std::string Text(amqp_bytes_t bytes) {
  return bytes.len == 0 ? std::string()
                        : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

inline amqp_bytes_t Bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// A consumer of a channel: where its deliveries go.
struct Consumer {
  std::shared_ptr<DeliveryStream> stream;  // closed when the consumer ends
  // When set, the I/O thread hands each delivery to it instead of the stream.
  std::shared_ptr<const DeliveryHandler> on_io_thread;
};

}  // namespace posnode::rabbitmq::internal

namespace posnode::rabbitmq {

struct ClientConnection::ChannelState {
  explicit ChannelState(uint16_t channel_id) : id(channel_id) {}
  const uint16_t id;
  // All guarded by the connection's mu_.
  bool open = true;
  std::optional<Error> cause;
  std::map<std::string, internal::Consumer> consumers;  // by consumer tag
  std::weak_ptr<ClientChannel> channel;
  // In confirm mode: where the broker's acks and nacks go.
  std::shared_ptr<const ConfirmHandler> on_confirm;

  // Ends the consumers of a channel that is gone (no longer in channels_).
  void CloseConsumers() {
    for (auto& [tag, consumer] : consumers) consumer.stream->Close();
  }
};

}  // namespace posnode::rabbitmq
