/*
 * Builds chains of errors and searches them: the outer loop follows causes, the inner one each
 * sentinel's more general ones.
 */
#include "pkg/base/error.h"

namespace kivo {

Error Error::WithCause(Error cause) && {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return std::move(*this);
}

Error Wrap(Error cause, std::string_view context) {
  // Must come before `cause` is moved from below.
  std::string message = fmt::format("{}: {}", context, cause.message());
  return Error(std::move(message)).WithCause(std::move(cause));
}

bool Is(const Error& err, const Sentinel& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    for (const Sentinel* s = e->sentinel_; s != nullptr; s = s->general()) {
      if (s == &target) return true;
    }
  }
  return false;
}

}  // namespace kivo
