// The status page's view of the service: the box's identity, its present
// peripherals, whether the job journal can be written, the served queues and the hosts whose reachability the page
// shows, read afresh for each page.
//
// Thread-safety: each read takes the service-state lock for the
// configuration, and the registry's own lock apart from it, never both.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "peripheral/peripheral.h"
#include "posnode/state_lock.h"
#include "rabbitmq/rabbitmq.h"
#include "stats/stats.h"

namespace posnode::core {

class StatusView {
 public:
  // All outlive the view; `journal` is set before the page is first served.
  StatusView(StateLock& state_lock, const ConfigStore& config,
             const peripheral::Peripherals& registry, const rabbitmq::QueueList& queues,
             const std::unique_ptr<peripheral::JobJournal>& journal)
      : state_lock_(state_lock),
        config_(config),
        registry_(registry),
        queues_(queues),
        journal_(journal) {}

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
};

}  // namespace posnode::core
