/*
 * Checks how contexts end and what their callbacks may do meanwhile. Cancels are followed down a
 * chain of children, registrations are dropped before, during and inside callbacks, and deadlines
 * are driven by a fake clock so that no test sleeps through one. Where threads meet, semaphores or
 * the count of pending timers hold one side until the other has reached the wanted point.
 */
#include "pkg/base/context.h"

#include <atomic>
#include <optional>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/testing/bounded_wait.h"
#include "pkg/base/waiter.h"

namespace kivo {
namespace {

TEST(ContextTest, BackgroundNeverEnds) {
  Context background;
  EXPECT_FALSE(background.Done());
  EXPECT_FALSE(background.Err());
  EXPECT_FALSE(background.Deadline());
  EXPECT_FALSE(background.WaitFor(std::chrono::milliseconds(1)));
}

TEST(ContextTest, CancelReachesChildrenAndRunsCallbacksOnce) {
  auto root = WithCancel(Context());
  auto child = WithCancel(root.ctx);
  auto grandchild = WithCancel(child.ctx);
  int calls = 0;
  CancelRegistration reg = grandchild.ctx.OnCancel([&] { ++calls; });

  root.cancel();
  // The second cancel finds the error already set and returns, which is why `calls` stays at 1.
  root.cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(grandchild.ctx.Done());
  ASSERT_TRUE(grandchild.ctx.Err());
  EXPECT_TRUE(Is(*grandchild.ctx.Err(), kCanceled));
  EXPECT_EQ(calls, 1);

  int late = 0;
  // The context has ended, so the callback runs inside OnCancel itself, before the next line.
  CancelRegistration after = grandchild.ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, CancellingAChildLeavesTheParentRunning) {
  auto root = WithCancel(Context());
  auto child = WithCancel(root.ctx);
  // The link runs from parent to child only; ending the child just drops its callback from the
  // parent.
  child.cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_FALSE(root.ctx.Done());
}

TEST(ContextTest, DroppedRegistrationIsNotCalled) {
  auto root = WithCancel(Context());
  int calls = 0;
  {
    CancelRegistration reg = root.ctx.OnCancel([&] { ++calls; });
  }
  root.cancel();
  EXPECT_EQ(calls, 0);
}

TEST(ContextTest, RegistrationDroppedWhileCancelRunsIsSkippedOrWaitedFor) {
  auto root = WithCancel(Context());
  std::binary_semaphore firstRunning{0};
  std::binary_semaphore releaseFirst{0};
  std::atomic<bool> firstFinished{false};
  std::optional<CancelRegistration> first = root.ctx.OnCancel([&] {
    firstRunning.release();
    releaseFirst.acquire();
    firstFinished = true;
  });
  std::atomic<bool> secondCalled{false};
  std::optional<CancelRegistration> second = root.ctx.OnCancel([&] { secondCalled = true; });

  base::testing::Thread canceller([&] { root.cancel(); });
  // Once the first callback is known to be running, the second is still queued behind it, held
  // there until `releaseFirst`.
  if (!firstRunning.try_acquire_for(base::testing::kWaitLimit)) {
    // Lets a first callback that starts late get past its acquire, so the cancelling thread is not
    // stuck.
    releaseFirst.release();
    FAIL() << "the cancel did not run the first callback";
  }
  // Still queued, so it is removed without waiting, although the cancel is in progress.
  second.reset();
  std::atomic<bool> finishedWhenDropped{false};
  // Needs its own thread: the reset blocks until the first callback returns, and that callback
  // waits for the release made below.
  base::testing::Thread dropper([&] {
    first.reset();
    finishedWhenDropped = firstFinished.load();
  });
  releaseFirst.release();
  dropper.Join("dropping a registration whose callback ran");
  canceller.Join("the cancel");
  EXPECT_FALSE(secondCalled) << "dropped before it started";
  EXPECT_TRUE(finishedWhenDropped) << "dropping a running callback waits for it";
}

TEST(ContextTest, CallbacksMayDropRegistrationsAndCancelOtherContexts) {
  auto a = WithCancel(Context());
  auto b = WithCancel(Context());
  std::optional<CancelRegistration> selfReg;
  std::optional<CancelRegistration> later;
  int laterCalls = 0;
  int bCalls = 0;
  // The first callback of `a` drops its own registration without waiting for itself, removes
  // `later` before its turn, then cancels `b`. The callback of `b` cancels `a` again, which
  // returns at once because `a` already has its error, so the two do not recurse.
  selfReg = a.ctx.OnCancel([&] {
    selfReg.reset();
    later.reset();
    b.cancel();
  });
  later = a.ctx.OnCancel([&] { ++laterCalls; });
  CancelRegistration onB = b.ctx.OnCancel([&] {
    ++bCalls;
    a.cancel();
  });
  a.cancel();
  EXPECT_TRUE(b.ctx.Done());
  EXPECT_EQ(bCalls, 1);
  EXPECT_EQ(laterCalls, 0);
}

TEST(ContextTest, WaitEndsOnTheDeadline) {
  base::FakeClock clock;
  auto timed = WithTimeout(Context(), clock, std::chrono::seconds(3));
  base::testing::Thread waiting([&] { timed.ctx.Wait(); }, timed.cancel);
  clock.Advance(std::chrono::seconds(3));
  waiting.Join("a Wait past the deadline");
  EXPECT_TRUE(Is(*timed.ctx.Err(), kDeadlineExceeded));
}

TEST(ContextTest, DeadlineIsToldApartFromCancel) {
  base::FakeClock clock;
  auto timed = WithTimeout(Context(), clock, std::chrono::seconds(30));
  auto child = WithCancel(timed.ctx);
  ASSERT_TRUE(timed.ctx.Deadline());
  // The child was given no deadline of its own and reports the one taken over from its parent.
  EXPECT_EQ(*child.ctx.Deadline(), clock.Now() + std::chrono::seconds(30));

  clock.Advance(std::chrono::seconds(29));
  EXPECT_FALSE(timed.ctx.Done());
  // Brings the total to exactly 30 s; a timer due at the target of an advance still runs.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(timed.ctx.Err());
  EXPECT_TRUE(Is(*timed.ctx.Err(), kDeadlineExceeded));
  EXPECT_TRUE(Is(*child.ctx.Err(), kDeadlineExceeded));
  EXPECT_FALSE(Is(*child.ctx.Err(), kCanceled));
}

TEST(ContextTest, EarlierParentDeadlineWinsAndPastDeadlineEndsAtOnce) {
  base::FakeClock clock;
  auto parent = WithTimeout(Context(), clock, std::chrono::seconds(10));
  auto child = WithTimeout(parent.ctx, clock, std::chrono::seconds(60));
  // The clock has not moved, so the parent's 10 s must show here in place of the 60 s asked for.
  EXPECT_EQ(*child.ctx.Deadline(), clock.Now() + std::chrono::seconds(10));

  // The deadline equals the current time, which already counts as expired, so the context is done
  // without an Advance.
  auto expired = WithTimeout(Context(), clock, std::chrono::seconds(0));
  EXPECT_TRUE(expired.ctx.Done());
  EXPECT_TRUE(Is(*expired.ctx.Err(), kDeadlineExceeded));
}

TEST(ContextTest, WaitEndsOnCancelFromAnotherThread) {
  auto root = WithCancel(Context());
  std::jthread canceller([&] { root.cancel(); });
  // The cancel may come before or during the wait; the stored error is checked first, so neither
  // order misses it.
  EXPECT_TRUE(root.ctx.WaitFor(std::chrono::seconds(10)));
}

TEST(ContextTest, SleepEndsEarlyOnCancel) {
  base::FakeClock clock;
  auto root = WithCancel(Context());
  std::atomic<int> result{-1};
  base::testing::Thread sleeper([&] { result = SleepFor(clock, root.ctx, std::chrono::minutes(10)) ? 1 : 0; },
                                [&] { clock.Advance(std::chrono::minutes(10)); });
  // Waits until the sleep has armed its timer, so the cancel meets a sleep in progress. Fake time
  // stands still here, so the early end can only come from the cancel.
  ASSERT_TRUE(clock.WaitForTimers(1));
  root.cancel();
  sleeper.Join("a sleep cancelled");
  EXPECT_EQ(result, 0);

  base::testing::Thread full([&] { result = SleepFor(clock, Context(), std::chrono::minutes(10)) ? 1 : 0; });
  // The first sleep dropped its timer on returning, so the one counted here belongs to the second.
  // Advancing before it is armed would leave it due 10 minutes after the new time, and the sleep
  // would not end.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::minutes(10));
  full.Join("a sleep past its time");
  EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace kivo
