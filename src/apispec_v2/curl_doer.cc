// The libcurl doer. One easy handle per call, owned by the calling thread
// for the call's duration; handles are never shared.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "apispec_v2/http.h"
#include "base/text.h"

namespace posnode::apispec_v2 {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Exchange {
  HttpResponse response;
  size_t max_body_bytes = 0;
  bool body_too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (exchange->response.body.size() + n > exchange->max_body_bytes) {
    exchange->body_too_large = true;
    return 0;  // aborts the transfer
  }
  exchange->response.body.append(data, n);
  return n;
}

// Aborts the transfer once the call is cancelled. libcurl calls it at
// least about once a second, even while nothing moves.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string line = Trim(std::string(data, n));
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a redirect or an interim 1xx): start over.
    exchange->response.headers.clear();
    size_t space = line.find(' ');
    exchange->response.status = space == std::string::npos ? "" : line.substr(space + 1);
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    exchange->response.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  return n;
}

class CurlDoer : public HttpRequestDoer {
 public:
  explicit CurlDoer(CurlDoerOptions options) : options_(std::move(options)) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override {
    std::string what = request.method + " " + request.url;
    auto timeout = options_.call_timeout;
    if (ctx.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *ctx.deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return Fail(what + ": context deadline exceeded");
      timeout = std::min(timeout, left);
    }
    if (options_.cancel.stop_requested()) return Fail(ErrorKind::kCancelled, what + ": cancelled");
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Fail(what + ": cannot create an HTTP handle");
    CURL* h = easy.get();
    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto add_header = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next != nullptr) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    add_header("Expect:");  // no 100-continue round trip
    add_header("Accept:");
    Exchange exchange;
    exchange.max_body_bytes = options_.max_body_bytes;
    char error[CURL_ERROR_SIZE] = "";

    const bool https = request.url.compare(0, 8, "https://") == 0;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A call made over TLS stays on TLS. libcurl itself keeps the
    // Authorization header from any other host, port or scheme (the default
    // CURLOPT_UNRESTRICTED_AUTH off).
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "posnode");
    if (const auto& proxy = options_.proxy) {
      // Set, even when empty: libcurl then leaves the process environment alone.
      curl_easy_setopt(h, CURLOPT_PROXY, (https ? proxy->https : proxy->http).c_str());
      curl_easy_setopt(h, CURLOPT_NOPROXY, proxy->no_proxy.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    if (options_.cancel.stop_possible()) {
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &options_.cancel);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      if (request.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    }

    CURLcode rc = curl_easy_perform(h);
    if (exchange.body_too_large) {
      return Fail(what + ": answer body larger than " + std::to_string(options_.max_body_bytes) +
                  " bytes");
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && options_.cancel.stop_requested()) {
      return Fail(ErrorKind::kCancelled, what + ": cancelled");
    }
    if (rc != CURLE_OK) {
      std::string detail = error[0] != '\0' ? error : curl_easy_strerror(rc);
      return Fail(what + ": " + detail);
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    exchange.response.status_code = static_cast<int>(code);
    if (exchange.response.status.empty()) exchange.response.status = std::to_string(code);
    return std::move(exchange.response);
  }

 private:
  const CurlDoerOptions options_;
};

}  // namespace

std::shared_ptr<HttpRequestDoer> NewCurlDoer(CurlDoerOptions options) {
  return std::make_shared<CurlDoer>(std::move(options));
}

}  // namespace posnode::apispec_v2
