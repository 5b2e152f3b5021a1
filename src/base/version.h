// What the build is.
#pragma once

#include <string>
#include <string_view>

namespace posnode {

// The version text; its final line feed is part of the value.
inline constexpr std::string_view version = "v2.5.0\n";

// "<os> <arch>(<word size>)", for instance "linux arm(32)" on the till box.
std::string GetSysInfo();

}  // namespace posnode
