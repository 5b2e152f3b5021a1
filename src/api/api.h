// The backend client the service calls: the base URL and the box's bearer
// token bound into one client offering four calls. It judges nothing;
// every HTTP status is a successful call here.
//
// Thread-safety: a Client is not changed after it is made and may be used
// from several threads at once. Making a new one never changes another.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "apispec_v2/client.h"
#include "base/result.h"

namespace posnode::api {

class Client {
 public:
  explicit Client(apispec_v2::Client api) : api(std::move(api)) {}

  // The generated client this one wraps.
  const apispec_v2::Client& generated() const { return api; }

  // GET base/health.
  Result<apispec_v2::GetHealthResponse> Health(const apispec_v2::Context& ctx) const;
  // POST base/posnodes with {}.
  Result<apispec_v2::PostPosnodesResponse> CreatePosnode(const apispec_v2::Context& ctx) const;
  // POST base/posnodes/<posnodeUid> with {"deviceIdentifier": identifier}.
  Result<apispec_v2::PostPosnodesTokenResponse> GetPosnodeTokenAndConnectionString(
      const apispec_v2::Context& ctx, const std::string& posnodeUid,
      const std::string& identifier) const;
  // PUT base/posnodes/<posnodeUid>/peripherals/<peripheralUid> with `body`.
  Result<apispec_v2::PutPosnodesPeripheralsDetailsResponse> UpdatePeripheral(
      const apispec_v2::Context& ctx, const std::string& posnodeUid,
      const std::string& peripheralUid,
      const apispec_v2::PosnodePeripheralUpdateSchema& body) const;

 private:
  apispec_v2::Client api;
};

// Sets "Authorization: Bearer <token>" on every request, replacing any
// earlier value; sent with an empty token too. Never fails.
apispec_v2::RequestEditorFn BearerTokenEditor(std::string token);

// A generated client for `baseUrl` carrying the bearer-token editor, with a
// fresh HTTP client (10 s to connect, 30 s for a whole call) that uses
// `proxy`, or without it the proxies of the process environment. Once
// `cancel` is stopped, its calls fail (ErrorKind::kCancelled).
Result<apispec_v2::Client> NewAPIClient(const std::string& baseUrl, const std::string& token,
                                        std::optional<apispec_v2::ProxySettings> proxy = {},
                                        std::stop_token cancel = {});

// The facade around NewAPIClient.
Result<Client> NewClient(const std::string& baseUrl, const std::string& token,
                         std::optional<apispec_v2::ProxySettings> proxy = {},
                         std::stop_token cancel = {});

}  // namespace posnode::api
