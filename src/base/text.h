// Small text helpers shared by the readers of files, answers and settings.
#pragma once

#include <string_view>

namespace posnode {

// White space as the C locale has it: space, \t, \n, \v, \f and \r.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `s` without white space at either end.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether `s` is empty or white space only.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace posnode
