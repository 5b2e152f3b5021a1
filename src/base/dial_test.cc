#include "base/dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/silent_name_server.h"

namespace posnode {
namespace {

using std::chrono::seconds;

// A socket bound to a free loopback port; listening unless told otherwise
// (a port bound and not listening refuses connections).
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackPort() { ::close(fd_); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }
  Address address() const {
    Address a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port_));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof(sockaddr_in);
    return a;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The port a connected socket reached.
int PeerPort(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
  return ntohs(peer.sin_port);
}

TEST(DialTest, TriesTheAddressesInTurnFromWhereItIsToldToBegin) {
  LoopbackPort a, b, refusing(/*listening=*/false);
  struct Case {
    const char* name;
    std::vector<Address> addresses;
    size_t first;
    int reached;  // the port; 0 when none answers
  };
  const Case cases[] = {
      {"from the first", {a.address(), b.address()}, 0, a.port()},
      {"from the second", {a.address(), b.address()}, 1, b.port()},
      {"past the end wraps", {a.address(), b.address()}, 2, a.port()},
      {"past one that refuses", {refusing.address(), b.address()}, 0, b.port()},
      {"round to one that answers", {a.address(), refusing.address()}, 1, a.port()},
      {"none answers", {refusing.address()}, 0, 0},
      {"no address", {}, 0, 0},
  };
  for (const Case& c : cases) {
    auto dialled = DialAddresses(c.addresses, c.first, seconds(5));
    if (c.reached == 0) {
      EXPECT_FALSE(dialled.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(dialled.has_value()) << c.name << ": " << dialled.error().text();
    EXPECT_EQ(PeerPort(dialled->fd), c.reached) << c.name;
    EXPECT_EQ(c.addresses[dialled->index].storage.ss_family, AF_INET) << c.name;
    ::close(dialled->fd);
  }
}

// A name over several machines: each dial begins after the address the
// last one connected to, whichever the resolver lists first.
TEST(DialTest, SuccessiveDialsOfOneNameGoRoundItsAddresses) {
  LoopbackPort a, b, c;
  Resolver three = [&](const std::string& host, const std::string&) {
    EXPECT_EQ(host, "cluster.example");
    return Result<std::vector<Address>>(std::vector{a.address(), b.address(), c.address()});
  };
  DialTurn turn;
  std::vector<int> reached;
  for (int i = 0; i < 4; ++i) {
    auto fd = DialTcp("cluster.example", "5672", seconds(5), {}, &turn, three);
    ASSERT_TRUE(fd.has_value()) << fd.error().text();
    reached.push_back(PeerPort(*fd));
    ::close(*fd);
  }
  EXPECT_EQ(reached, (std::vector{a.port(), b.port(), c.port(), a.port()}));
  // Without a turn every dial begins at the first.
  auto fd = DialTcp("cluster.example", "5672", seconds(5), {}, nullptr, three);
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(PeerPort(*fd), a.port());
  ::close(*fd);
}

// A listening port whose queue of connections is full: the kernel drops
// the SYNs of further ones, as a machine switched off does not answer them.
class SilentPort {
 public:
  SilentPort() {
    EXPECT_EQ(::listen(port_.fd(), 0), 0);
    for (int& fd : fillers_) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      Address a = port_.address();
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
    }
  }
  ~SilentPort() {
    for (int fd : fillers_) ::close(fd);
  }
  Address address() const { return port_.address(); }

 private:
  LoopbackPort port_{/*listening=*/false};
  int fillers_[3] = {-1, -1, -1};
};

// A silent address listed first costs a dial only its share of the time,
// not all of it; and after a dial whose time ran out on silent addresses,
// the next begins past them.
TEST(DialTest, SilentAddressLeavesTheOthersTheirTurn) {
  SilentPort silent, also_silent;
  LoopbackPort answering;
  auto listing = [](std::vector<Address> addresses) {
    return Resolver([addresses](const std::string&, const std::string&) {
      return Result<std::vector<Address>>(addresses);
    });
  };
  DialTurn turn;
  auto fd = DialTcp("cluster.example", "5672", seconds(4), {}, &turn,
                    listing({silent.address(), answering.address()}));
  ASSERT_TRUE(fd.has_value()) << fd.error().text();
  EXPECT_EQ(PeerPort(*fd), answering.port());
  ::close(*fd);

  DialTurn after_failure;
  Resolver three = listing({silent.address(), also_silent.address(), answering.address()});
  auto failed = DialTcp("cluster.example", "5672", seconds(3), {}, &after_failure, three);
  ASSERT_FALSE(failed.has_value()) << "two silent addresses took less than their shares";
  EXPECT_EQ(failed.error().text(), "i/o timeout");
  EXPECT_EQ(after_failure.next(), 2u);
  fd = DialTcp("cluster.example", "5672", seconds(3), {}, &after_failure, three);
  ASSERT_TRUE(fd.has_value()) << fd.error().text();
  EXPECT_EQ(PeerPort(*fd), answering.port());
  ::close(*fd);
}

TEST(DialTest, ResolvesLoopbackByName) {
  auto addresses = Resolve("127.0.0.1", "5672");
  ASSERT_TRUE(addresses.has_value()) << addresses.error().text();
  ASSERT_EQ(addresses->size(), 1u);
  EXPECT_EQ(addresses->front().storage.ss_family, AF_INET);
  EXPECT_FALSE(Resolve("no-such-host.invalid", "5672").has_value());

  LoopbackPort listening;
  auto fd = DialTcp("localhost", std::to_string(listening.port()), seconds(5));
  ASSERT_TRUE(fd.has_value()) << fd.error().text();
  EXPECT_EQ(PeerPort(*fd), listening.port());
  ::close(*fd);
}

// A name server that never answers holds a dial no longer than its time-out,
// or than a stop request, while the system's resolver waits 30 s.
TEST(DialTest, UnansweredNameLookupIsGivenUp) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds timeout;
    bool stopped;  // asked to stop after 300 ms
    std::string error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"time-out", milliseconds(1000), false, "lookup broker.invalid: i/o timeout",
       ErrorKind::kFailure},
      {"stop", milliseconds(60000), true, "operation was canceled", ErrorKind::kCancelled},
  };
  testing::SilentNameServer dns;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<int>> dialled;
    milliseconds took{};
    std::string refused = dns.RunBehindIt([&] {
      std::stop_source stop;
      std::jthread stopper;
      if (c.stopped) {
        stopper = std::jthread([&] {
          std::this_thread::sleep_for(milliseconds(300));
          stop.request_stop();
        });
      }
      const auto began = std::chrono::steady_clock::now();
      dialled = DialTcp("broker.invalid", "5672", c.timeout, stop.get_token());
      took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
    });
    if (!refused.empty()) GTEST_SKIP() << "needs root for a name server of its own: " << refused;
    ASSERT_TRUE(dialled.has_value());
    ASSERT_FALSE(dialled->has_value());
    EXPECT_EQ(dialled->error().text(), c.error);
    EXPECT_EQ(dialled->error().kind(), c.kind);
    // Far below the resolver's 30 s, with room for a loaded machine.
    EXPECT_LT(took, milliseconds(12000));
  }
}

}  // namespace
}  // namespace posnode
