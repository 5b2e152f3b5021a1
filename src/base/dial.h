// Outbound TCP connections that a stop request can cut short.
//
// Thread-safety: may be called from any thread; `stop` may be requested
// from any other.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "base/result.h"

namespace posnode {

// Connects to `host`:`port`, trying each address the name resolves to in
// turn until one answers, all within `timeout`. Returns the connected
// socket (non-blocking, close-on-exec; the caller closes it), or why none
// answered: the last address's failure in the system's words, "i/o
// timeout", or, once `stop` is requested, an error of kind kCancelled.
// Name resolution itself is not cut short.
Result<int> DialTcp(const std::string& host, const std::string& port,
                    std::chrono::milliseconds timeout, std::stop_token stop = {});

}  // namespace posnode
