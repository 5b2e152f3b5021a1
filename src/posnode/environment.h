// The process environment: the one place where the service reads and writes
// it. Every call requires the service-state lock.
#pragma once

#include <optional>
#include <string>

#include "posnode/state_lock.h"

namespace posnode {

// The value of `name`, or nothing when the variable is not set.
std::optional<std::string> LookupEnv(const StateGuard&, const std::string& name);

// Sets `name` to `value`, replacing any earlier value. Returns false, and
// changes nothing, when the pair cannot be held by the environment (an
// empty name, a name with "=", or a NUL byte in either).
bool SetEnv(const StateGuard&, const std::string& name, const std::string& value);

}  // namespace posnode
