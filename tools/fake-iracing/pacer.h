// Steps the simulator at its tick rate on a clock, on a task of its own;
// paused, it publishes nothing (the reader sees the image go stale).
#pragma once

#include <atomic>
#include <functional>

#include "pkg/base/clock.h"
#include "pkg/base/task.h"

namespace kivo::fakeiracing {

class Pacer {
 public:
  Pacer(base::Clock& clock, base::Duration period, std::function<void()> step);
  ~Pacer();
  void Pause(bool paused) { paused_ = paused; }
  void Stop();

 private:
  base::Ticker ticker_;
  std::atomic<bool> paused_{false};
  std::function<void()> step_;
  base::Task task_;
};

}  // namespace kivo::fakeiracing
