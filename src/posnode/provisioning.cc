/*
 * Wraps single backend calls, each made with kNoDeadline, and maps the client's typed answer
 * (JSON200, JSON400 or a transport error) onto a bool or a Result. GetConnectionString and
 * GetApiToken send the same request and read different fields of it. Action and its two queue
 * adapters turn request bodies into broker replies.
 */
#include "posnode/provisioning.h"

#include "base/version.h"

namespace posnode {
namespace {

// Every call of the service has no deadline of its own; the HTTP client's
// time limits bound it.
const apispec_v2::Context kNoDeadline{};

}  // namespace

bool ApiHealthCheck(const api::Client& client) {
  auto answer = client.Health(kNoDeadline);
  // False on a transport error, on an answer without a 200 JSON body, and on any status other than
  // an exact match of kHealthOK.
  return answer && answer->JSON200 && answer->JSON200->Status == apispec_v2::kHealthOK;
}

Result<std::optional<apispec_v2::PosnodeAutoRegisterResponse>> CreatePosnodeInCore(
    const api::Client& client) {
  auto answer = client.CreatePosnode(kNoDeadline);
  // A transport error passes through unchanged. Any answer without a success body is still a
  // successful Result whose optional is empty.
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->JSON200);
}

Result<std::string> GetConnectionString(const api::Client& client, Config config) {
  auto answer =
      client.GetPosnodeTokenAndConnectionString(kNoDeadline, config.PosnodeId, config.Identifier);
  if (!answer) return std::unexpected(answer.error());
  if (answer->JSON200) {
    if (!answer->JSON200->ConnectionString.empty()) return answer->JSON200->ConnectionString;
    return Fail("no connection string found");
  }
  // A 400 body's error text becomes the failure text verbatim, so callers can compare it against
  // the backend's codes.
  if (answer->JSON400) return Fail(answer->JSON400->Error);
  return Fail("no connection string found");
}

Result<std::string> GetApiToken(const api::Client& client, Config config) {
  auto answer =
      client.GetPosnodeTokenAndConnectionString(kNoDeadline, config.PosnodeId, config.Identifier);
  if (!answer) return std::unexpected(answer.error());
  if (answer->JSON200 && !answer->JSON200->PosnodeToken.empty()) {
    return answer->JSON200->PosnodeToken;
  }
  return Fail("no token found");
}

std::string MessageQueueName(const Config& config) { return config.PosnodeId + "-posnode"; }

bool IsConnectedToMessageQueue(const std::shared_ptr<rabbitmq::Connection>& connection,
                               const std::string& queueName) {
  return connection && connection->HasConsumer(queueName);
}

rabbitmq::HandlerReply Action(const std::string& request) {
  // Exact comparison: "version\n", "VERSION" and "" all fall through to "unknown action".
  if (request == "version") return {std::string(version)};
  return {"unknown action"};
}

rabbitmq::HandlerReply DeviceQueueAction(const rabbitmq::Request& request) {
  return Action(request.body);
}

rabbitmq::HandlerReply BoxQueueAction(const rabbitmq::Request& request,
                                      const std::function<std::string()>& status) {
  // The status callback runs only for an exact "status" body; every other body gets Action's plain
  // reply.
  if (request.body != kStatusAction) return Action(request.body);
  return {.text = status(), .content_type = kJsonContentType};
}

}  // namespace posnode
