// The supervision cycle: one run of the provisioning and broker stages
// (backend health, registration, activation, token, broker connection, the
// box's queue, the peripherals' queues), and the connection of a present
// peripheral to its queue, which the USB dispatcher calls too.
//
// Thread-safety: the broker connection is guarded by the service-state
// lock, like the configuration; copies are taken under it and every
// backend, broker or USB call runs without it. activationCodePrinted_
// belongs to the main task, which alone runs checkState.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "api/api.h"
#include "base/result.h"
#include "base/tasks.h"
#include "core/config_store.h"
#include "core/dispatch.h"
#include "core/status_view.h"
#include "peripheral/peripheral.h"
#include "posnode/config.h"
#include "posnode/state_lock.h"
#include "rabbitmq/rabbitmq.h"

namespace posnode::core {

// Logged when the backend's health check fails; a supervision run that
// finds it so ends the process with 42, and says so last.
inline constexpr char kBackendUnreachable[] = "unable to connect to Tarn Core";

// How a supervision run ended.
enum class RunEnd {
  kBackendDown,    // the health check failed: the process ends with 42
  kUnfinished,     // a stage failed (the next run tries again), or the service is ending
  kBrokerReached,  // every stage ran up to the queues
};

class Supervisor {
 public:
  // All outlive the supervisor; `broker_retry` and `queue_type` are read
  // when the broker connection is dialled, `journal` when a peripheral's queue is served. `ending`
  // stops when the service is ending: no queue is served after that. `status` makes the box queue's
  // "status" answer from the links; it runs on the broker connection's I/O thread.
  Supervisor(StateLock& state_lock, ConfigStore& config, const PeripheralDispatch& dispatch,
             peripheral::Peripherals& registry, peripheral::PrintQueue& print_queue,
             std::shared_ptr<rabbitmq::QueueList> queue_list,
             const std::unique_ptr<peripheral::JobJournal>& journal,
             const std::chrono::milliseconds& broker_retry, const rabbitmq::QueueType& queue_type,
             std::stop_token ending, std::function<std::string(const LinkState&)> status)
      : state_lock_(state_lock),
        config_(config),
        dispatch_(dispatch),
        registry_(registry),
        print_queue_(print_queue),
        queue_list_(std::move(queue_list)),
        journal_(journal),
        broker_retry_(broker_retry),
        queue_type_(queue_type),
        ending_(std::move(ending)),
        status_(std::move(status)) {}

  // One supervision run.
  RunEnd checkState();

  // Copies taken under the service-state lock.
  Config ConfigCopy();
  api::Client ApiClientCopy();

  // Connects a present peripheral to its queue: registers and records it
  // when needed, serves its queue and reports it to the backend. Called by
  // the USB dispatcher as well as by the cycle.
  void connectPeripheralToMessageQueue(std::shared_ptr<const peripheral::Peripheral> p);
  // Whether the box's own queue has its consumer.
  bool isPosnodeConnectedToMessageQueue();
  // What the cycle last learnt of the broker and the backend.
  LinkState Links();
  // The broker connection; null while there is none.
  std::shared_ptr<rabbitmq::Connection> BrokerConnection() { return ConnectionCopy(); }

  // Stops serving the queues and closes the broker connection; once the
  // service is ending, nothing serves them or dials again.
  void StopServing();

 private:
  std::shared_ptr<rabbitmq::Connection> ConnectionCopy();

  // --- the stages ---
  bool isOnline();
  Result<std::string> createPosnodeInCore();
  // Prints the activation code once a receipt printer is adopted, then asks
  // the backend once whether the box is activated (its connection string).
  // It does not wait: the next supervision run asks again.
  Result<void> awaitConnection();
  Result<void> fetchToken();
  void registerPendingPeripherals();
  Result<void> connectToMessageQueue();
  void connectPosnodeToMessageQueue();
  void checkPeripherals();
  // Records `p` in the configuration and reloads, in one step under the
  // lock; a no-op when another task recorded it first.
  Result<void> RecordPeripheral(const peripheral::Peripheral& p);
  // Serves `queue` on a background task.
  void StartServing(std::shared_ptr<rabbitmq::Connection> connection, std::string queue,
                    rabbitmq::Handler handler, rabbitmq::Answering answering);

  StateLock& state_lock_;
  ConfigStore& config_;                 // guarded by state_lock_
  const PeripheralDispatch& dispatch_;  // its printer guarded by state_lock_
  peripheral::Peripherals& registry_;
  peripheral::PrintQueue& print_queue_;
  const std::shared_ptr<rabbitmq::QueueList> queue_list_;
  const std::unique_ptr<peripheral::JobJournal>& journal_;  // safe by itself
  const std::chrono::milliseconds& broker_retry_;
  const rabbitmq::QueueType& queue_type_;
  const std::stop_token ending_;
  const std::function<std::string(const LinkState&)> status_;
  // Where the next first dial begins among the broker's addresses, so that
  // the dials of successive runs try them in turn.
  const std::shared_ptr<DialTurn> broker_turn_ = std::make_shared<DialTurn>();

  std::shared_ptr<rabbitmq::Connection> messageQueueConnection_;  // guarded by state_lock_
  // The last health check's answer and when it came; guarded by state_lock_.
  std::optional<bool> backend_healthy_;
  std::chrono::system_clock::time_point backend_checked_at_{};
  bool activationCodePrinted_ = false;                            // the main task's alone
  BackgroundTasks serving_;
};

}  // namespace posnode::core
