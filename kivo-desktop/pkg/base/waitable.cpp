/*
 * Passes a source's state change to sleeping waiters through a counter, so a wake-up between
 * reading the count and sleeping is not lost.
 */
#include "pkg/base/waitable.h"

#include <algorithm>

namespace kivo::base {

std::uint64_t Notifier::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void Notifier::Notify() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

void Notifier::WaitPast(std::uint64_t generation) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&]() KIVO_REQUIRES(mu_) { return generation_ != generation; });
}

void Waitable::AddWatcher(Notifier* notifier) {
  std::lock_guard lock(watchers_mu_);
  watchers_.push_back(notifier);
}

void Waitable::RemoveWatcher(Notifier* notifier) {
  std::lock_guard lock(watchers_mu_);
  std::erase(watchers_, notifier);
}

void Waitable::WakeWatchers() {
  // Held through the loop: once RemoveWatcher returns, no call to that notifier is running and it
  // may be destroyed.
  std::lock_guard lock(watchers_mu_);
  for (Notifier* notifier : watchers_) notifier->Notify();
}

}  // namespace kivo::base
