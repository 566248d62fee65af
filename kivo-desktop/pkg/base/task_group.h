// A bounded set of background tasks that one owner holds: each job runs on
// a base::Task of its own, at most `limit` at once. Stop cancels every job's
// context and joins them; the destructor stops. Safe from any thread, but
// Stop and the destructor not from a job's own body.
#pragma once

#include <cstddef>
#include <list>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task.h"

namespace kivo::base {

class TaskGroup {
 public:
  explicit TaskGroup(std::size_t limit);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Runs `body` on a thread of its own, with a context Stop cancels. False
  // with `limit` jobs running, once stopped, or when no thread can be had.
  [[nodiscard]] bool Start(Task::Body body);

  // Cancels every job and waits for them to return; later Starts fail.
  // Idempotent, and every concurrent Stop waits.
  void Stop();

  // Jobs whose bodies have not returned yet.
  std::size_t Running() const;

 private:
  const std::size_t limit_;
  const ContextWithCancel ctx_;
  Mutex stop_mu_;
  mutable base::Mutex mu_;
  std::list<Task> tasks_ KIVO_GUARDED_BY(mu_);
  bool stopped_ KIVO_GUARDED_BY(mu_) = false;
};

}  // namespace kivo::base
