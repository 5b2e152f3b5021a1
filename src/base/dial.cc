/*
 * Opens outbound TCP connections that a deadline or a stop request can cut short. DialTcp resolves
 * the name, either through a supplied resolver or through ResolveUntil, and hands the addresses to
 * DialAddresses. ResolveUntil runs getaddrinfo on a detached thread so the caller can stop waiting
 * for it. DialAddresses goes round the addresses from a starting index with non-blocking connects,
 * giving each one a share of the time left. Each socket is polled beside a StopDescriptor eventfd
 * that a stop request makes readable. A DialTurn, when given, carries the starting index from one
 * dial to the next.
 */
#include "base/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace posnode {
namespace {

// An eventfd that a stop request makes readable, polled beside the socket.
class StopDescriptor {
 public:
  // The eventfd starts at zero. If it cannot be created, fd_ is negative and no callback is
  // registered, so DialAddresses polls the socket alone and notices a stop only when a poll
  // returns.
  explicit StopDescriptor(std::stop_token stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // When the stop was requested already, std::stop_callback runs this at once inside the
    // constructor. Writing 1 to the counter makes the descriptor readable.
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

// The system's resolver, given up at `deadline` or once `stop` is
// requested: a name server that never answers holds getaddrinfo for as long
// as resolv.conf lets it (30 s and more). The lookup runs on a thread of its
// own, which, when given up, ends on its own and drops its result.
Result<std::vector<Address>> ResolveUntil(const std::string& host, const std::string& port,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::stop_token stop) {
  // The caller and the lookup thread share this through a shared_ptr, so it lives until whichever
  // of them finishes last.
  struct Lookup {
    std::mutex lock;
    std::condition_variable_any done;
    std::optional<Result<std::vector<Address>>> found;  // guarded by lock
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    // host and port are captured by value: an abandoned lookup may still be running after the
    // caller's strings are gone.
    std::thread([lookup, host, port] {
      auto found = Resolve(host, port);
      std::lock_guard guard(lookup->lock);
      lookup->found = std::move(found);
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(std::string("cannot start a name lookup: ") + e.what());
  }
  std::unique_lock guard(lookup->lock);
  // With a stop_token, wait_until also wakes on a stop request without any notify. It returns
  // false when the deadline passes or a stop comes before found is set.
  if (!lookup->done.wait_until(guard, stop, deadline, [&] { return lookup->found.has_value(); })) {
    // Stop is checked first, so a stop that comes near the deadline is reported as a cancellation
    // rather than a timeout.
    if (stop.stop_requested()) return Fail(ErrorKind::kCancelled, "operation was canceled");
    return Fail("lookup " + host + ": i/o timeout");
  }
  return std::move(*lookup->found);
}

}  // namespace

Result<std::vector<Address>> Resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // EAI_SYSTEM puts the real cause in errno, which gai_strerror would not describe.
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  std::vector<Address> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // An address longer than sockaddr_storage would overrun the memcpy, so it is skipped. A
    // successful lookup can therefore return an empty list.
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
                              std::chrono::milliseconds timeout, std::stop_token stop,
                              size_t* tried_out) {
  const auto cancelled = [] { return Fail(ErrorKind::kCancelled, "operation was canceled"); };
  size_t ignored = 0;
  // tried_count refers to the caller's counter, or to a local one when none is given, so the loop
  // updates one name either way.
  size_t& tried_count = tried_out != nullptr ? *tried_out : ignored;
  tried_count = 0;
  if (stop.stop_requested()) return cancelled();
  StopDescriptor stopped(stop);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Error> last;
  for (size_t tried = 0; tried < addresses.size(); ++tried) {
    tried_count = tried + 1;
    // Example: with three addresses and first 4, the order is 1, 2, 0.
    const size_t index = (first + tried) % addresses.size();
    // This address's share of what is left.
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
      // Time ran out before this address was started, so it does not count as tried. DialTcp uses
      // this count to move the turn past only the addresses actually tried.
      tried_count = tried;
      if (!last) last = Error("i/o timeout");
      break;
    }
    // Example: 9000 ms left for three untried addresses gives max(3000, 2000) = 3000 ms. With 3000
    // ms left it gives max(1000, 2000) = 2000 ms. With 1500 ms left it gives max(500, 1500) = 1500
    // ms, all that is left.
    const auto share = std::max(left / static_cast<long>(addresses.size() - tried),
                                std::min(left, kLeastAddressShare));
    const auto share_end = now + share;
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
      // Rounded up so that a remainder under a millisecond still polls, instead of truncating to 0
      // and reporting a timeout early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(share_end -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        last = Error("i/o timeout");
        break;
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stopped.fd(), POLLIN, 0}};
      int ready = ::poll(fds, stopped.fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      // Checked before the poll result, so a stop wins over a connect that finished at the same
      // moment. The socket is then closed and kCancelled returned.
      if (stop.stop_requested()) break;
      if (ready <= 0) continue;  // the deadline is checked above
      int error = 0;
      socklen_t length = sizeof error;
      // Writability only says the connect finished. SO_ERROR says whether it succeeded, for
      // example ECONNREFUSED from a port that is not listening.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) connected = true;
      else last = Error(std::strerror(error));
      break;
    }
    if (connected) return Dialled{fd, index};
    ::close(fd);
    if (stop.stop_requested()) return cancelled();
  }
  // Reached when every address failed. An empty list has no last error and reports "no address".
  return std::unexpected(last.value_or(Error("no address")));
}

Result<int> DialTcp(const std::string& host, const std::string& port,
                    std::chrono::milliseconds timeout, std::stop_token stop, DialTurn* turn,
                    const Resolver& resolve) {
  if (stop.stop_requested()) return Fail(ErrorKind::kCancelled, "operation was canceled");
  const auto began = std::chrono::steady_clock::now();
  // A supplied resolver runs synchronously with no deadline; only the system lookup is bounded by
  // the timeout and stop.
  auto addresses = resolve ? resolve(host, port) : ResolveUntil(host, port, began + timeout, stop);
  if (!addresses) return std::unexpected(addresses.error());
  // The lookup's time comes out of the same timeout. If the lookup used all of it, left is at most
  // zero, and DialAddresses returns "i/o timeout" with none tried.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      began + timeout - std::chrono::steady_clock::now());
  const size_t first = turn != nullptr ? turn->next() : 0;
  size_t tried = 0;
  auto dialled = DialAddresses(*addresses, first, left, stop, &tried);
  if (!dialled) {
    // None answered: the next dial does not begin at the same silent one.
    if (turn != nullptr && !addresses->empty() && dialled.error().kind() != ErrorKind::kCancelled) {
      // Example: with three addresses, first 0 and a failure after two were tried, the next dial
      // begins at 2. When none or all were tried, the turn moves on by one.
      const size_t past = tried == 0 || tried >= addresses->size() ? 1 : tried;
      turn->Failed((first + past) % addresses->size());
    }
    return std::unexpected(dialled.error());
  }
  // Connected stores index + 1, which may equal the count; DialAddresses wraps it modulo the
  // number of addresses.
  if (turn != nullptr) turn->Connected(dialled->index);
  return dialled->fd;
}

}  // namespace posnode
