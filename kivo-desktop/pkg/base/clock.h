// Injected time: steady and wall time, timers and tickers. Production code
// takes a Clock& (RealClock() by default); tests drive a FakeClock by hand, so
// retry schedules and time limits are tested without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "pkg/base/mutex.h"
#include "pkg/base/signal.h"

namespace kivo::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A pending callback. Destroying the handle stops it; if the callback is
// running on another thread, Stop and the destructor wait for it to end.
class Timer {
 public:
  virtual ~Timer() = default;
  // True when the timer was stopped before its callback started.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Runs `fn` once, `delay` from now, on the clock's own thread (the real
  // clock) or inside FakeClock::Advance.
  [[nodiscard]] virtual std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) = 0;
  // Runs `fn` once at `due` (at once if it has passed). Deadlines use this so
  // that time moving between reading Now() and arming the timer cannot make
  // the timer late.
  [[nodiscard]] virtual std::unique_ptr<Timer> AfterFuncAt(TimePoint due, std::function<void()> fn) {
    return AfterFunc(due - Now(), std::move(fn));
  }
};

// The process's steady and system clocks, with one shared timer thread.
Clock& RealClock();

// Time that moves only when a test says so.
class FakeClock final : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  TimePoint Now() const override;
  WallTime WallNow() const override;
  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override;
  std::unique_ptr<Timer> AfterFuncAt(TimePoint due, std::function<void()> fn) override;

  // Moves time forward, running every timer that falls due on the way, in
  // order, each with Now() at its due time. Callbacks run on this thread.
  // Time never goes back, even when a callback or another thread advances too.
  void Advance(Duration by);
  void SetWallTime(WallTime wall);
  std::size_t PendingTimers() const;
  // Blocks (in real time, up to `limit`) until at least `count` timers are
  // pending: how a test waits for a task to reach its next sleep.
  bool WaitForTimers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Entry;
  class FakeTimer;

  // Queues `fn` at due(now), the current time read under the same lock.
  std::unique_ptr<Timer> Arm(std::function<void()> fn, const std::function<TimePoint(TimePoint now)>& due);
  void MoveTo(TimePoint t) KIVO_REQUIRES(mu_);

  mutable Mutex mu_;
  mutable CondVar changed_;
  TimePoint now_ KIVO_GUARDED_BY(mu_);
  WallTime wall_ KIVO_GUARDED_BY(mu_);
  std::uint64_t next_id_ KIVO_GUARDED_BY(mu_) = 0;
  std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<Entry>> timers_ KIVO_GUARDED_BY(mu_);
};

// Ticks every `period` into a capacity-one Signal: a slow reader misses
// ticks instead of queueing them. Ticks fall due at start + n * period, so a
// late wake-up delays one tick, not every later one; after a stall of more
// than a period the missed ticks are dropped.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();

  Signal& Ticks() { return ticks_; }
  void Reset(Duration period);
  void Stop();

 private:
  void Schedule() KIVO_REQUIRES(mu_);
  void Fire();

  Clock& clock_;
  Mutex mu_;
  Duration period_ KIVO_GUARDED_BY(mu_);
  TimePoint next_ KIVO_GUARDED_BY(mu_);  // the due time of the pending tick
  bool stopped_ KIVO_GUARDED_BY(mu_) = false;
  Signal ticks_;
  std::unique_ptr<Timer> timer_ KIVO_GUARDED_BY(mu_);
};

}  // namespace kivo::base
