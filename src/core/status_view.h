// The status page's view of the service: the box's identity, its present
// peripherals, whether the job journal can be written, the served queues and the hosts whose
// reachability the page shows, read afresh for each page. The same for the back office: the
// "status" answer on the box's queue, a JSON document.
//
// Thread-safety: each read takes the service-state lock for the
// configuration, and the registry's own lock apart from it, never both.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "events/events.h"
#include "peripheral/peripheral.h"
#include "posnode/state_lock.h"
#include "rabbitmq/rabbitmq.h"
#include "stats/stats.h"

namespace posnode::core {

// What the supervision cycle last learnt of the box's links.
struct LinkState {
  bool broker_connected = false;
  // The backend's last health check; nothing before the first.
  std::optional<bool> backend_healthy{};
  std::chrono::system_clock::time_point backend_checked_at{};
};

// The "status" document's bounds: at most this many peripherals, and each
// text cut to this many bytes.
inline constexpr size_t kStatusMaxPeripherals = 128;
inline constexpr size_t kStatusMaxText = 512;

class StatusView {
 public:
  // All outlive the view; `journal` and `events` are set before the page
  // is first served (`events` may stay null: no events).
  StatusView(StateLock& state_lock, const ConfigStore& config,
             const peripheral::Peripherals& registry, const rabbitmq::QueueList& queues,
             const std::unique_ptr<peripheral::JobJournal>& journal,
             const std::unique_ptr<events::Events>& events)
      : state_lock_(state_lock),
        config_(config),
        registry_(registry),
        queues_(queues),
        journal_(journal),
        events_(events) {}

  // The box's "status" answer: application/json, camelCase keys. Reads
  // memory and a few /proc and /sys files, never the network or a device:
  // it is answered on the broker connection's I/O thread.
  std::string StatusJson(const LinkState& links) const;

  // What the page reads, bound to this view.
  stats::PageInputs Inputs() const;

  // The box's identity from the environment, and the present peripherals.
  stats::posNode readPosnodeConf() const;
  // The Puppet, broker and card-terminal hosts: each from its setting; the
  // broker's defaults to the host of the broker connection string.
  std::vector<std::string> TargetHosts() const;

 private:
  StateLock& state_lock_;
  const ConfigStore& config_;  // guarded by state_lock_
  const peripheral::Peripherals& registry_;
  const rabbitmq::QueueList& queues_;
  const std::unique_ptr<peripheral::JobJournal>& journal_;  // safe by itself
  const std::unique_ptr<events::Events>& events_;           // safe by itself
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  const std::chrono::steady_clock::time_point started_steady_ = std::chrono::steady_clock::now();
};

}  // namespace posnode::core
