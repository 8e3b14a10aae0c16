// Errors travel as values: an Error carries its message text, and wrap()
// prefixes a context the way every layer of zolt reports failures
// ("context: cause").
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace zolt::platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error with an identity of its own: callers recognise it (and its
  // copies) with Is(), never by its text, so an unrelated failure that
  // happens to carry the same words is not taken for it. The identity is
  // the address of an object that lives as long as the process.
  static Error Sentinel(std::string message, const void* identity) {
    Error e(std::move(message));
    e.identity_ = identity;
    return e;
  }
  bool Is(const Error& sentinel) const {
    return identity_ != nullptr && identity_ == sentinel.identity_;
  }

  const std::string& message() const { return message_; }

  // "context: cause"; the result is a new error without the cause's identity.
  Error wrap(std::string_view context) const {
    std::string text(context);
    text += ": ";
    text += message_;
    return Error(std::move(text));
  }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  const void* identity_ = nullptr;
};

template <typename T>
using Result = tl::expected<T, Error>;

// Status is the result of an operation that yields nothing but may fail.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

}  // namespace zolt::platform
