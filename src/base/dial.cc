#include "base/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

namespace posnode {
namespace {

// An eventfd that a stop request makes readable, polled beside the socket.
class StopDescriptor {
 public:
  explicit StopDescriptor(std::stop_token stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) wake_.emplace(std::move(stop), [fd = fd_] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
  }
  // The callback is gone (and done, if it ran) before the descriptor closes.
  ~StopDescriptor() {
    wake_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  StopDescriptor(const StopDescriptor&) = delete;
  StopDescriptor& operator=(const StopDescriptor&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
  std::optional<std::stop_callback<std::function<void()>>> wake_;
};

}  // namespace

Result<int> DialTcp(const std::string& host, const std::string& port,
                    std::chrono::milliseconds timeout, std::stop_token stop) {
  const auto cancelled = [] { return Fail(ErrorKind::kCancelled, "operation was canceled"); };
  if (stop.stop_requested()) return cancelled();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  StopDescriptor stopped(stop);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Error> last;
  int connected = -1;
  for (addrinfo* a = found; a != nullptr && connected < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = Error(std::strerror(errno));
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      connected = fd;
      break;
    }
    if (errno != EINPROGRESS) {
      last = Error(std::strerror(errno));
      ::close(fd);
      continue;
    }
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        last = Error("i/o timeout");
        break;
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stopped.fd(), POLLIN, 0}};
      int ready = ::poll(fds, stopped.fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (stop.stop_requested()) {
        last = Error("operation was canceled", ErrorKind::kCancelled);
        break;
      }
      if (ready <= 0) continue;  // the deadline is checked above
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) connected = fd;
      else last = Error(std::strerror(error));
      break;
    }
    if (connected < 0) ::close(fd);
    if (stop.stop_requested()) break;
  }
  ::freeaddrinfo(found);
  if (connected >= 0) return connected;
  if (stop.stop_requested()) return cancelled();
  return std::unexpected(last.value_or(Error("no address")));
}

}  // namespace posnode
