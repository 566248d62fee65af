// The tasks a component under test posts back to its owner, run on the test
// thread: in order, each skipped once its context has ended, as the owner's
// strand would. Header-only: tests include it, the programs never do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"

namespace kivo::overlays::testing {

class PostedTasks {
 public:
  // What the component's `Post` option calls, from any thread.
  std::function<void(const Context&, std::function<void()>)> Poster() {
    return [this](const Context& ctx, std::function<void()> fn) {
      std::lock_guard lock(mu_);
      posted_.emplace_back(ctx, std::move(fn));
      ready_.notify_all();
    };
  }

  // Runs posted tasks until `done` holds; false once `limit` passes first.
  bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::unique_lock lock(mu_);
      if (!ready_.wait_until(lock, until, [&]() KIVO_REQUIRES(mu_) { return !posted_.empty(); })) return false;
      auto [ctx, fn] = std::move(posted_.front());
      posted_.pop_front();
      lock.unlock();
      if (!ctx.Done()) fn();
    }
    return true;
  }

  // Runs what has been posted so far.
  void RunPending() {
    std::deque<std::pair<Context, std::function<void()>>> now;
    {
      std::lock_guard lock(mu_);
      now.swap(posted_);
    }
    for (auto& [ctx, fn] : now)
      if (!ctx.Done()) fn();
  }

 private:
  base::Mutex mu_;
  base::CondVar ready_;
  std::deque<std::pair<Context, std::function<void()>>> posted_ KIVO_GUARDED_BY(mu_);
};

}  // namespace kivo::overlays::testing
