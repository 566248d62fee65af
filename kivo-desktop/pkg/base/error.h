// Errors as values. An Error carries a message, an optional cause it wraps and
// an optional typed detail; Is and As look through the chain of causes, so a
// caller can test for a sentinel or a detail type however deeply it was wrapped.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace kivo {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A named error compared by identity: every call makes a distinct sentinel.
  static Error Sentinel(std::string message);

  // An error that carries a typed detail, found again with As<T>.
  template <class T>
  static Error WithDetail(std::string message, T detail) {
    Error err(std::move(message));
    err.detail_ = std::make_shared<std::any>(std::move(detail));
    return err;
  }

  // This error's text with `cause` kept behind it for Is and As; the text is
  // left as given (use Wrap for "context: cause").
  Error WithCause(Error cause) &&;

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const std::any* detail() const { return detail_.get(); }

 private:
  friend bool Is(const Error& err, const Error& target);

  std::string message_;
  std::uint64_t identity_ = 0;  // non-zero for sentinels
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<std::any> detail_;
};

template <class T>
using Result = std::expected<T, Error>;

// "context: cause", keeping the cause.
Error Wrap(Error cause, std::string_view context);

// True when err or any error it wraps is the sentinel `target`.
bool Is(const Error& err, const Error& target);

// The first detail of type T along the chain, or null.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const std::any* detail = e->detail()) {
      if (const T* value = std::any_cast<T>(detail)) return value;
    }
  }
  return nullptr;
}

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kivo
