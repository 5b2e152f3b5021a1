#include "core/supervisor.h"

#include "base/log.h"
#include "posnode/provisioning.h"

namespace posnode::core {

Config Supervisor::ConfigCopy() {
  StateGuard guard(state_lock_);
  return config_.config(guard);
}

api::Client Supervisor::ApiClientCopy() {
  StateGuard guard(state_lock_);
  return *config_.client(guard);
}

std::shared_ptr<rabbitmq::Connection> Supervisor::ConnectionCopy() {
  StateGuard guard(state_lock_);
  return messageQueueConnection_;
}

// --- the supervision cycle: provisioning ---

RunEnd Supervisor::checkState() {
  // Once the service is ending, its backend calls fail at once: the run
  // ends at the next stage, which says nothing of a failure it was asked for.
  auto unfinished = [this](const Error& error) {
    if (!ending_.stop_requested()) log::Print(error.text());
    return RunEnd::kUnfinished;
  };
  registerPendingPeripherals();  // stage 1
  if (!isOnline()) return ending_.stop_requested() ? RunEnd::kUnfinished : RunEnd::kBackendDown;
  if (ConfigCopy().Identifier.empty()) {
    if (auto code = createPosnodeInCore(); !code) return unfinished(code.error());
  }
  if (ConfigCopy().ConnectionString.empty()) {
    if (auto connected = awaitConnection(); !connected) {
      const std::string& text = connected.error().text();
      if (text == apispec_v2::kSlowDown || text == apispec_v2::kAuthorizationPending) {
        log::Print(text);
      }
      return RunEnd::kUnfinished;
    }
  }
  if (ConfigCopy().Token.empty()) {
    if (auto fetched = fetchToken(); !fetched) return unfinished(fetched.error());
  }
  if (ending_.stop_requested()) return RunEnd::kUnfinished;
  if (!ConnectionCopy()) {
    if (auto connected = connectToMessageQueue(); !connected) return unfinished(connected.error());
  }
  if (!isPosnodeConnectedToMessageQueue()) connectPosnodeToMessageQueue();
  if (isPosnodeConnectedToMessageQueue()) checkPeripherals();
  return RunEnd::kBrokerReached;
}

bool Supervisor::isOnline() {
  const bool healthy = ApiHealthCheck(ApiClientCopy());
  StateGuard guard(state_lock_);
  backend_healthy_ = healthy;
  backend_checked_at_ = std::chrono::system_clock::now();
  return healthy;
}

LinkState Supervisor::Links() {
  StateGuard guard(state_lock_);
  return LinkState{.broker_connected = messageQueueConnection_ != nullptr,
                   .backend_healthy = backend_healthy_,
                   .backend_checked_at = backend_checked_at_};
}

Result<std::string> Supervisor::createPosnodeInCore() {
  auto answer = CreatePosnodeInCore(ApiClientCopy());
  if (!answer) return std::unexpected(answer.error());
  if (!answer->has_value() || (*answer)->ActivationCode.empty()) {
    return Fail("unable to fetch new auth token");
  }
  const apispec_v2::PosnodeAutoRegisterResponse& box = **answer;
  StateGuard guard(state_lock_);
  // A failed write keeps the values in memory and still counts as success.
  (void)config_.Update(
      guard,
      [&](Config& config) {
        config.Identifier = box.DeviceIdentifier;
        config.ActivationCode = box.ActivationCode;
        config.PosnodeId = box.PosnodeUid;
      },
      ConfigStore::OnFailedWrite::kKeep);
  return box.ActivationCode;
}

Result<void> Supervisor::awaitConnection() {
  std::optional<peripheral::Peripheral> printer;
  std::string code;
  {
    StateGuard guard(state_lock_);
    const auto& lineprint = dispatch_.lineprint(guard);
    if (lineprint && lineprint->Device && !activationCodePrinted_) {
      printer = *lineprint;
      code = config_.config(guard).ActivationCode;
    }
  }
  if (printer) {
    printer->PrintTemplateActivationCode(code, print_queue_);  // may wait while the queue is full
    activationCodePrinted_ = true;
  }
  auto connection_string = GetConnectionString(ApiClientCopy(), ConfigCopy());
  if (!connection_string) return std::unexpected(connection_string.error());
  StateGuard guard(state_lock_);
  return config_.Update(
      guard, [&](Config& config) { config.ConnectionString = *connection_string; },
      ConfigStore::OnFailedWrite::kKeep);
}

Result<void> Supervisor::fetchToken() {
  auto token = GetApiToken(ApiClientCopy(), ConfigCopy());
  if (!token) {
    if (!ending_.stop_requested()) log::Print(token.error().text());
    return std::unexpected(token.error());
  }
  StateGuard guard(state_lock_);
  // The reload after the write makes a client that carries the token.
  return config_.Update(
      guard, [&](Config& config) { config.Token = *token; }, ConfigStore::OnFailedWrite::kKeep);
}

// --- the supervision cycle: broker and peripherals ---

Result<void> Supervisor::RecordPeripheral(const peripheral::Peripheral& p) {
  StateGuard guard(state_lock_);
  // Checked again under the lock: two overlapping attachments must not
  // write the entry twice.
  if (p.IsRegistered(config_.config(guard))) return {};
  return config_.Update(
      guard, [&](Config& config) { p.AddPeripheralToConfig(config); },
      ConfigStore::OnFailedWrite::kDiscard);
}

void Supervisor::registerPendingPeripherals() {
  for (const auto& p : registry_.List()) {
    Config config = ConfigCopy();
    if (p->IsRegistered(config) || config.Token.empty()) continue;
    if (p->RegisterDevice(ApiClientCopy().generated(), config)) (void)RecordPeripheral(*p);
  }
}

Result<void> Supervisor::connectToMessageQueue() {
  rabbitmq::DialOptions options;
  options.retry_interval = broker_retry_;
  options.queue_list = queue_list_;
  options.queue_type = queue_type_;
  options.client.turn = broker_turn_;
  auto connection = rabbitmq::Connection::Dial(ConfigCopy().ConnectionString, options, ending_);
  if (!connection) {
    if (ending_.stop_requested()) return std::unexpected(connection.error());
    log::Error("failed to connect to message queue", connection.error().text());
    return std::unexpected(connection.error());
  }
  StateGuard guard(state_lock_);
  messageQueueConnection_ = *connection;
  return {};
}

bool Supervisor::isPosnodeConnectedToMessageQueue() {
  return IsConnectedToMessageQueue(ConnectionCopy(), MessageQueueName(ConfigCopy()));
}

void Supervisor::connectPosnodeToMessageQueue() {
  // The box's actions answer from memory: the I/O thread runs them.
  StartServing(
      ConnectionCopy(), MessageQueueName(ConfigCopy()),
      [this](const rabbitmq::Request& request) {
        return BoxQueueAction(request, [this] { return status_(Links()); });
      },
      rabbitmq::Answering::kOnIoThread);
}

void Supervisor::checkPeripherals() {
  auto connection = ConnectionCopy();
  for (const auto& p : registry_.List()) {
    if (p->IsConnected(registry_) && !p->IsConnectedToMessageQueue(connection)) {
      connectPeripheralToMessageQueue(p);
    }
  }
}

void Supervisor::connectPeripheralToMessageQueue(std::shared_ptr<const peripheral::Peripheral> p) {
  if (!isOnline()) {
    if (!ending_.stop_requested()) log::Print(kBackendUnreachable);
    return;
  }
  Config config = ConfigCopy();
  auto connection = ConnectionCopy();
  if (config.Identifier.empty() || config.ConnectionString.empty() || !connection) return;
  if (!p->IsRegistered(config)) {
    if (auto registered = p->RegisterDevice(ApiClientCopy().generated(), config); !registered) {
      log::Print(registered.error().text());
      return;
    }
    if (auto recorded = RecordPeripheral(*p); !recorded) {
      log::Print(recorded.error().text());
      return;
    }
  }
  StartServing(connection, p->MessageQueueName(),
               peripheral::BindAction(p, registry_, journal_.get()),
               rabbitmq::Answering::kOnServingThread);
  if (auto saved = p->Save(ApiClientCopy().generated()); !saved) {
    log::Print(saved.error().text());
    log::Printf("[api][add] failed to update peripheral %s\n", p->Key().c_str());
  }
}

void Supervisor::StopServing() {
  serving_.StopAll();
  std::shared_ptr<rabbitmq::Connection> connection;
  {
    StateGuard guard(state_lock_);
    connection.swap(messageQueueConnection_);
  }
  connection.reset();  // closes it, outside the lock
}

void Supervisor::StartServing(std::shared_ptr<rabbitmq::Connection> connection, std::string queue,
                              rabbitmq::Handler handler, rabbitmq::Answering answering) {
  if (!connection || ending_.stop_requested()) return;
  serving_.Start([connection, queue = std::move(queue), handler = std::move(handler), answering](
                     std::stop_token stop) { connection->Serve(queue, handler, stop, answering); });
}

}  // namespace posnode::core
