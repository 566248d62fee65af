// A capacity-one wake-up: any number of Notify calls before a take merge into one.
#pragma once

#include "pkg/base/mutex.h"
#include "pkg/base/waitable.h"

namespace kivo::base {

class Signal final : public Waitable {
 public:
  void Notify();
  // Consumes the pending signal; false when none was pending.
  bool TryTake();
  bool Ready() const override;

 private:
  mutable Mutex mu_;
  bool pending_ KIVO_GUARDED_BY(mu_) = false;
};

}  // namespace kivo::base
