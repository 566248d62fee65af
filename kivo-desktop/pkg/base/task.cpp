#include "pkg/base/task.h"

#include <utility>

namespace kivo::base {

Task::~Task() {
  Stop();
  // Destroyed on its own thread: a body's captures may hold the task's owner
  // (the recording store's prune holds the store), and the last of them goes
  // as the thread ends. A thread cannot join itself; it touches nothing of
  // *this and has only its own end left to run.
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.detach();
}

Result<void> Task::Start(const Context& parent, Body body) {
  auto [ctx, cancel] = WithCancel(parent);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::unique_lock lock(mu_);
  if (std::this_thread::get_id() == body_) return Fail(kStartFromBody);
  // Another thread may start the task between our Stop and taking the lock.
  while (thread_.joinable() || joining_) {
    lock.unlock();
    Stop();
    lock.lock();
  }
  // The thread touches nothing of *this: a body may destroy its own task.
  // Made first: a thread that can't be had throws, and leaves the task as
  // it was, not running.
  std::jthread thread([ctx, done, body = std::move(body)] {
    body(ctx);
    done->store(true);
  });
  cancel_ = cancel;
  done_ = done;
  thread_ = std::move(thread);
  body_ = thread_.get_id();
  return {};
}

void Task::Stop() {
  std::unique_lock lock(mu_);
  cancel_();
  if (std::this_thread::get_id() == body_) return;
  if (joining_) {
    joined_.wait(lock, [&]() KIVO_REQUIRES(mu_) { return !joining_; });
    return;
  }
  if (!thread_.joinable()) return;
  std::jthread thread = std::move(thread_);
  joining_ = true;
  lock.unlock();
  thread.join();
  lock.lock();
  joining_ = false;
  body_ = {};
  joined_.notify_all();
}

bool Task::Running() const {
  std::lock_guard lock(mu_);
  return done_ != nullptr && !done_->load();
}

}  // namespace kivo::base
