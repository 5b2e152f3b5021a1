// The status page's HTTP server. One thread reads every connection's request
// with poll() under a deadline for the whole request; only complete requests
// reach the page builders, a few threads started when there is work. A slow
// or idle visitor costs a descriptor and a small buffer, never a builder.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "stats/stats.h"

namespace posnode::stats {
namespace {

using Clock = std::chrono::steady_clock;

struct Visitor {
  int fd = -1;
  Clock::time_point deadline;
  std::string head;  // up to and with the blank line
  bool head_done = false;
  bool head_only = false;  // a HEAD request
  uint64_t body_left = 0;
};

void SendBestEffort(int fd, const std::string& bytes) {
  [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string Response(int status, const char* reason, const char* content_type,
                     const std::string& body, bool head_only = false) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head_only) out += body;
  return out;
}

std::string ErrorResponse(int status, const char* reason) {
  return Response(status, reason, "text/plain; charset=utf-8", std::string(reason) + "\n");
}

// The value of header `name` in `head`, or nothing.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    size_t start = at + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = head.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

// The listening socket: `host` as given, or every local address (IPv6 with
// IPv4 mapped, or IPv4 alone on a host without IPv6).
Result<int> Listen(const std::string& host, int port) {
  const std::string where = "listen tcp " + (host.empty() ? "" : host) + ":" + std::to_string(port);
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET6;
  if (host.empty()) {
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      family = AF_INET;
    } else {
      ::close(probe);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        rc != 0) {
      return Fail(where + ": " + ::gai_strerror(rc));
    }
    family = found->ai_family;
    length = found->ai_addrlen;
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
  }
  for (;;) {
    if (host.empty()) {
      address = {};
      if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *a;
      }
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(SystemErrorText(where + ": socket", errno));
    int yes = 1, no = 0;
    // SO_REUSEADDR only: with SO_REUSEPORT a second process could share the
    // port instead of finding it busy.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (family == AF_INET6 && host.empty()) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      int err = errno;
      ::close(fd);
      // IPv6 switched off on this host: every local address is IPv4's.
      if (host.empty() && family == AF_INET6 && err == EADDRNOTAVAIL) {
        family = AF_INET;
        continue;
      }
      return Fail(SystemErrorText(where + ": bind", err));
    }
    if (::listen(fd, 64) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(SystemErrorText(where + ": listen", err));
    }
    return fd;
  }
}

