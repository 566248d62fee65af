// Errors as values. An Error carries a message, an optional cause it wraps and
// an optional typed detail; Is and As look through the chain of causes, so a
// caller can test for a sentinel or a detail type however deeply it was wrapped.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace kivo {

// A named error compared by identity (its address), never by its text. Define
// one as `inline constexpr Sentinel kName{"text"};` in a header (errors point
// at it, so it must live as long as the program): it is constant-initialised,
// so it is already whole when another file's static initialiser uses it. A
// sentinel may name a more general one that errors made from it also count as
// (Is(err, general) holds).
class Sentinel {
 public:
  constexpr explicit Sentinel(std::string_view message, const Sentinel* general = nullptr)
      : message_(message), general_(general) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  constexpr std::string_view message() const { return message_; }
  constexpr const Sentinel* general() const { return general_; }

 private:
  std::string_view message_;
  const Sentinel* general_;
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The sentinel as an error value, with its text; Is(err, sentinel) finds it.
  Error(const Sentinel& sentinel) : message_(sentinel.message()), sentinel_(&sentinel) {}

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
  friend bool Is(const Error& err, const Sentinel& target);

  std::string message_;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<std::any> detail_;
};

// A value or the error why there is none. Marked [[nodiscard]], so a call
// whose result is dropped is a build error; a drop that is right is cast to
// void with the reason beside it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// "context: cause", keeping the cause.
Error Wrap(Error cause, std::string_view context);

// True when err or any error it wraps was made from `target` or from a
// sentinel that names `target` as its general one.
bool Is(const Error& err, const Sentinel& target);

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

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kivo
