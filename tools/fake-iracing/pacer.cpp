/*
 * Wakes on the clock's ticks in a task of its own and runs the step callback there, until stopped.
 */
#include "pacer.h"

#include "pkg/base/waiter.h"

namespace kivo::fakeiracing {

Pacer::Pacer(base::Clock& clock, base::Duration period, std::function<void()> step)
    : ticker_(clock, period), step_(std::move(step)) {
  (void)task_.Start([this, &clock](const Context& ctx) {  // a new task: nothing to refuse
    base::Waiter waiter(clock);
    waiter.Add(ctx.DoneSource());
    waiter.Add(ticker_.Ticks());
    // The ticker was added second, so it is 1; the done source, 0, ends the loop.
    while (waiter.Wait() == 1) {
      // Taken while paused too, so no stale tick waits for the resume.
      ticker_.Ticks().TryTake();
      if (!paused_) step_();
    }
  });
}

Pacer::~Pacer() { Stop(); }

void Pacer::Stop() {
  task_.Stop();
  ticker_.Stop();
}

}  // namespace kivo::fakeiracing
