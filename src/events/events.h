// The box's events for the back office: one persistent JSON message per
// change (a printer out of paper, a peripheral unplugged, a queue the
// broker refuses), published with publisher confirms on a durable topic
// exchange of the shop's broker, routing key "<posnodeUid>.<event>".
//
// Every event carries "event", "posnodeUid", "seq" (1, 2, 3, ... from the
// process start) and "time" (UTC, RFC 3339), then its own fields. Events
// raised while the box has no broker connection, or published and not yet
// confirmed when the connection drops, wait in memory and go out in order
// once it is back; a back office may then see an event twice (the same
// seq), never a gap it is not told of. At most `capacity` wait: beyond that
// the oldest are dropped, and once the box publishes again one
// "events.dropped" event says how many and which seqs.
//
// Thread-safety: Raise, Flush and State may be called from any thread,
// the broker connection's I/O thread included (Raise never waits for the
// broker). One lock, mu_, guards the buffer and the publisher's state; it is
// never held across a call into the broker client or the `uid` function.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "rabbitmq/rabbitmq.h"

namespace posnode::events {

inline constexpr char kExchangeVar[] = "POSNODE_EVENTS_EXCHANGE";
inline constexpr char kDefaultExchange[] = "posnode.events";
inline constexpr size_t kDefaultCapacity = 1000;
inline constexpr char kDroppedEvent[] = "events.dropped";

struct Options {
  std::string exchange = kDefaultExchange;  // empty: no events at all
  size_t capacity = kDefaultCapacity;
  // How long the publisher waits after a failed set-up or a lost channel
  // before it tries again; an exchange the broker refuses is tried again
  // after `refused_retry`.
  std::chrono::milliseconds retry{5000};
  std::chrono::milliseconds refused_retry{60000};
  // At most this many published and not yet confirmed.
  size_t window = 100;
  // The wall clock of the "time" field.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// What the publisher is doing, for the status answer and the page.
struct State {
  std::string exchange{};    // empty: events are off by the setting
  bool publishing = false;   // the exchange is declared on a live channel
  std::string off_reason{};  // why events cannot be published now, if the broker refused
  size_t waiting = 0;        // raised, not yet confirmed
  uint64_t dropped = 0;      // dropped since the start
  uint64_t last_seq = 0;     // the last seq given
};

class Events {
 public:
  // `uid` gives the box's posnodeUid (empty until it is registered: events
  // raised before wait for it); `connection` the broker connection, or null
  // while there is none.
  Events(Options options, std::function<std::string()> uid,
         std::function<std::shared_ptr<rabbitmq::Connection>()> connection);
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Starts the publisher (a thread); nothing is published before.
  void Start();
  // Stops the publisher; what waits is lost with the process.
  void Stop();

  // Raises `event` with its own `fields` (an object; its keys must not be
  // the four common ones). Does nothing when events are off by the setting.
  void Raise(const std::string& event, nlohmann::json fields = nlohmann::json::object());
  // Waits until every event raised so far is confirmed, at most `patience`;
  // false when some still wait.
  bool Flush(std::chrono::milliseconds patience);
  State state() const;

 private:
  struct Waiting {
    uint64_t seq;
    std::string event;
    std::string uid;  // empty: the box's, once known
    std::string time;
    // The event's own fields as JSON text: a third of the memory of the
    // parsed object while the broker is away.
    std::string fields;
    bool sent = false;  // published on the current channel, not confirmed
  };

  void Publish(std::stop_token stop);
  // One channel's life: declares, selects confirms and publishes until the
  // channel or the connection ends or `stop` is requested. Returns how long
  // to wait before the next one.
  std::chrono::milliseconds PublishOn(const std::shared_ptr<rabbitmq::ClientConnection>& client,
                                      std::stop_token stop);
  void Confirmed(uint64_t generation, uint64_t tag, bool multiple, bool ack);
  void SetOff(const std::string& reason);
  // Appends an event under the lock; drops the oldest beyond the capacity.
  void AppendLocked(const std::string& event, const std::string& uid, std::string fields);

  // Constant after construction.
  const Options options_;
  const std::function<std::string()> uid_;
  const std::function<std::shared_ptr<rabbitmq::Connection>()> connection_;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Waiting> waiting_;  // guarded by mu_, in seq order
  uint64_t next_seq_ = 1;        // guarded by mu_
  uint64_t dropped_total_ = 0;   // guarded by mu_
  // Dropped and not yet reported: how many, and the first and last seq.
  uint64_t dropped_unreported_ = 0, dropped_first_ = 0, dropped_last_ = 0;  // guarded by mu_
  // The current channel: its number, and the seq of each unconfirmed
  // message by its confirm tag.
  uint64_t generation_ = 0;                 // guarded by mu_
  std::map<uint64_t, uint64_t> in_flight_;  // guarded by mu_
  bool nacked_ = false;                     // guarded by mu_
  bool publishing_ = false;                 // guarded by mu_
  std::string off_reason_;                  // guarded by mu_
  std::jthread publisher_;
};

}  // namespace posnode::events
