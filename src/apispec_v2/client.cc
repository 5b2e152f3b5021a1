/*
 * Builds and sends the typed backend operations and decodes their answers. Each New*Request
 * function escapes its path parameters, encodes its body as JSON, and resolves the operation path
 * against the server URL with libcurl's URL parser. Client::Send runs the client-wide request
 * editors and then the per-call ones over a built request, and hands it to the doer. Each Parse*
 * function moves the raw answer into a typed response and decodes the body into the member for the
 * answer's status, but only when that status is one the operation decodes and the answer says it
 * is JSON. NewClient applies options in order, then ensures the server ends in '/' and falls back
 * to a curl doer.
 */
#include "apispec_v2/client.h"

#include <curl/curl.h>

#include <cctype>

#include <memory>
#include <nlohmann/json.hpp>

#include "apispec_v2/json_codec.h"

namespace posnode::apispec_v2 {
namespace {

using internal::DecodeObject;
using internal::EncodeObject;

constexpr char kJsonContentType[] = "application/json";

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// Resolves `path` (made relative as "./..." ) against `server` by the rules
// of RFC 3986; the server's query and fragment are dropped.
Result<std::string> ResolveOperationUrl(const std::string& server, const std::string& path) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return Fail("parse " + server + ": out of memory");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, server.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail("parse \"" + server + "\": " + curl_url_strerror(rc));
  rc = curl_url_set(url.get(), CURLUPART_URL, ("." + path).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail("resolve \"" + path + "\": " + curl_url_strerror(rc));
  // These two calls clear the query and fragment, so nothing from the server URL's query or
  // fragment reaches the operation URL. Their return codes are not checked.
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* raw = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_URL, &raw, 0);
  if (rc != CURLUE_OK) return Fail("resolve \"" + path + "\": " + curl_url_strerror(rc));
  // curl_url_get allocated this string, so it must be released with curl_free. The deleter does
  // that after the copy is made.
  std::unique_ptr<char, CurlStringDeleter> resolved(raw);
  return std::string(resolved.get());
}

Result<HttpRequest> BuildRequest(const std::string& method, const std::string& server,
                                 const std::string& path, const std::string* contentType,
                                 std::string body) {
  auto url = ResolveOperationUrl(server, path);
  if (!url) return std::unexpected(url.error());
  HttpRequest request{
      .method = method, .url = std::move(*url), .headers = {}, .body = std::move(body)};
  // A null content type (only the health GET passes one) leaves the request without a Content-Type
  // header.
  if (contentType != nullptr) request.SetHeader("Content-Type", *contentType);
  return request;
}

std::string EncodeBody(const PostPosnodesJSONBody& body) {
  // Values are raw JSON texts; one that does not parse is written as a string.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, raw] : body) {
    // Each value is parsed without exceptions. A value that parses is embedded as JSON, so raw "5"
    // becomes the number 5; one that does not, such as "abc", becomes the string "abc". An empty
    // map dumps as "{}".
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(raw, nullptr, false);
    object[key] = value.is_discarded() ? nlohmann::ordered_json(raw) : value;
  }
  // The replace handler substitutes invalid UTF-8 in the dump instead of throwing.
  return internal::EscapeForHtml(
      object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

bool IsJson(const HttpResponse& answer) {
  auto type = answer.Header("Content-Type");
  // This is a case-sensitive substring test, so "application/problem+json" counts as JSON, while a
  // missing header or "text/plain" does not.
  return type && type->find("json") != std::string::npos;
}

template <typename Parsed>
Parsed Start(HttpResponse answer) {
  Parsed parsed;
  parsed.Body = std::move(answer.body);
  // The moved-from body is cleared so HTTPResponse does not keep an unspecified leftover copy of
  // what now lives in Body.
  answer.body.clear();
  parsed.HTTPResponse = std::move(answer);
  return parsed;
}

Result<void> DecodeInto(const std::string& body, PosnodeAutoRegisterResponse& r) {
  // Each entry pairs a JSON key with the member that DecodeObject fills.
  return DecodeObject(body, "PosnodeAutoRegisterResponse",
                      {{"activationCode", &r.ActivationCode},
                       {"deviceIdentifier", &r.DeviceIdentifier},
                       {"posnodeUid", &r.PosnodeUid}});
}

Result<void> DecodeInto(const std::string& body, PosnodeTokenResponse& r) {
  return DecodeObject(body, "PosnodeTokenResponse",
                      {{"connectionString", &r.ConnectionString},
                       {"posnodeToken", &r.PosnodeToken},
                       {"posnodeUid", &r.PosnodeUid}});
}

Result<void> DecodeInto(const std::string& body, DeviceAuthorizationErrorResponse& r) {
  return DecodeObject(body, "DeviceAuthorizationErrorResponse", {{"error", &r.Error}});
}

Result<void> DecodeInto(const std::string& body, PosnodePeripheralResponseSchema& r) {
  return DecodeObject(body, "PosnodePeripheralResponseSchema",
                      {{"error", nullptr, &r.Error},
                       {"posnodePeripheralUid", &r.PosnodePeripheralUid},
                       {"posnodeUid", &r.PosnodeUid},
                       {"identifier", &r.Identifier},
                       {"name", &r.Name},
                       {"status", &r.Status},
                       {"type", &r.Type}});
}

Result<void> DecodeInto(const std::string& body, HealthStatusResponse& r) {
  return DecodeObject(body, "HealthStatusResponse",
                      {{"buildDate", &r.BuildDate},
                       {"buildNumber", &r.BuildNumber},
                       {"environment", &r.Environment},
                       {"message", &r.Message},
                       {"status", &r.Status},
                       {"version", &r.Version}});
}

// Decodes the body into `member` when the answer has `status` and JSON.
template <typename Record>
Result<void> DecodeFor(const ParsedResponse& parsed, int status, std::optional<Record>& member) {
  // Any other status, or a non-JSON answer, leaves the member empty and still succeeds. A 200
  // answer sent as text/plain therefore gives an empty JSON200.
  if (parsed.StatusCode() != status || !IsJson(parsed.HTTPResponse)) return {};
  Record record;
  // A body that does not decode makes the whole Parse* call fail, and the member is not assigned.
  if (auto decoded = DecodeInto(parsed.Body, record); !decoded) return decoded;
  member = std::move(record);
  return {};
}

}  // namespace

std::string EscapePathSegment(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Letters, digits and "-_.~$&+:=@" are kept; every other byte becomes %XX in upper-case hex. For
  // example, "a/b c" gives "a%2Fb%20c", and an empty value gives an empty segment.
  for (unsigned char c : value) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' ||
                c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    // isalnum on bytes of 0x80 and above depends on the locale, so such bytes are always escaped.
    // For example, the two bytes C3 A9 become "%C3%A9".
    if (c >= 0x80) keep = false;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// --- requests ---

Result<HttpRequest> NewPostPosnodesRequest(const std::string& server,
                                           const PostPosnodesJSONBody& body) {
  return NewPostPosnodesRequestWithBody(server, kJsonContentType, EncodeBody(body));
}

Result<HttpRequest> NewPostPosnodesRequestWithBody(const std::string& server,
                                                   const std::string& contentType,
                                                   std::string body) {
  return BuildRequest("POST", server, "/posnodes", &contentType, std::move(body));
}

Result<HttpRequest> NewPostPosnodesTokenRequest(const std::string& server,
                                                const std::string& posnodeUid,
                                                const PosnodeTokenCreateSchema& body) {
  // The table holds pointers into `body`, which stays alive for the whole call.
  return NewPostPosnodesTokenRequestWithBody(
      server, posnodeUid, kJsonContentType,
      EncodeObject({{"deviceIdentifier", &body.DeviceIdentifier}}));
}

Result<HttpRequest> NewPostPosnodesTokenRequestWithBody(const std::string& server,
                                                        const std::string& posnodeUid,
                                                        const std::string& contentType,
                                                        std::string body) {
  return BuildRequest("POST", server, "/posnodes/" + EscapePathSegment(posnodeUid), &contentType,
                      std::move(body));
}

Result<HttpRequest> NewPostPosnodesPeripheralsRequest(const std::string& server,
                                                      const std::string& posnodeUid,
                                                      const PosnodePeripheralCreateSchema& body) {
  // An absent optional becomes nullptr and a present one a pointer to its value, so EncodeObject
  // can tell the two apart.
  auto opt = [](const std::optional<std::string>& v) { return v ? &*v : nullptr; };
  return NewPostPosnodesPeripheralsRequestWithBody(
      server, posnodeUid, kJsonContentType,
      EncodeObject({{"identifier", &body.Identifier},
                    {"name", opt(body.Name)},
                    {"peripheralUid", opt(body.PeripheralUid)},
                    {"status", opt(body.Status)},
                    {"type", &body.Type}}));
}

Result<HttpRequest> NewPostPosnodesPeripheralsRequestWithBody(const std::string& server,
                                                              const std::string& posnodeUid,
                                                              const std::string& contentType,
                                                              std::string body) {
  return BuildRequest("POST", server, "/posnodes/" + EscapePathSegment(posnodeUid) + "/peripherals",
                      &contentType, std::move(body));
}

Result<HttpRequest> NewPutPosnodesPeripheralsDetailsRequest(
    const std::string& server, const std::string& posnodeUid,
    const std::string& posnodePeripheralUid, const PosnodePeripheralUpdateSchema& body) {
  auto opt = [](const std::optional<std::string>& v) { return v ? &*v : nullptr; };
  return NewPutPosnodesPeripheralsDetailsRequestWithBody(
      server, posnodeUid, posnodePeripheralUid, kJsonContentType,
      EncodeObject({{"name", opt(body.Name)}, {"status", opt(body.Status)}, {"type", &body.Type}}));
}

Result<HttpRequest> NewPutPosnodesPeripheralsDetailsRequestWithBody(
    const std::string& server, const std::string& posnodeUid,
    const std::string& posnodePeripheralUid, const std::string& contentType, std::string body) {
  return BuildRequest("PUT", server,
                      "/posnodes/" + EscapePathSegment(posnodeUid) + "/peripherals/" +
                          EscapePathSegment(posnodePeripheralUid),
                      &contentType, std::move(body));
}

Result<HttpRequest> NewGetHealthRequest(const std::string& server) {
  // Health has no body and no content type.
  return BuildRequest("GET", server, "/health", nullptr, "");
}

// --- the client ---

ClientOption WithRequestEditorFn(RequestEditorFn editor) {
  return [editor = std::move(editor)](Client& client) -> Result<void> {
    // The editor is copied into the list each time the option is applied, so applying it twice
    // runs it twice.
    client.RequestEditors.push_back(editor);
    return {};
  };
}

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](Client& client) -> Result<void> {
    client.Doer = doer;
    return {};
  };
}

Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options) {
  Client client{.Server = std::move(server), .Doer = nullptr, .RequestEditors = {}};
  for (const ClientOption& option : options) {
    if (auto applied = option(client); !applied) return std::unexpected(applied.error());
  }
  if (client.Server.empty() || client.Server.back() != '/') client.Server.push_back('/');
  if (!client.Doer) client.Doer = NewCurlDoer();
  return client;
}

