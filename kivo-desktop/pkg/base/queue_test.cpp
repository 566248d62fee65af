/*
 * Checks how the queue behaves when full and when closed, then Waiter, Ticker and the clocks that
 * time them. Calls that may block run on a second thread, which the test releases by a push, a
 * pop, a close or a clock step before joining it. Apart from the one test of real timers, time
 * moves only when a test advances a FakeClock, so deadlines and ticks fall at exact moments.
 */
#include "pkg/base/queue.h"

#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/context.h"
#include "pkg/base/signal.h"
#include "pkg/base/testing/bounded_wait.h"
#include "pkg/base/waiter.h"

namespace kivo::base {
namespace {

TEST(QueueTest, DropOldestKeepsTheNewest) {
  Queue<int> queue(3);
  // Pushing 4 and 5 into the full queue throws out 1 and 2, so two are dropped and 3, 4, 5 remain
  // in order.
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(queue.PushDropOldest(i));
  EXPECT_EQ(queue.Dropped(), 2u);
  EXPECT_EQ(queue.TryPopAll(), (std::vector<int>{3, 4, 5}));
  EXPECT_FALSE(queue.TryPop());
}

TEST(QueueTest, TryPushRefusesWhenFullAndCapacityAtLeastOne) {
  Queue<int> queue(0);
  EXPECT_EQ(queue.Capacity(), 1u);
  EXPECT_TRUE(queue.TryPush(1));
  EXPECT_FALSE(queue.TryPush(2));
  EXPECT_EQ(queue.TryPop(), 1);
}

TEST(QueueTest, CloseWakesBlockedPoppersAndPushers) {
  Queue<int> empty(1);
  // Starts with a value, as `pushed` starts true, so the checks below fail unless the threads
  // store their results.
  std::optional<int> popped = 7;
  testing::Thread popper([&] { popped = empty.Pop(); });

  Queue<int> full(1);
  ASSERT_TRUE(full.TryPush(1));
  bool pushed = true;
  testing::Thread pusher([&] { pushed = full.Push(2); });

  // The threads may not be waiting yet. Pop and Push test closed_ before they sleep, so either
  // order ends the same way.
  empty.Close();
  full.Close();
  popper.Join("a Pop on a closed queue");
  pusher.Join("a Push on a closed queue");
  EXPECT_FALSE(popped);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(full.TryPop(), 1) << "what was queued before Close stays readable";
  EXPECT_FALSE(full.PushDropOldest(3));
}

TEST(QueueTest, BlockingPushWaitsForRoom) {
  Queue<int> queue(1);
  ASSERT_TRUE(queue.TryPush(1));
  testing::Thread pusher([&] { EXPECT_TRUE(queue.Push(2)); }, [&] { queue.Close(); });
  // Takes the 1 whether or not the pusher is already blocked, then signals space_, which lets the
  // 2 in.
  EXPECT_EQ(queue.Pop(), 1);
  pusher.Join("a Push given room");
  EXPECT_EQ(queue.Pop(), 2);
}

TEST(WaiterTest, ReturnsTheReadySourceOrTheDeadlineOnAFakeClock) {
  FakeClock clock;
  Queue<int> frames(4);
  Signal session;
  auto ctx = WithCancel(Context());

  Waiter waiter(clock);
  // Add returns the source's index, and Wait names the ready source by it: 0 for frames, 1 for
  // session, 2 for the context.
  EXPECT_EQ(waiter.Add(frames), 0u);
  EXPECT_EQ(waiter.Add(session), 1u);
  EXPECT_EQ(waiter.Add(ctx.ctx.DoneSource()), 2u);

  session.Notify();
  EXPECT_EQ(waiter.Wait(std::chrono::seconds(1)), 1u);
  // Wait leaves the signal set; it must be taken, or the next Wait would find session ready at
  // once.
  ASSERT_TRUE(session.TryTake());
  EXPECT_FALSE(session.TryTake());

  std::size_t result = 99;
  testing::Thread waiting([&] { result = waiter.Wait(std::chrono::seconds(5)); }, ctx.cancel);
  // Without this the clock could move before the deadline is set: a deadline counted from 4 s
  // would be 9 s, and the steps below reach only 5 s.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(4));
  EXPECT_EQ(result, 99u);
  clock.Advance(std::chrono::seconds(1));
  waiting.Join("a Wait past its deadline");
  EXPECT_EQ(result, Waiter::kTimedOut);

  testing::Thread woken([&] { result = waiter.Wait(); }, ctx.cancel);
  frames.TryPush(3);
  woken.Join("a Wait on a queue given a value");
  EXPECT_EQ(result, 0u);

  ctx.cancel();
  // The Wait reported the 3 without popping it, so the queue is emptied to leave the context as
  // the only ready source.
  frames.TryPopAll();
  EXPECT_EQ(waiter.Wait(std::chrono::seconds(0)), 2u);
}

TEST(WaiterTest, ZeroTimeoutPollsWithoutBlocking) {
  FakeClock clock;
  Signal never;
  Waiter waiter(clock);
  waiter.Add(never);
  EXPECT_EQ(waiter.Wait(std::chrono::seconds(0)), Waiter::kTimedOut);
}

TEST(TickerTest, TicksMergeWhileNobodyReads) {
  FakeClock clock;
  Ticker ticker(clock, std::chrono::seconds(10));
  // The ticks due at 10, 20 and 30 s merge into one signal. The 5 s step below then reaches the
  // tick due at 40 s.
  clock.Advance(std::chrono::seconds(35));
  EXPECT_TRUE(ticker.Ticks().TryTake());
  EXPECT_FALSE(ticker.Ticks().TryTake());
  clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(ticker.Ticks().TryTake());
  ticker.Stop();
  clock.Advance(std::chrono::seconds(60));
  EXPECT_FALSE(ticker.Ticks().TryTake());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Every timer fires `lateness` after its due time, as a busy machine wakes late.
class LateClock final : public Clock {
 public:
  LateClock(FakeClock& clock, Duration lateness) : clock_(clock), lateness_(lateness) {}
  TimePoint Now() const override { return clock_.Now(); }
  WallTime WallNow() const override { return clock_.WallNow(); }
  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override {
    // Only the delay grows while Now stays that of the inner clock, so the caller can see how late
    // its callback runs.
    return clock_.AfterFunc(delay + lateness_, std::move(fn));
  }
  std::unique_ptr<Timer> AfterFuncAt(TimePoint due, std::function<void()> fn) override {
    return clock_.AfterFuncAt(due + lateness_, std::move(fn));
  }

 private:
  FakeClock& clock_;
  Duration lateness_;
};

TEST(TickerTest, LateWakeUpsDoNotAddUp) {
  FakeClock fake;
  LateClock clock(fake, std::chrono::milliseconds(3));
  Ticker ticker(clock, std::chrono::nanoseconds(1'000'000'000 / 60));
  int ticks = 0;
  // A step of 1 ms is far shorter than the period of about 16.7 ms, so no two ticks merge within
  // one step. Tick 599 comes at about 9986 ms; tick 600 would come at about 10,003 ms.
  for (int ms = 0; ms < 10'000; ++ms) {
    fake.Advance(std::chrono::milliseconds(1));
    if (ticker.Ticks().TryTake()) ++ticks;
  }
  // Due at n/60 s, each 3 ms late: 599 fall within 10 s (re-arming from the
  // callback would give 508).
  EXPECT_EQ(ticks, 599);
}

TEST(TickerTest, AStallDropsTheMissedTicksAndKeepsThePhase) {
  FakeClock fake;
  LateClock clock(fake, std::chrono::seconds(35));
  const TimePoint start = fake.Now();
  Ticker ticker(clock, std::chrono::seconds(10));
  fake.Advance(std::chrono::seconds(45));
  ASSERT_TRUE(ticker.Ticks().TryTake());
  // The tick due at 10 s came at 45 s; those due at 20, 30 and 40 s are
  // dropped and the next is due at 50 s (coming, like every one here, 35 s late).
  fake.Advance(std::chrono::seconds(39));
  // The clock stands at 84 s, one second short of 50 + 35.
  EXPECT_FALSE(ticker.Ticks().TryTake());
  fake.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(ticker.Ticks().TryTake());
  EXPECT_EQ(fake.Now() - start, std::chrono::seconds(85));
}

TEST(ClockTest, RealTimersFireAndStopBeforeFiring) {
  Signal fired;
  auto timer = RealClock().AfterFunc(std::chrono::milliseconds(1), [&] { fired.Notify(); });
  Waiter waiter;
  waiter.Add(fired);
  // The 10 s only bound a failing run; the timer is due after 1 ms.
  EXPECT_EQ(waiter.Wait(std::chrono::seconds(10)), 0u);

  bool late = false;
  auto stopped = RealClock().AfterFunc(std::chrono::hours(1), [&] { late = true; });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(late);
}

TEST(ClockTest, FakeTimersRunInDueOrderWithTimeAtTheirDueTime) {
  FakeClock clock;
  TimePoint start = clock.Now();
  std::vector<std::pair<int, Duration>> seen;
  // Armed with the later one first, so the order seen must come from the due times and not from
  // the calls.
  auto late = clock.AfterFunc(std::chrono::seconds(2), [&] { seen.emplace_back(2, clock.Now() - start); });
  auto early = clock.AfterFunc(std::chrono::seconds(1), [&] { seen.emplace_back(1, clock.Now() - start); });
  // One step passes both timers, yet each callback must read its own due time, 1 s and 2 s, and
  // not the final 5 s.
  clock.Advance(std::chrono::seconds(5));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(1, Duration(std::chrono::seconds(1))));
  EXPECT_EQ(seen[1], std::make_pair(2, Duration(std::chrono::seconds(2))));
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kivo::base