// Builds and sends pages for complete requests, on at most
// `limits.max_builds` threads, each started when a request waits and ended
// when none does.
class Builders {
 public:
  Builders(const Sources& sources, const PageInputs& inputs, const ServeLimits& limits)
      : sources_(sources), inputs_(inputs), limits_(limits) {}
  ~Builders() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
    for (auto& [fd, head_only] : waiting_) ::close(fd);
  }

  // Takes `fd` over. False (and `fd` left alone) when too many wait.
  bool Add(int fd, bool head_only) {
    std::lock_guard<std::mutex> lock(mu_);
    if (waiting_.size() >= limits_.max_waiting) return false;
    waiting_.emplace_back(fd, head_only);
    if (running_ < limits_.max_builds && running_ < waiting_.size()) {
      ++running_;
      std::thread([this] { Run(); }).detach();
    }
    return true;
  }

 private:
  void Run() {
    for (;;) {
      std::pair<int, bool> next;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (waiting_.empty()) {
          --running_;
          idle_.notify_all();
          return;
        }
        next = waiting_.front();
        waiting_.pop_front();
      }
      Answer(next.first, next.second);
    }
  }

  void Answer(int fd, bool head_only) {
    HostStats stats = CollectHostStats(sources_, inputs_);
    auto page = RenderPage(stats);
    std::string out = page ? Response(200, "OK", "text/html; charset=utf-8", *page, head_only)
                           : Response(500, "Internal Server Error", "text/plain; charset=utf-8",
                                      page.error().text(), head_only);
    timeval limit{static_cast<time_t>(limits_.write_deadline.count() / 1000),
                  static_cast<suseconds_t>(limits_.write_deadline.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // gone, or too slow to take the page
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  const Sources& sources_;
  const PageInputs& inputs_;
  const ServeLimits& limits_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::pair<int, bool>> waiting_;  // guarded by mu_
  size_t running_ = 0;                        // guarded by mu_
};

// Reads what arrived for `v`. False when the connection is done with here
// (closed, answered with an error, or handed to the builders).
bool Read(Visitor& v, const ServeLimits& limits, Builders& builders) {
  char buf[4096];
  ssize_t n = ::recv(v.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) {
    ::close(v.fd);
    return false;
  }
  auto refuse = [&](int status, const char* reason) {
    SendBestEffort(v.fd, ErrorResponse(status, reason));
    ::close(v.fd);
    return false;
  };
  std::string_view arrived(buf, static_cast<size_t>(n));
  if (!v.head_done) {
    size_t scan_from = v.head.size() < 3 ? 0 : v.head.size() - 3;
    v.head.append(arrived);
    size_t end = v.head.find("\r\n\r\n", scan_from);
    const size_t head_size = end == std::string::npos ? v.head.size() : end + 4;
    if (head_size > limits.max_head_bytes) return refuse(431, "Request Header Fields Too Large");
    if (end == std::string::npos) return true;
    // The request line: any method, a target, HTTP/1.x.
    size_t line_end = v.head.find("\r\n");
    std::string_view line(v.head.data(), line_end);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == 0 || sp1 == std::string_view::npos || sp2 == sp1 ||
        line.substr(sp2 + 1, 7) != "HTTP/1.") {
      return refuse(400, "Bad Request");
    }
    v.head_only = line.substr(0, sp1) == "HEAD";
    std::string_view head(v.head.data(), end + 4);
    if (HeaderValue(head, "Transfer-Encoding")) return refuse(411, "Length Required");
    uint64_t length = 0;
    if (auto value = HeaderValue(head, "Content-Length")) {
      auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
      if (ec != std::errc() || ptr != value->data() + value->size())
        return refuse(400, "Bad Request");
    }
    if (length > limits.max_body_bytes) return refuse(413, "Content Too Large");
    uint64_t already = v.head.size() - (end + 4);
    v.body_left = length > already ? length - already : 0;
    v.head_done = true;
    if (v.body_left > 0) {
      if (auto expect = HeaderValue(head, "Expect");
          expect && strncasecmp(expect->data(), "100-continue", 12) == 0) {
        SendBestEffort(v.fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
    }
    v.head.clear();
    v.head.shrink_to_fit();
  } else {
    // The page needs no body: it is read and dropped.
    v.body_left -= std::min<uint64_t>(v.body_left, arrived.size());
  }
  if (v.body_left > 0) return true;
  int flags = 0;
  ::ioctl(v.fd, FIONBIO, &flags);
  if (!builders.Add(v.fd, v.head_only)) return refuse(503, "Service Unavailable");
  return false;
}

}  // namespace

Result<void> ServeStats(const std::string& host, int port, Sources sources, PageInputs inputs,
                        std::stop_token stop, ServeLimits limits) {
  log::Printf("Starting server on :%d", port);
  // A page being built when the server stops ends at once.
  if (!sources.stop.stop_possible()) sources.stop = stop;
  auto listening = Listen(host, port);
  if (!listening) return std::unexpected(listening.error());
  const int listen_fd = *listening;
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::optional<Error> failure;
  {
    // Gone at the end of this block, before wake_fd is closed: a stop
    // request's callback may still be writing to it on another thread when
    // the loop sees the request, and this destructor waits for it.
    std::stop_callback wake(stop, [wake_fd] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    });
    Builders builders(sources, inputs, limits);
    std::list<Visitor> visitors;  // in the order they came, so by deadline
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      fds.assign({{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}});
      for (const Visitor& v : visitors) fds.push_back({v.fd, POLLIN, 0});
      int timeout = -1;
      if (!visitors.empty()) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(visitors.front().deadline - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        failure = Error(SystemErrorText("status page: poll", errno));
        break;
      }
      // Requests that arrived, in full or in part.
      size_t i = 2;
      for (auto it = visitors.begin(); it != visitors.end(); ++i) {
        if (fds[i].revents != 0 && !Read(*it, limits, builders)) {
          it = visitors.erase(it);
        } else {
          ++it;
        }
      }
      // Requests out of time.
      const auto now = Clock::now();
      while (!visitors.empty() && visitors.front().deadline <= now) {
        SendBestEffort(visitors.front().fd, ErrorResponse(408, "Request Timeout"));
        ::close(visitors.front().fd);
        visitors.pop_front();
      }
      // New visitors; with every slot taken, the one that has waited longest
      // makes room.
      if (fds[0].revents & POLLIN) {
        for (;;) {
          int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !visitors.empty()) {
            // Out of descriptors: the longest waiting visitor makes room.
            ::close(visitors.front().fd);
            visitors.pop_front();
            continue;
          }
          if (fd < 0) break;
          if (visitors.size() >= limits.max_connections) {
            ::close(visitors.front().fd);
            visitors.pop_front();
          }
          Visitor& v = visitors.emplace_back();
          v.fd = fd;
          v.deadline = Clock::now() + limits.request_deadline;
        }
      }
    }
    for (const Visitor& v : visitors) ::close(v.fd);
  }
  ::close(wake_fd);
  ::close(listen_fd);
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace posnode::stats