Result<HttpResponse> Client::Send(const Context& ctx, Result<HttpRequest> request,
                                  const std::vector<RequestEditorFn>& editors) const {
  // A build failure, such as an unparsable server URL, is returned before any editor runs or
  // anything is sent.
  if (!request) return std::unexpected(request.error());
  // Client-wide editors run before the per-call ones, so a per-call editor sees, and can
  // overwrite, headers that the client-wide ones set. The first editor that fails stops the
  // request from being sent.
  for (const auto* list : {&RequestEditors, &editors}) {
    for (const RequestEditorFn& editor : *list) {
      if (auto edited = editor(ctx, *request); !edited) return std::unexpected(edited.error());
    }
  }
  // Whatever the doer returns, success with any status or a transport error, is returned
  // unchanged.
  return Doer->Do(ctx, *request);
}

Result<HttpResponse> Client::PostPosnodes(const Context& ctx, const PostPosnodesJSONBody& body,
                                          const std::vector<RequestEditorFn>& editors) const {
  return Send(ctx, NewPostPosnodesRequest(Server, body), editors);
}

Result<HttpResponse> Client::PostPosnodesToken(const Context& ctx, const std::string& posnodeUid,
                                               const PosnodeTokenCreateSchema& body,
                                               const std::vector<RequestEditorFn>& editors) const {
  return Send(ctx, NewPostPosnodesTokenRequest(Server, posnodeUid, body), editors);
}

