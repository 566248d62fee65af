// Sources that a Waiter can wait on together: queues, signals, contexts.
#pragma once

#include <cstdint>
#include <vector>

#include "pkg/base/mutex.h"

namespace kivo::base {

// The wake-up point one Waiter sleeps on. Its lock is a leaf: nothing is
// called while it is held.
class Notifier {
 public:
  std::uint64_t Generation() const;
  void Notify();
  // Blocks until Notify has been called since `generation` was read.
  void WaitPast(std::uint64_t generation) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::uint64_t generation_ KIVO_GUARDED_BY(mu_) = 0;
};

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // True when a wait on this source would end at once: data, a pending
  // signal, or the source closed or done.
  virtual bool Ready() const = 0;

  void AddWatcher(Notifier* notifier);
  void RemoveWatcher(Notifier* notifier);

 protected:
  // Subclasses call this after their state changed, with their own lock released.
  void WakeWatchers();

 private:
  Mutex watchers_mu_;
  std::vector<Notifier*> watchers_ KIVO_GUARDED_BY(watchers_mu_);
};

}  // namespace kivo::base
