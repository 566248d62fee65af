/*
 * Runs callbacks at chosen times, either on one background thread that follows the steady clock or
 * inside a test's own call to Advance. Both clocks keep a map sorted by due time and id, take out
 * the first entry and run its callback with the lock released, so the callback can arm or stop
 * timers itself. A handle and its clock share the timer's state, whose phase, changed under the
 * clock's lock, settles whether a stop came before, during or after the callback. The ticker sits
 * on top of a clock and arms one timer at a time, each tick scheduling the next.
 */
#include "pkg/base/clock.h"

#include <thread>
#include <utility>

namespace kivo::base {
namespace {

// A timer goes from kPending to kRunning to kDone, or from kPending to kStopped. It is in its
// clock's map only while pending, apart from short steps under the lock.
enum class TimerPhase { kPending, kRunning, kDone, kStopped };

// State shared by a timer handle and the thread that fires it.
struct TimerState {
  std::function<void()> fn;
  TimerPhase phase = TimerPhase::kPending;
  std::thread::id runner;
  // The timer's place in the map. The id keeps timers with the same due time apart and runs them
  // in the order they were armed.
  std::pair<TimePoint, std::uint64_t> key;
};

// Stops a timer, waiting for a running callback unless it is the caller.
template <class Lock>
bool StopState(Lock& lock, CondVar& done, TimerState& state) {
  if (state.phase == TimerPhase::kPending) {
    state.phase = TimerPhase::kStopped;
    return true;
  }
  // The thread running the callback skips the wait, since it would be waiting for itself to
  // return.
  if (state.phase == TimerPhase::kRunning && state.runner != std::this_thread::get_id()) {
    done.wait(lock, [&] { return state.phase != TimerPhase::kRunning; });
  }
  return false;
}

class RealTimers final : public Clock {
 public:
  RealTimers() : thread_([this](std::stop_token stop) { Run(stop); }) {}

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override {
    return AfterFuncAt(Now() + delay, std::move(fn));
  }

  std::unique_ptr<Timer> AfterFuncAt(TimePoint due, std::function<void()> fn) override {
    auto state = std::make_shared<TimerState>();
    state->fn = std::move(fn);
    {
      std::lock_guard lock(mu_);
      state->key = {due, next_id_++};
      queue_.emplace(state->key, state);
    }
    changed_.notify_all();
    return std::make_unique<Handle>(*this, std::move(state));
  }

 private:
  class Handle final : public Timer {
   public:
    Handle(RealTimers& owner, std::shared_ptr<TimerState> state) : owner_(owner), state_(std::move(state)) {}
    ~Handle() override { Stop(); }
    bool Stop() override {
      std::unique_lock lock(owner_.mu_);
      if (state_->phase == TimerPhase::kPending) owner_.queue_.erase(state_->key);
      return StopState(lock, owner_.finished_, *state_);
    }

   private:
    RealTimers& owner_;
    std::shared_ptr<TimerState> state_;
  };

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        changed_.wait(lock, stop, [&]() KIVO_REQUIRES(mu_) { return !queue_.empty(); });
        continue;
      }
      auto due = queue_.begin()->first.first;
      if (Now() < due) {
        // Sleeps until the earliest due time, but wakes sooner if an earlier timer is queued. With
        // the front due at 10 s, arming one for 4 s makes the predicate true, and the loop starts
        // over with 4 s.
        changed_.wait_until(lock, stop, due,
                            [&]() KIVO_REQUIRES(mu_) { return !queue_.empty() && queue_.begin()->first.first < due; });
        continue;
      }
      // This reference keeps the state, and the function being run, alive when the callback
      // destroys its own handle.
      std::shared_ptr<TimerState> state = queue_.begin()->second;
      queue_.erase(queue_.begin());
      state->phase = TimerPhase::kRunning;
      state->runner = std::this_thread::get_id();
      lock.unlock();
      state->fn();
      lock.lock();
      state->phase = TimerPhase::kDone;
      state->fn = nullptr;
      finished_.notify_all();
    }
  }

  Mutex mu_;
  CondVar changed_;
  CondVar finished_;
  std::uint64_t next_id_ KIVO_GUARDED_BY(mu_) = 0;
  std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<TimerState>> queue_ KIVO_GUARDED_BY(mu_);
  // Declared last, so the thread starts once the lock, the conditions and the queue that Run uses
  // have been built.
  std::jthread thread_;
};

}  // namespace

// Never destroyed: timers held by objects that outlive it at exit (statics made
// before its first use) must still find it when they are stopped.
Clock& RealClock() {
  static RealTimers* clock = new RealTimers();
  return *clock;
}

struct FakeClock::Entry : TimerState {};

