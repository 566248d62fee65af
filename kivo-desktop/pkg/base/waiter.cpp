/*
 * Waits on several sources at once, rechecking them in the order added after each wake-up.
 */
#include "pkg/base/waiter.h"

namespace kivo::base {

Waiter::~Waiter() {
  for (Waitable* source : sources_) source->RemoveWatcher(&notifier_);
}

std::size_t Waiter::Add(Waitable& source) {
  source.AddWatcher(&notifier_);
  sources_.push_back(&source);
  return sources_.size() - 1;
}

std::size_t Waiter::Wait(std::optional<Duration> timeout) {
  if (!timeout) {
    for (;;) {
      // Must be read before the sources are checked: if one notifies after its check, the count
      // moves from 4 to 5, say, and WaitPast(4) returns at once.
      std::uint64_t generation = notifier_.Generation();
      if (std::size_t ready = FirstReady(); ready != kTimedOut) return ready;
      notifier_.WaitPast(generation);
    }
  }
  return WaitUntil(clock_.Now() + *timeout);
}

std::size_t Waiter::WaitUntil(TimePoint deadline) {
  // WaitPast has no timeout, so this timer's Notify ends the sleep at the deadline.
  std::unique_ptr<Timer> alarm = clock_.AfterFuncAt(deadline, [this] { notifier_.Notify(); });
  for (;;) {
    std::uint64_t generation = notifier_.Generation();
    if (std::size_t ready = FirstReady(); ready != kTimedOut) return ready;
    if (clock_.Now() >= deadline) return kTimedOut;
    notifier_.WaitPast(generation);
  }
}

std::size_t Waiter::FirstReady() const {
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i]->Ready()) return i;
  }
  return kTimedOut;
}

}  // namespace kivo::base
