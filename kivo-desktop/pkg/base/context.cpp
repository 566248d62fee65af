/*
 * Keeps the shared state behind contexts: the error that ended it, the callbacks to run then, and
 * the timer and parent link that may end it. A cancel, a deadline timer and a parent's end all go
 * through one Cancel call, where the first reason wins, waiters are woken and the callbacks run
 * one by one without the lock. Making a derived context registers a callback on its parent, which
 * is how an end travels down the tree. Registrations and links point weakly at states, so they do
 * not keep a context alive.
 */
#include "pkg/base/context.h"

#include <map>
#include <thread>

#include "pkg/base/mutex.h"
#include "pkg/base/signal.h"
#include "pkg/base/waiter.h"

namespace kivo {

namespace detail {

class ContextState final : public base::Waitable {
 public:
  void Cancel(const Error& reason) {
    // Both outlive the locked block and are released once the callbacks have run. Dropping either
    // can wait for a callback on another thread that is itself calling Cancel here and needs the
    // lock.
    std::unique_ptr<base::Timer> timer;
    CancelRegistration parent;
    {
      std::lock_guard lock(mu_);
      // The first reason stays. A second call returns at once, possibly while the first one's
      // callbacks still run.
      if (err_) return;
      err_ = reason;
      runner_ = std::this_thread::get_id();
      timer = std::move(timer_);
      parent = std::move(parent_);
    }
    done_.notify_all();
    WakeWatchers();
    RunCallbacks();
  }

  std::optional<Error> Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  bool Ready() const override { return Err().has_value(); }

  bool WaitFor(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, timeout, [&]() KIVO_REQUIRES(mu_) { return err_.has_value(); });
  }

  // Returns 0 when the context had already ended; the caller then runs fn.
  std::uint64_t AddCallback(std::function<void()>& fn) {
    // `fn` is moved from only when stored, so on 0 the caller still has it to run. Ids start at 1,
    // which leaves 0 to mean no registration.
    std::lock_guard lock(mu_);
    if (err_) return 0;
    std::uint64_t id = ++next_id_;
    callbacks_.emplace(id, std::move(fn));
    return id;
  }

  // A callback not yet started never runs; one running on another thread is
  // waited for, so what it uses may be freed once this returns.
  void RemoveCallback(std::uint64_t id) {
    // Declared before the lock, so the callback's captures are destroyed after the unlock; their
    // destructors may come back to this context.
    std::function<void()> dropped;
    std::unique_lock lock(mu_);
    if (auto it = callbacks_.find(id); it != callbacks_.end()) {
      dropped = std::move(it->second);
      callbacks_.erase(it);
      return;
    }
    // A callback that drops its own registration runs on the cancelling thread and would otherwise
    // wait for itself.
    if (runner_ != std::this_thread::get_id()) {
      callback_done_.wait(lock, [&]() KIVO_REQUIRES(mu_) { return running_ != id; });
    }
  }

  // A context that ended while it was being made keeps neither.
  void Arm(std::unique_ptr<base::Timer> timer, CancelRegistration parent) {
    std::lock_guard lock(mu_);
    // Happens when the parent had already ended: registering the link then runs it at once, so
    // Cancel comes before Arm.
    if (err_) return;
    timer_ = std::move(timer);
    parent_ = std::move(parent);
  }

  // Read without the lock, which holds because it is set before the state is shared and not
  // changed afterwards.
  std::optional<base::TimePoint> deadline;

 private:
  // One callback at a time, each taken out under the lock, so a registration
  // dropped meanwhile is either removed before it starts or waited for.
  void RunCallbacks() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        // Marks the previous callback as finished. Its `fn` went out of scope with the last round,
        // so a waiting RemoveCallback returns only after the captures are destroyed too.
        running_ = 0;
        if (callbacks_.empty()) break;
        // The lowest id comes first, so callbacks run in the order they were registered.
        auto it = callbacks_.begin();
        running_ = it->first;
        fn = std::move(it->second);
        callbacks_.erase(it);
      }
      callback_done_.notify_all();
      fn();
    }
    callback_done_.notify_all();
  }

  mutable base::Mutex mu_;
  mutable base::CondVar done_;
  base::CondVar callback_done_;
  std::optional<Error> err_ KIVO_GUARDED_BY(mu_);
  std::thread::id runner_ KIVO_GUARDED_BY(mu_);
  std::uint64_t running_ KIVO_GUARDED_BY(mu_) = 0;
  std::uint64_t next_id_ KIVO_GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::function<void()>> callbacks_ KIVO_GUARDED_BY(mu_);
  std::unique_ptr<base::Timer> timer_ KIVO_GUARDED_BY(mu_);
  CancelRegistration parent_ KIVO_GUARDED_BY(mu_);
};

}  // namespace detail