class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock& clock, std::shared_ptr<Entry> entry) : clock_(clock), entry_(std::move(entry)) {}
  ~FakeTimer() override { Stop(); }
  bool Stop() override {
    std::unique_lock lock(clock_.mu_);
    if (entry_->phase == TimerPhase::kPending) clock_.timers_.erase(entry_->key);
    bool stopped = StopState(lock, clock_.changed_, *entry_);
    clock_.changed_.notify_all();
    return stopped;
  }

 private:
  FakeClock& clock_;
  std::shared_ptr<Entry> entry_;
};

FakeClock::FakeClock()
    : now_(TimePoint{} + std::chrono::hours(1)), wall_(WallTime{} + std::chrono::hours(24 * 365 * 56)) {}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration delay, std::function<void()> fn) {
  // A negative delay counts as zero: -5 s at time 100 s falls due at 100 s, not at 95 s.
  return Arm(std::move(fn), [&](TimePoint now) { return now + std::max(delay, Duration::zero()); });
}

std::unique_ptr<Timer> FakeClock::AfterFuncAt(TimePoint due, std::function<void()> fn) {
  return Arm(std::move(fn), [&](TimePoint now) { return std::max(due, now); });
}

std::unique_ptr<Timer> FakeClock::Arm(std::function<void()> fn, const std::function<TimePoint(TimePoint now)>& due) {
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(fn);
  {
    std::lock_guard lock(mu_);
    entry->key = {due(now_), next_id_++};
    timers_.emplace(entry->key, entry);
  }
  changed_.notify_all();
  return std::make_unique<FakeTimer>(*this, std::move(entry));
}

void FakeClock::MoveTo(TimePoint t) {
  // Ignoring an earlier or equal `t` is what keeps time from going back after a callback has
  // advanced past the outer call's target.
  if (t <= now_) return;
  // Wall time moves by the same step, so an offset made by SetWallTime is kept.
  wall_ += t - now_;
  now_ = t;
}

void FakeClock::Advance(Duration by) {
  std::unique_lock lock(mu_);
  // Fixed before a callback can move the time. The loop looks at the map afresh each round, so
  // timers armed on the way count too: in an advance of 5 s, a timer at 1 s that arms another 2 s
  // later has that one run at 3 s.
  const TimePoint target = now_ + by;
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    std::shared_ptr<Entry> entry = timers_.begin()->second;
    timers_.erase(timers_.begin());
    MoveTo(entry->key.first);
    entry->phase = TimerPhase::kRunning;
    entry->runner = std::this_thread::get_id();
    lock.unlock();
    entry->fn();
    lock.lock();
    entry->phase = TimerPhase::kDone;
    entry->fn = nullptr;
    changed_.notify_all();
  }
  MoveTo(target);
}

void FakeClock::SetWallTime(WallTime wall) {
  std::lock_guard lock(mu_);
  wall_ = wall;
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool FakeClock::WaitForTimers(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&]() KIVO_REQUIRES(mu_) { return timers_.size() >= count; });
}

Ticker::Ticker(Clock& clock, Duration period) : clock_(clock), period_(period) {
  // Held until `timer_` is set, so a Fire that starts at once on the clock's thread waits before
  // it replaces the timer.
  std::lock_guard lock(mu_);
  next_ = clock_.Now();
  Schedule();
}

Ticker::~Ticker() { Stop(); }

void Ticker::Schedule() {
  next_ += period_;
  // When called from Fire, this assignment destroys the handle whose callback is running. That
  // does not block, because the stop comes from the callback's own thread.
  timer_ = clock_.AfterFuncAt(next_, [this] { Fire(); });
}

void Ticker::Fire() {
  ticks_.Notify();
  std::lock_guard lock(mu_);
  if (stopped_) return;
  const Duration late = clock_.Now() - next_;
  // Drops whole missed periods but keeps the grid. With a period of 10 s and a tick due at 20 s
  // that fires at 47 s, `late` is 27 s, so 20 s are added and Schedule arms 50 s.
  if (late >= period_) next_ += late / period_ * period_;
  Schedule();
}

void Ticker::Reset(Duration period) {
  std::unique_ptr<Timer> old;
  std::lock_guard lock(mu_);
  old = std::move(timer_);
  period_ = period;
  stopped_ = false;
  next_ = clock_.Now();
  Schedule();
  // `old` is released after the lock (declared first, destroyed last).
}

void Ticker::Stop() {
  std::unique_ptr<Timer> old;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Destroying the handle waits for a running Fire, and Fire takes this lock, so the handle is
    // moved out and destroyed after the unlock. A Fire held up at the lock then sees `stopped_`
    // and arms nothing.
    old = std::move(timer_);
  }
}

}  // namespace kivo::base
