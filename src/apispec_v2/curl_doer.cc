// The libcurl doer. A call takes an easy handle from the doer's pool of
// idle ones and gives it back afterwards: the handle is the calling
// thread's alone for the call's duration, and keeps between calls what
// makes the next call cheap - its live connection to the backend, its TLS
// sessions (a new connection resumes one) and the trust store it has read.
#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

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

// At most this many idle handles are kept; each holds at most one live
// connection to the backend.
constexpr size_t kMaxIdleHandles = 4;
// How long a handle keeps the trust store it has read, when the file does
// not change before.
constexpr long kTrustStoreSeconds = 24 * 3600;

// What tells one version of the trust store's file from another.
struct TrustStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modified_ns = 0;
  bool operator==(const TrustStamp&) const = default;
};

TrustStamp StampOf(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return {};
  return {info.st_dev, info.st_ino, info.st_size,
          static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
}

// The trust store's file a handle reads: `ca_file`, or libcurl's own.
std::string TrustStorePath(const std::string& ca_file) {
  if (!ca_file.empty()) return ca_file;
  std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
  char* path = nullptr;
  if (!probe || curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &path) != CURLE_OK ||
      path == nullptr) {
    return "";
  }
  return path;
}

class CurlDoer : public HttpRequestDoer {
 public:
  explicit CurlDoer(CurlDoerOptions options) : options_(std::move(options)) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    trust_store_ = TrustStorePath(options_.ca_file);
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
    Handle handle = Take();
    if (!handle.easy) return Fail(what + ": cannot create an HTTP handle");
    // Back to the pool however the call ends.
    struct GiveBack {
      CurlDoer& doer;
      Handle& handle;
      ~GiveBack() { doer.Give(std::move(handle)); }
    } give_back{*this, handle};
    CURL* h = handle.easy.get();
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
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, kTrustStoreSeconds);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A call that gives up (timed out, cancelled) while the system's
    // resolver still waits for a name server that does not answer returns
    // at once, instead of joining the resolver's thread, which may wait
    // 30 s or more; that thread ends on its own later.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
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
  struct Handle {
    std::unique_ptr<CURL, EasyDeleter> easy;
    TrustStamp trust;  // the trust store's file when the handle was made
  };

  // An idle handle, or a new one. A handle made before the trust store's
  // file changed is dropped, with its connections: the new one reads the
  // file afresh.
  Handle Take() {
    const TrustStamp trust = StampOf(trust_store_);
    std::unique_lock<std::mutex> lock(pool_mu_);
    if (!(trust == pool_trust_)) {
      pool_trust_ = trust;
      std::vector<Handle> stale = std::move(idle_);
      idle_.clear();
      lock.unlock();  // the handles close their connections outside the lock
      stale.clear();
      lock.lock();
    }
    if (!idle_.empty()) {
      Handle handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
    lock.unlock();
    return Handle{std::unique_ptr<CURL, EasyDeleter>(curl_easy_init()), trust};
  }

  // Takes a handle back after a call. Its options go (they point into the
  // call's buffers); its connection and TLS sessions stay.
  void Give(Handle handle) {
    if (!handle.easy) return;
    curl_easy_reset(handle.easy.get());
    std::unique_lock<std::mutex> lock(pool_mu_);
    if (handle.trust == pool_trust_ && idle_.size() < kMaxIdleHandles) {
      idle_.push_back(std::move(handle));
      return;
    }
    lock.unlock();
    handle.easy.reset();
  }

  // Constant after construction.
  const CurlDoerOptions options_;
  std::string trust_store_;  // the file whose changes renew the pool; empty: none known

  std::mutex pool_mu_;
  std::vector<Handle> idle_;  // guarded by pool_mu_; the most recently used last
  TrustStamp pool_trust_;     // guarded by pool_mu_: the file the idle handles have read
};

}  // namespace

std::shared_ptr<HttpRequestDoer> NewCurlDoer(CurlDoerOptions options) {
  return std::make_shared<CurlDoer>(std::move(options));
}

}  // namespace posnode::apispec_v2