namespace {

class NeverReady final : public base::Waitable {
 public:
  bool Ready() const override { return false; }
};

}  // namespace

CancelRegistration::CancelRegistration(std::weak_ptr<detail::ContextState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

// The source's id becomes 0, so its destructor does not remove the callback that now belongs to
// this object.
CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Release(); }

void CancelRegistration::Release() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) state->RemoveCallback(id_);
  id_ = 0;
}

Context::Context() = default;

bool Context::Done() const { return state_ && state_->Ready(); }

std::optional<Error> Context::Err() const { return state_ ? state_->Err() : std::nullopt; }

std::optional<base::TimePoint> Context::Deadline() const { return state_ ? state_->deadline : std::nullopt; }

// Without a state this returns false at once rather than sleeping for the timeout.
bool Context::WaitFor(std::chrono::nanoseconds timeout) const { return state_ && state_->WaitFor(timeout); }

void Context::Wait() const {
  base::Waiter waiter;
  waiter.Add(DoneSource());
  waiter.Wait();
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return {};
  std::uint64_t id = state_->AddCallback(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return CancelRegistration(state_, id);
}

base::Waitable& Context::DoneSource() const {
  static NeverReady never;
  return state_ ? static_cast<base::Waitable&>(*state_) : never;
}

void CancelFunc::operator()() const {
  // Held here: a callback may drop the last other reference to the context.
  if (std::shared_ptr<detail::ContextState> state = state_) state->Cancel(kCanceled);
}

struct ContextFactory {
  static ContextWithCancel Make(const Context& parent, std::optional<base::TimePoint> deadline, base::Clock* clock) {
    auto state = std::make_shared<detail::ContextState>();
    state->deadline = parent.Deadline();
    // The earlier deadline wins. Under a parent due in 10 s, a child asking for 60 s takes the 10
    // s and arms no timer; the parent link ends it.
    bool own_deadline = deadline && (!state->deadline || *deadline < *state->deadline);
    if (own_deadline) state->deadline = deadline;

    std::weak_ptr<detail::ContextState> weak = state;
    std::unique_ptr<base::Timer> timer;
    if (own_deadline) {
      // The state owns this timer, so a strong reference here would form a cycle and keep the
      // context alive until the deadline.
      timer = clock->AfterFuncAt(*deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(kDeadlineExceeded);
      });
    }
    CancelRegistration link = parent.OnCancel([weak, parent_state = std::weak_ptr(parent.state_)] {
      auto s = weak.lock();
      auto p = parent_state.lock();
      // Passes on the parent's own error, so a child of a timed-out parent reports the deadline
      // and not a cancel.
      if (s && p) s->Cancel(p->Err().value_or(kCanceled));
    });
    state->Arm(std::move(timer), std::move(link));
    // Ends an expired context before it is returned, without waiting for the clock to run the
    // timer. A timeout of zero on a fake clock is thus done with no Advance.
    if (own_deadline && *deadline <= clock->Now()) state->Cancel(kDeadlineExceeded);

    ContextWithCancel result{Context(state), CancelFunc()};
    result.cancel.state_ = std::move(state);
    return result;
  }
};

ContextWithCancel WithCancel(const Context& parent) { return ContextFactory::Make(parent, std::nullopt, nullptr); }

ContextWithCancel WithDeadline(const Context& parent, base::Clock& clock, base::TimePoint deadline) {
  return ContextFactory::Make(parent, deadline, &clock);
}

ContextWithCancel WithTimeout(const Context& parent, base::Clock& clock, base::Duration timeout) {
  return ContextFactory::Make(parent, clock.Now() + timeout, &clock);
}

bool SleepFor(base::Clock& clock, const Context& ctx, base::Duration duration) {
  base::Signal elapsed;
  // Declared after `elapsed`, so the timer is stopped, and a running callback waited for, before
  // the signal is destroyed.
  std::unique_ptr<base::Timer> timer = clock.AfterFunc(duration, [&elapsed] { elapsed.Notify(); });
  base::Waiter waiter(clock);
  waiter.Add(ctx.DoneSource());
  waiter.Add(elapsed);
  // Sources are numbered in the order added, so 1 is the timer's signal and 0 the context.
  return waiter.Wait() == 1;
}

}  // namespace kivo
