// A background task: one thread whose body gets a Context that Stop cancels.
// The object that starts a task owns it and stops it (or lets the destructor
// do so); the body returns when its context ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"

namespace kivo::base {

// Start from the task's own body: it would wait for itself.
inline constexpr Sentinel kStartFromBody{"task started from its own body"};

class Task {
 public:
  using Body = std::function<void(const Context& ctx)>;

  Task() = default;
  // Starts at once, as Start does.
  explicit Task(Body body) { (void)Start(std::move(body)); }  // a task being made has no body to start from
  // The body's context also ends when `parent` does.
  Task(const Context& parent, Body body) { (void)Start(parent, std::move(body)); }  // as above
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Stops the task. On the task's own thread (its owner released by the
  // body's captures) it cancels and lets the thread end by itself.
  ~Task();

  // Stops a task already running, then runs `body` on a new thread. From the
  // task's own body it is refused with kStartFromBody. Where no thread can be
  // had it throws std::system_error, leaving the task not running.
  Result<void> Start(Body body) { return Start(Context(), std::move(body)); }
  Result<void> Start(const Context& parent, Body body);

  // Cancels the body's context and waits for the body to return. Safe in
  // every state and from any thread, any number of times; from the body itself
  // it only cancels (a thread cannot wait for itself).
  void Stop();

  // True from Start until the body has returned.
  bool Running() const;

 private:
  mutable Mutex mu_;
  CondVar joined_;
  CancelFunc cancel_ KIVO_GUARDED_BY(mu_);
  std::jthread thread_ KIVO_GUARDED_BY(mu_);
  std::thread::id body_ KIVO_GUARDED_BY(mu_);
  bool joining_ KIVO_GUARDED_BY(mu_) = false;  // a Stop is waiting for the thread
  // Set by the body's thread as it returns.
  std::shared_ptr<std::atomic<bool>> done_ KIVO_GUARDED_BY(mu_);
};

}  // namespace kivo::base
