// The Tarn Core client layer: request builders, the five operations and the
// answer parsers. It is mechanical: it judges no status beyond choosing the
// record to decode, retries nothing and logs nothing.
//
// Thread-safety: a Client is not changed after NewClient; its operations may
// be called from several threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apispec_v2/http.h"
#include "apispec_v2/types.h"
#include "base/result.h"

namespace posnode::apispec_v2 {

// May change a request (add or set headers) before it is sent.
using RequestEditorFn = std::function<Result<void>(const Context&, HttpRequest&)>;

// The free-form body of PostPosnodes: text keys and JSON values written as
// raw JSON text. The service always sends it empty, as {}.
using PostPosnodesJSONBody = std::map<std::string, std::string>;

struct Client {
  std::string Server;                           // base URL; ends with "/"
  std::shared_ptr<HttpRequestDoer> Doer;        // sends the requests
  std::vector<RequestEditorFn> RequestEditors;  // applied to every request, in order

  Result<HttpResponse> PostPosnodes(const Context& ctx, const PostPosnodesJSONBody& body,
                                    const std::vector<RequestEditorFn>& editors = {}) const;
  Result<HttpResponse> PostPosnodesToken(const Context& ctx, const std::string& posnodeUid,
                                         const PosnodeTokenCreateSchema& body,
                                         const std::vector<RequestEditorFn>& editors = {}) const;
  Result<HttpResponse> PostPosnodesPeripherals(
      const Context& ctx, const std::string& posnodeUid, const PosnodePeripheralCreateSchema& body,
      const std::vector<RequestEditorFn>& editors = {}) const;
  Result<HttpResponse> PutPosnodesPeripheralsDetails(
      const Context& ctx, const std::string& posnodeUid, const std::string& posnodePeripheralUid,
      const PosnodePeripheralUpdateSchema& body,
      const std::vector<RequestEditorFn>& editors = {}) const;
  Result<HttpResponse> GetHealth(const Context& ctx,
                                 const std::vector<RequestEditorFn>& editors = {}) const;

 private:
  Result<HttpResponse> Send(const Context& ctx, Result<HttpRequest> request,
                            const std::vector<RequestEditorFn>& editors) const;
};

using ClientOption = std::function<Result<void>(Client&)>;

// Appends an editor to RequestEditors; never fails.
ClientOption WithRequestEditorFn(RequestEditorFn editor);
// Uses `doer` instead of a fresh libcurl doer.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);

// Makes a client for `server`, applying the options in order; the first
// that fails ends construction. "/" is appended to the server when missing.
Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options = {});

// Request builders. The first four encode the body as JSON and call their
// ...WithBody form with "application/json".
Result<HttpRequest> NewPostPosnodesRequest(const std::string& server,
                                           const PostPosnodesJSONBody& body);
Result<HttpRequest> NewPostPosnodesRequestWithBody(const std::string& server,
                                                   const std::string& contentType,
                                                   std::string body);
Result<HttpRequest> NewPostPosnodesTokenRequest(const std::string& server,
                                                const std::string& posnodeUid,
                                                const PosnodeTokenCreateSchema& body);
Result<HttpRequest> NewPostPosnodesTokenRequestWithBody(const std::string& server,
                                                        const std::string& posnodeUid,
                                                        const std::string& contentType,
                                                        std::string body);
Result<HttpRequest> NewPostPosnodesPeripheralsRequest(const std::string& server,
                                                      const std::string& posnodeUid,
                                                      const PosnodePeripheralCreateSchema& body);
Result<HttpRequest> NewPostPosnodesPeripheralsRequestWithBody(const std::string& server,
                                                              const std::string& posnodeUid,
                                                              const std::string& contentType,
                                                              std::string body);
Result<HttpRequest> NewPutPosnodesPeripheralsDetailsRequest(
    const std::string& server, const std::string& posnodeUid,
    const std::string& posnodePeripheralUid, const PosnodePeripheralUpdateSchema& body);
Result<HttpRequest> NewPutPosnodesPeripheralsDetailsRequestWithBody(
    const std::string& server, const std::string& posnodeUid,
    const std::string& posnodePeripheralUid, const std::string& contentType, std::string body);
Result<HttpRequest> NewGetHealthRequest(const std::string& server);

// Parsed answers. At most one JSON member is set, and only for the status
// and a "Content-Type" holding "json".
struct ParsedResponse {
  std::string Body;
  HttpResponse HTTPResponse;
  std::string Status() const { return HTTPResponse.status; }
  int StatusCode() const { return HTTPResponse.status_code; }
};

struct PostPosnodesResponse : ParsedResponse {
  std::optional<PosnodeAutoRegisterResponse> JSON200;
};
struct PostPosnodesTokenResponse : ParsedResponse {
  std::optional<PosnodeTokenResponse> JSON200;
  std::optional<DeviceAuthorizationErrorResponse> JSON400;
};
struct PutPosnodesPeripheralsDetailsResponse : ParsedResponse {
  std::optional<PosnodePeripheralResponseSchema> JSON200;
};
struct GetHealthResponse : ParsedResponse {
  std::optional<HealthStatusResponse> JSON200;
  std::optional<HealthStatusResponse> JSON503;
};

Result<PostPosnodesResponse> ParsePostPosnodesResponse(HttpResponse answer);
Result<PostPosnodesTokenResponse> ParsePostPosnodesTokenResponse(HttpResponse answer);
Result<PutPosnodesPeripheralsDetailsResponse> ParsePutPosnodesPeripheralsDetailsResponse(
    HttpResponse answer);
Result<GetHealthResponse> ParseGetHealthResponse(HttpResponse answer);

// Decodes a JSON body into a record with the reading rules above.
Result<PosnodePeripheralResponseSchema> DecodePosnodePeripheralResponseSchema(
    const std::string& body);

// A path parameter as one percent-encoded path segment.
std::string EscapePathSegment(const std::string& value);

}  // namespace posnode::apispec_v2
