#include "testing/silent_name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

namespace posnode::testing {
namespace {

std::string Why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

SilentNameServer::SilentNameServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    refused_ = Why("socket");
    return;
  }
  // An address of its own in 127/8, so that tests running at the same time
  // (other test programs, other builds) each have a server.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> part(1, 254);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string address = "127." + std::to_string(part(rng)) + "." +
                                std::to_string(part(rng)) + ".53";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      dir_.Write("resolv.conf",
                 "nameserver " + address + "\noptions timeout:30 attempts:1\n");
      return;
    }
    if (errno != EADDRINUSE) break;
  }
  refused_ = Why("bind to port 53");
}

SilentNameServer::~SilentNameServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentNameServer::RunBehindIt(const std::function<void()>& body) {
  if (!refused_.empty()) return refused_;
  std::string refused;
  // A thread's mount namespace is its own once it leaves the process's; the
  // threads it starts (a resolver's) share it.
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      refused = Why("unshare of the mount namespace");
      return;
    }
    // Nothing mounted here may reach the namespace left behind.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused = Why("making the mounts private");
      return;
    }
    const std::string conf = (dir_.path() / "resolv.conf").string();
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      refused = Why("bind mount over /etc/resolv.conf");
      return;
    }
    body();
  }).join();
  return refused;
}

}  // namespace posnode::testing
