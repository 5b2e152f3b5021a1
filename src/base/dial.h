// Outbound TCP connections that a stop request can cut short.
//
// Thread-safety: may be called from any thread; `stop` may be requested
// from any other.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"

namespace posnode {

// One address of a host, as the resolver gave it.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The addresses `host`:`port` resolves to (TCP), in the resolver's order.
Result<std::vector<Address>> Resolve(const std::string& host, const std::string& port);
// Resolve's seam: tests give a host the addresses they want.
using Resolver =
    std::function<Result<std::vector<Address>>(const std::string& host, const std::string& port)>;

// Where the next dial of one destination begins among its addresses: after
// the one the last dial connected to. Successive dials of a name that
// resolves to several addresses (the nodes of a cluster) so try them in
// turn, instead of going back to the first each time, which may be a
// machine that accepts connections and then never answers.
class DialTurn {
 public:
  size_t next() const { return next_.load(); }
  void Connected(size_t index) { next_.store(index + 1); }
  // After a dial that reached none: the next begins past those it tried.
  void Failed(size_t next) { next_.store(next); }

 private:
  std::atomic<size_t> next_{0};
};

// The socket DialAddresses connected and which of the addresses it is.
struct Dialled {
  int fd = -1;
  size_t index = 0;
};

// The least time an address is given when more than that is left: enough
// for a connection over a slow link, short enough that an address that
// never answers (a machine switched off) leaves the others their turn.
inline constexpr std::chrono::milliseconds kLeastAddressShare{2000};

// Connects to one of `addresses`, trying each in turn from `first` (modulo
// their number) until one answers, all within `timeout`. Each address gets
// an equal share of the time that is left (at least kLeastAddressShare, or
// all that is left), so that a silent one cannot take the others' time.
// Returns the connected socket (non-blocking, close-on-exec; the caller
// closes it), or why none answered, as DialTcp does; `tried` (when given)
// gets how many addresses were tried, the connected one included.
Result<Dialled> DialAddresses(const std::vector<Address>& addresses, size_t first,
                              std::chrono::milliseconds timeout, std::stop_token stop = {},
                              size_t* tried = nullptr);

// Connects to `host`:`port`, trying each address the name resolves to in
// turn until one answers, all within `timeout`. Returns the connected
// socket (non-blocking, close-on-exec; the caller closes it), or why none
// answered: the last address's failure in the system's words, "i/o
// timeout", or, once `stop` is requested, an error of kind kCancelled.
// The name's lookup counts within `timeout` too and is cut short like the
// connect: "lookup HOST: i/o timeout" when the name server never answered.
// With a `turn`, the dial begins where it says and records there the
// address it connected to, or, when none answered, that the next dial
// begins past those it tried; `resolve` replaces the system's resolver.
Result<int> DialTcp(const std::string& host, const std::string& port,
                    std::chrono::milliseconds timeout, std::stop_token stop = {},
                    DialTurn* turn = nullptr, const Resolver& resolve = {});

}  // namespace posnode
