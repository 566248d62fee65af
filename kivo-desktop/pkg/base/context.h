// Cancellation with an optional deadline, linked to a parent: cancelling a
// context cancels every context derived from it. A context tells "canceled"
// from "deadline exceeded", can be waited on (alone or through a Waiter) and
// runs registered callbacks once when it ends, e.g. to abort a transfer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/waitable.h"

namespace kivo {

inline constexpr Sentinel kCanceled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};

namespace detail {
class ContextState;
}

// Deregisters a cancel callback when destroyed. A callback that has not started
// then never runs; one running on another thread is waited for, so do not drop
// the registration while holding a lock the callback takes.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::ContextState> state, std::uint64_t id);
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration();

 private:
  void Release();
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  Context();

  bool Done() const;
  // kCanceled or kDeadlineExceeded once done.
  std::optional<Error> Err() const;
  std::optional<base::TimePoint> Deadline() const;

  // Blocks up to `timeout` of real time; true when the context has ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;

  // Runs `fn` once when the context ends, at once if it already has. The
  // callback runs on the cancelling thread with no lock of the context held.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // For waiting on the context together with other sources.
  base::Waitable& DoneSource() const;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context; copies cancel the same context, and calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextFactory;
  std::shared_ptr<detail::ContextState> state_;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextWithCancel WithCancel(const Context& parent);
ContextWithCancel WithDeadline(const Context& parent, base::Clock& clock, base::TimePoint deadline);
ContextWithCancel WithTimeout(const Context& parent, base::Clock& clock, base::Duration timeout);

// Sleeps `duration` on `clock`; false when the context ended first.
bool SleepFor(base::Clock& clock, const Context& ctx, base::Duration duration);

}  // namespace kivo
