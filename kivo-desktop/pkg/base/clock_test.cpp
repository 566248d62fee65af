/*
 * Checks the edges of timer handling on both clocks: stopping a timer from its own callback or
 * during process exit, and time that moves at awkward moments. The fake clock cases run on the
 * test's thread, so their order is fixed. The real clock case hands its result from the timer
 * thread to the test through a signal.
 */
#include "pkg/base/clock.h"

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/signal.h"
#include "pkg/base/waiter.h"

namespace kivo::base {
namespace {

// A holder made before the real clock's first use, so a destroyed clock would
// be torn down before it at exit.
struct EarlyTimerOwner {
  std::unique_ptr<Timer> timer;
};

EarlyTimerOwner& EarlyOwner() {
  static EarlyTimerOwner owner;
  return owner;
}

TEST(RealClockTest, TimerOwnedByAnEarlierStaticStopsCleanlyAtExit) {
  // This style runs the test binary afresh for the child instead of only forking, so neither
  // static exists there yet. The first EarlyOwner call then builds the owner before the clock, and
  // the owner is torn down later.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EarlyOwner();
        EarlyOwner().timer = RealClock().AfterFunc(std::chrono::hours(1), [] {});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ClockTest, TimerStoppedFromItsOwnCallbackReportsItAlreadyRan) {
  FakeClock fake;
  std::unique_ptr<Timer> fakeTimer;
  std::optional<bool> fakeStopped;
  fakeTimer = fake.AfterFunc(std::chrono::seconds(1), [&] { fakeStopped = fakeTimer->Stop(); });
  fake.Advance(std::chrono::seconds(1));
  EXPECT_EQ(fakeStopped, false);

  Mutex mu;
  std::unique_ptr<Timer> realTimer;
  std::atomic<int> realStopped{-1};
  Signal ran;
  {
    // With no delay the callback may start before AfterFunc returns; the lock makes it wait until
    // `realTimer` is assigned.
    std::lock_guard lock(mu);
    realTimer = RealClock().AfterFunc(Duration::zero(), [&] {
      {
        std::lock_guard inner(mu);
        realStopped = realTimer->Stop() ? 1 : 0;
        // Destroying the handle stops it a second time, which must not block inside the callback
        // either.
        realTimer.reset();
      }
      ran.Notify();
    });
  }
  Waiter waiter;
  waiter.Add(ran);
  ASSERT_EQ(waiter.Wait(std::chrono::seconds(10)), 0u);
  EXPECT_EQ(realStopped, 0);
}

TEST(FakeClockTest, TimeNeverGoesBackWhenACallbackAdvancesFurther) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  auto timer = clock.AfterFunc(std::chrono::seconds(1), [&] { clock.Advance(std::chrono::seconds(10)); });
  clock.Advance(std::chrono::seconds(5));
  // The outer target is 5 s. The callback runs at 1 s and advances 10 s, to 11 s; the outer call
  // then finds its target passed and leaves the time alone.
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(11));
}

// Moves the fake clock once, right after a chosen Now() call returns: what
// another thread advancing the clock at the wrong moment looks like.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(FakeClock& fake) : fake_(fake) {}
  void StepAfterNextNow(Duration step) { step_ = step; }
  TimePoint Now() const override {
    TimePoint now = fake_.Now();
    // The step is cleared before the advance, so a callback that reads Now() during it does not
    // step again.
    if (step_) fake_.Advance(*std::exchange(step_, std::nullopt));
    return now;
  }
  WallTime WallNow() const override { return fake_.WallNow(); }
  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override {
    return fake_.AfterFunc(delay, std::move(fn));
  }
  std::unique_ptr<Timer> AfterFuncAt(TimePoint due, std::function<void()> fn) override {
    return fake_.AfterFuncAt(due, std::move(fn));
  }

 private:
  FakeClock& fake_;
  mutable std::optional<Duration> step_;
};

TEST(FakeClockTest, DeadlineFiresOnTimeWhenTheClockMovesWhileItIsArmed) {
  FakeClock fake;
  SteppingClock clock(fake);
  const TimePoint deadline = fake.Now() + std::chrono::seconds(10);
  // Were the deadline turned into a delay, it would read 10 s, the clock would step 1 s, and the
  // timer would fall due at 11 s. Passing the due time itself keeps it at 10 s.
  clock.StepAfterNextNow(std::chrono::seconds(1));
  auto timed = WithDeadline(Context(), clock, deadline);
  fake.Advance(deadline - fake.Now());
  ASSERT_EQ(fake.Now(), deadline);
  EXPECT_TRUE(timed.ctx.Done());
}

TEST(FakeClockTest, AfterFuncAtInThePastRunsOnTheNextAdvance) {
  FakeClock clock;
  bool ran = false;
  auto timer = clock.AfterFuncAt(clock.Now() - std::chrono::seconds(5), [&] { ran = true; });
  // The due time was raised to the current time, and an advance by zero still runs timers due
  // exactly now.
  clock.Advance(Duration::zero());
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kivo::base
