// A name server that never answers, and a way to run code that knows no
// other: the code runs on a thread of its own mount namespace, where
// /etc/resolv.conf names this server alone, and the rest of the process
// keeps the system's resolver. Needs root (a mount namespace and the DNS
// port); where either is refused, nothing runs and the reason is given.
#pragma once

#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace posnode::testing {

class SilentNameServer {
 public:
  // Receives on port 53 (UDP) of an address in 127/8 that no other server
  // here has; the resolver waits 30 s for it.
  SilentNameServer();
  // Closed: lookups still waiting for an answer fail at once.
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // Runs `body` on a thread whose lookups go to this server only; returns
  // once it has run. Empty when it ran, otherwise why it could not.
  std::string RunBehindIt(const std::function<void()>& body);

 private:
  TempDir dir_;  // holds the resolv.conf that names this server
  int fd_ = -1;
  std::string refused_;  // why the port could not be had, if it could not
};

}  // namespace posnode::testing
