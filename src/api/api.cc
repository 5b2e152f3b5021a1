/*
 * Binds the box's bearer token and connection settings into a generated client and wraps it in a
 * facade. BearerTokenEditor makes a closure that stamps the Authorization header on each outgoing
 * request. NewAPIClient builds the generated client from an HTTP doer and that editor, and
 * NewClient wraps the result. Each Client method makes one generated call. A transport failure is
 * passed back unchanged; otherwise the raw answer goes to the matching parse function, whatever
 * its HTTP status.
 */
#include "api/api.h"

namespace posnode::api {

// The token is moved into the closure, so the editor owns its copy for as long as any client holds
// it.
apispec_v2::RequestEditorFn BearerTokenEditor(std::string token) {
  return [token = std::move(token)](const apispec_v2::Context&,
                                    apispec_v2::HttpRequest& request) -> Result<void> {
    request.SetHeader("Authorization", "Bearer " + token);
    return {};
  };
}

Result<apispec_v2::Client> NewAPIClient(const std::string& baseUrl, const std::string& token,
                                        std::optional<apispec_v2::ProxySettings> proxy,
                                        std::stop_token cancel) {
  // Options are applied in list order. The doer is set first, so NewClient's fallback to a default
  // curl doer is skipped. The editor becomes the only client-wide editor.
  return apispec_v2::NewClient(baseUrl,
                               {apispec_v2::WithHTTPClient(apispec_v2::NewCurlDoer(
                                    {.proxy = std::move(proxy), .cancel = std::move(cancel)})),
                                apispec_v2::WithRequestEditorFn(BearerTokenEditor(token))});
}

Result<Client> NewClient(const std::string& baseUrl, const std::string& token,
                         std::optional<apispec_v2::ProxySettings> proxy, std::stop_token cancel) {
  auto generated = NewAPIClient(baseUrl, token, std::move(proxy), std::move(cancel));
  // An error from building the generated client is passed on as it is.
  if (!generated) return std::unexpected(generated.error());
  return Client(std::move(*generated));
}

Result<apispec_v2::GetHealthResponse> Client::Health(const apispec_v2::Context& ctx) const {
  auto answer = api.GetHealth(ctx);
  if (!answer) return std::unexpected(answer.error());
  // The parser never rejects a status. It fails only when a JSON body for a status it decodes (200
  // or 503 here) does not decode.
  return apispec_v2::ParseGetHealthResponse(std::move(*answer));
}

Result<apispec_v2::PostPosnodesResponse> Client::CreatePosnode(
    const apispec_v2::Context& ctx) const {
  // An empty body map encodes to "{}" on the wire, as the tests expect.
  auto answer = api.PostPosnodes(ctx, apispec_v2::PostPosnodesJSONBody{});
  if (!answer) return std::unexpected(answer.error());
  return apispec_v2::ParsePostPosnodesResponse(std::move(*answer));
}

Result<apispec_v2::PostPosnodesTokenResponse> Client::GetPosnodeTokenAndConnectionString(
    const apispec_v2::Context& ctx, const std::string& posnodeUid,
    const std::string& identifier) const {
  // The identifier is sent as the "deviceIdentifier" member of the token-create body.
  auto answer = api.PostPosnodesToken(ctx, posnodeUid, {.DeviceIdentifier = identifier});
  if (!answer) return std::unexpected(answer.error());
  return apispec_v2::ParsePostPosnodesTokenResponse(std::move(*answer));
}

Result<apispec_v2::PutPosnodesPeripheralsDetailsResponse> Client::UpdatePeripheral(
    const apispec_v2::Context& ctx, const std::string& posnodeUid, const std::string& peripheralUid,
    const apispec_v2::PosnodePeripheralUpdateSchema& body) const {
  // Transport failures come back as errors; a 404 or 500 comes back as a parsed answer with no
  // decoded member.
  auto answer = api.PutPosnodesPeripheralsDetails(ctx, posnodeUid, peripheralUid, body);
  if (!answer) return std::unexpected(answer.error());
  return apispec_v2::ParsePutPosnodesPeripheralsDetailsResponse(std::move(*answer));
}

}  // namespace posnode::api
