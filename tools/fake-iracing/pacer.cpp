#include "pacer.h"

#include "pkg/base/waiter.h"

namespace kivo::fakeiracing {

Pacer::Pacer(base::Clock& clock, base::Duration period, std::function<void()> step)
    : ticker_(clock, period), step_(std::move(step)) {
  thread_ = std::jthread([this, &clock] {
    base::Waiter waiter(clock);
    waiter.Add(stop_);
    waiter.Add(ticker_.Ticks());
    while (waiter.Wait() == 1) {
      ticker_.Ticks().TryTake();
      if (!paused_) step_();
    }
  });
}

Pacer::~Pacer() { Stop(); }

void Pacer::Stop() {
  stop_.Notify();
  if (thread_.joinable()) thread_.join();
  ticker_.Stop();
}

}  // namespace kivo::fakeiracing
