// Waits on several sources at once with one deadline, the way a select over
// channels does: the first ready source in the order they were added wins.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/waitable.h"

namespace kivo::base {

class Waiter {
 public:
  static constexpr std::size_t kTimedOut = std::numeric_limits<std::size_t>::max();

  explicit Waiter(Clock& clock = RealClock()) : clock_(clock) {}
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // REQUIRES: `source` outlives the waiter. Returns the source's index.
  std::size_t Add(Waitable& source);

  // The index of a ready source, or kTimedOut once `timeout` has passed on
  // the waiter's clock. Without a timeout it waits until a source is ready.
  std::size_t Wait(std::optional<Duration> timeout = std::nullopt);
  std::size_t WaitUntil(TimePoint deadline);

 private:
  std::size_t FirstReady() const;

  Clock& clock_;
  Notifier notifier_;
  std::vector<Waitable*> sources_;
};

}  // namespace kivo::base
