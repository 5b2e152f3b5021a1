// The box's own dealings with the backend: health, registration, the broker
// connection string and the bearer token, and the device queue's handler.
//
// These keep no state, log nothing and never retry; the supervision cycle
// decides when to call them and what their results mean. Safe on any
// thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "api/api.h"
#include "base/result.h"
#include "posnode/config.h"
#include "rabbitmq/rabbitmq.h"

namespace posnode {

// True only for a 200 JSON answer whose status is exactly "OK".
bool ApiHealthCheck(const api::Client& client);

// Registers a new box. The record is absent when the answer held no
// success body; judging its content is the caller's work.
Result<std::optional<apispec_v2::PosnodeAutoRegisterResponse>> CreatePosnodeInCore(
    const api::Client& client);

// The broker connection string of an activated box. While the box waits for
// activation the error text is the backend's code exactly
// ("authorization_pending", "slow_down"); otherwise "no connection string
// found".
Result<std::string> GetConnectionString(const api::Client& client, Config config);

// The box's bearer token, or the error "no token found".
Result<std::string> GetApiToken(const api::Client& client, Config config);

// The box's own request queue: "<PosnodeId>-posnode".
std::string MessageQueueName(const Config& config);

// True when the queue has a consumer on the broker. Opens its own channel
// and closes it again; false when there is no connection or no channel.
bool IsConnectedToMessageQueue(const std::shared_ptr<rabbitmq::Connection>& connection,
                               const std::string& queueName);

// The device queue's handler: "version" answers the version text, anything
// else "unknown action". Never fails.
rabbitmq::HandlerReply Action(const std::string& request);
// Action as the broker's queue server calls it, on the request's body.
rabbitmq::HandlerReply DeviceQueueAction(const rabbitmq::Request& request);
// The box's request for the back office: its state as a JSON document.
inline constexpr char kStatusAction[] = "status";
inline constexpr char kJsonContentType[] = "application/json";
// DeviceQueueAction with "status" answered by `status` (application/json):
// the box's queue as the service serves it.
rabbitmq::HandlerReply BoxQueueAction(const rabbitmq::Request& request,
                                      const std::function<std::string()>& status);

}  // namespace posnode