Result<HttpResponse> Client::PostPosnodesPeripherals(
    const Context& ctx, const std::string& posnodeUid, const PosnodePeripheralCreateSchema& body,
    const std::vector<RequestEditorFn>& editors) const {
  return Send(ctx, NewPostPosnodesPeripheralsRequest(Server, posnodeUid, body), editors);
}

Result<HttpResponse> Client::PutPosnodesPeripheralsDetails(
    const Context& ctx, const std::string& posnodeUid, const std::string& posnodePeripheralUid,
    const PosnodePeripheralUpdateSchema& body, const std::vector<RequestEditorFn>& editors) const {
  return Send(
      ctx, NewPutPosnodesPeripheralsDetailsRequest(Server, posnodeUid, posnodePeripheralUid, body),
      editors);
}

Result<HttpResponse> Client::GetHealth(const Context& ctx,
                                       const std::vector<RequestEditorFn>& editors) const {
  return Send(ctx, NewGetHealthRequest(Server), editors);
}

// --- answers ---

Result<PostPosnodesResponse> ParsePostPosnodesResponse(HttpResponse answer) {
  auto parsed = Start<PostPosnodesResponse>(std::move(answer));
  // Only 200 is decoded for this operation; other statuses keep just the raw Body and
  // HTTPResponse.
  if (auto d = DecodeFor(parsed, 200, parsed.JSON200); !d) return std::unexpected(d.error());
  return parsed;
}

