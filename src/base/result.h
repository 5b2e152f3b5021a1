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

// What a caller may act on besides the text.
enum class ErrorKind {
  kFailure,     // the operation failed
  kGone,        // what it worked on is not there (a missing file, a device that left the bus)
  kUnreadable,  // an input could not be read at all (rather than read and found wrong)
  kCancelled,   // given up because the caller asked it to stop
  kIncomplete,  // failed part way: some of it may have been done (bytes sent to a device)
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kFailure)
      : text_(std::move(text)), kind_(kind) {}
  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }

 private:
  std::string text_;
  ErrorKind kind_;
};

// A value or an Error. A Result that is dropped unread is a compile error
// (-Werror): a failure is handled, passed on or visibly cast away.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// The error side of a Result, for `return Fail("...")`.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(std::in_place, std::move(text));
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(std::in_place, std::move(text), kind);
}

// An error text in the form "<what>: <reason>" for a failed system call,
// with the reason in lower case as the platform's own tools print it
// ("open posnode.conf: no such file or directory").
std::string SystemErrorText(const std::string& what, int errnum);

}  // namespace posnode
