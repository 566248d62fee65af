#include "pkg/base/error.h"

#include <atomic>

namespace kivo {

Error Error::Sentinel(std::string message) {
  static std::atomic<std::uint64_t> next{1};
  Error err(std::move(message));
  err.identity_ = next.fetch_add(1, std::memory_order_relaxed);
  return err;
}

Error Error::WithCause(Error cause) && {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return std::move(*this);
}

Error Wrap(Error cause, std::string_view context) {
  std::string message = fmt::format("{}: {}", context, cause.message());
  return Error(std::move(message)).WithCause(std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  if (target.identity_ == 0) return false;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

}  // namespace kivo