Result<PostPosnodesTokenResponse> ParsePostPosnodesTokenResponse(HttpResponse answer) {
  auto parsed = Start<PostPosnodesTokenResponse>(std::move(answer));
  // An answer has one status, so at most one of these two decodes does any work.
  if (auto d = DecodeFor(parsed, 200, parsed.JSON200); !d) return std::unexpected(d.error());
  if (auto d = DecodeFor(parsed, 400, parsed.JSON400); !d) return std::unexpected(d.error());
  return parsed;
}

Result<PutPosnodesPeripheralsDetailsResponse> ParsePutPosnodesPeripheralsDetailsResponse(
    HttpResponse answer) {
  auto parsed = Start<PutPosnodesPeripheralsDetailsResponse>(std::move(answer));
  if (auto d = DecodeFor(parsed, 200, parsed.JSON200); !d) return std::unexpected(d.error());
  return parsed;
}

Result<GetHealthResponse> ParseGetHealthResponse(HttpResponse answer) {
  auto parsed = Start<GetHealthResponse>(std::move(answer));
  if (auto d = DecodeFor(parsed, 200, parsed.JSON200); !d) return std::unexpected(d.error());
  // A 503 health answer sent as JSON fills JSON503 and leaves JSON200 empty.
  if (auto d = DecodeFor(parsed, 503, parsed.JSON503); !d) return std::unexpected(d.error());
  return parsed;
}

Result<PosnodePeripheralResponseSchema> DecodePosnodePeripheralResponseSchema(
    const std::string& body) {
  PosnodePeripheralResponseSchema record;
  // This uses the same decoder as the answer parsers but takes a bare body, with no status or
  // content-type check.
  if (auto decoded = DecodeInto(body, record); !decoded) return std::unexpected(decoded.error());
  return record;
}

}  // namespace posnode::apispec_v2
