/*
 * Keeps one mutex-guarded flag that notifying sets and taking clears.
 */
#include "pkg/base/signal.h"

namespace kivo::base {

void Signal::Notify() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  // Called with mu_ released, so a woken watcher can lock it.
  WakeWatchers();
}

bool Signal::TryTake() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool Signal::Ready() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace kivo::base
