// The service's environment: the one place where settings are read and
// written as environment variables.
//
// Variables set here overlay the environment the process was started with.
// The C library's environment block itself is never modified, so libraries
// that call getenv() on their own threads (the resolver, the time-zone code,
// the HTTP client's proxy lookup) never race with a configuration reload.
//
// Thread-safety: every call requires the service-state lock.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "posnode/state_lock.h"

namespace posnode {

class Environment {
 public:
  // The value of `name`, or nothing when the variable is not set.
  std::optional<std::string> Lookup(const StateGuard&, const std::string& name) const;

  // Sets `name` to `value`, replacing any earlier value. Returns false, and
  // changes nothing, when the pair cannot be held by an environment (an
  // empty name, a name with "=", or a NUL byte in either).
  bool Set(const StateGuard&, const std::string& name, const std::string& value);

 private:
  std::map<std::string, std::string> overlay_;  // guarded by the service-state lock
};

}  // namespace posnode
