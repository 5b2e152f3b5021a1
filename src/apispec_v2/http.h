// HTTP requests and answers as the backend client layer sees them, and the
// doer that sends them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace posnode::apispec_v2 {

// Carries the deadline of one call. Every caller in the service passes a
// context without a deadline; the doer's own time limits still apply.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets `name` to `value`, replacing every earlier value of that header
  // (names compared without regard to case).
  void SetHeader(const std::string& name, const std::string& value);
  // The first value of `name`, or nothing.
  std::optional<std::string> Header(const std::string& name) const;
};

struct HttpResponse {
  int status_code = 0;
  std::string status;  // code and reason phrase, "200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(const std::string& name) const;
};

// Sends a request and returns the whole answer. Implementations are safe
// for concurrent calls.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) = 0;
};

// The proxies for the calls, with the meaning libcurl gives the usual
// environment variables; an empty text means none.
struct ProxySettings {
  std::string http;      // for http:// addresses
  std::string https;     // for https:// addresses
  std::string no_proxy;  // hosts and domains reached directly, comma-separated
};

struct CurlDoerOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds call_timeout{30000};  // the whole exchange
  size_t max_body_bytes = 4 * 1024 * 1024;        // larger answers fail
  // Given: these proxies and nothing else. Absent: libcurl reads the usual
  // variables (http_proxy, https_proxy, all_proxy, no_proxy) of the process
  // environment itself.
  std::optional<ProxySettings> proxy{};
  // PEM file of the certificates to trust instead of the system store
  // (empty: the system store).
  std::string ca_file{};
  // Once stop is requested, calls fail with a kCancelled error: a new one
  // at once, one in flight within about a second.
  std::stop_token cancel{};
};

// The real doer, on libcurl: HTTP and HTTPS only, TLS with certificate and
// host-name verification against the system trust store, redirects followed
// up to 10 times but never from https to plain http (the Authorization
// header is not sent to another host, port or scheme), proxies as
// `options.proxy` says.
std::shared_ptr<HttpRequestDoer> NewCurlDoer(CurlDoerOptions options = {});

}  // namespace posnode::apispec_v2
