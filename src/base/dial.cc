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

Result<std::vector<Address>> Resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  std::vector<Address> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

Result<Dialled> DialAddresses(const std::vector<Address>& addresses, size_t first,
                              std::chrono::milliseconds timeout, std::stop_token stop) {
  const auto cancelled = [] { return Fail(ErrorKind::kCancelled, "operation was canceled"); };
  if (stop.stop_requested()) return cancelled();
  StopDescriptor stopped(stop);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Error> last;
  for (size_t tried = 0; tried < addresses.size(); ++tried) {
    const size_t index = (first + tried) % addresses.size();
    const Address& address = addresses[index];
    int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error(std::strerror(errno));
      continue;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
      return Dialled{fd, index};
    }
    if (errno != EINPROGRESS) {
      last = Error(std::strerror(errno));
      ::close(fd);
      continue;
    }
    bool connected = false;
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
      if (stop.stop_requested()) break;
      if (ready <= 0) continue;  // the deadline is checked above
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) connected = true;
      else last = Error(std::strerror(error));
      break;
    }
    if (connected) return Dialled{fd, index};
    ::close(fd);
    if (stop.stop_requested()) return cancelled();
  }
  return std::unexpected(last.value_or(Error("no address")));
}

Result<int> DialTcp(const std::string& host, const std::string& port,
                    std::chrono::milliseconds timeout, std::stop_token stop, DialTurn* turn,
                    const Resolver& resolve) {
  if (stop.stop_requested()) return Fail(ErrorKind::kCancelled, "operation was canceled");
  auto addresses = resolve ? resolve(host, port) : Resolve(host, port);
  if (!addresses) return std::unexpected(addresses.error());
  auto dialled = DialAddresses(*addresses, turn != nullptr ? turn->next() : 0, timeout, stop);
  if (!dialled) return std::unexpected(dialled.error());
  if (turn != nullptr) turn->Connected(dialled->index);
  return dialled->fd;
}

}  // namespace posnode
