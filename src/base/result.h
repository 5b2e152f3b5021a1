// Result and Error: how every operation of the service reports failure.
//
// Operations return a value or an Error carrying a readable text; nothing is
// thrown across a library boundary. The caller that decides what a failure
// means logs it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace posnode {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The error side of a Result, for `return Fail("...")`.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(std::in_place, std::move(text));
}

// An error text in the form "<what>: <reason>" for a failed system call,
// with the reason in lower case as the platform's own tools print it
// ("open posnode.conf: no such file or directory").
std::string SystemErrorText(const std::string& what, int errnum);

}  // namespace posnode
