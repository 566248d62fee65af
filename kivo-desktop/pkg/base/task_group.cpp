#include "pkg/base/task_group.h"

#include <system_error>
#include <utility>

namespace kivo::base {

TaskGroup::TaskGroup(std::size_t limit) : limit_(limit), ctx_(WithCancel(Context())) {}

TaskGroup::~TaskGroup() { Stop(); }

bool TaskGroup::Start(Task::Body body) {
  std::list<Task> finished;
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  // Ended tasks are joined outside the lock, as their bodies' captures may take it.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (!it->Running()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  if (tasks_.size() >= limit_) return false;
  try {
    tasks_.emplace_back(ctx_.ctx, std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TaskGroup::Stop() {
  // A second Stop waits for the first's joins.
  std::lock_guard stopping(stop_mu_);
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  ctx_.cancel();
  tasks.clear();
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  std::size_t running = 0;
  for (const Task& task : tasks_) running += task.Running() ? 1 : 0;
  return running;
}

}  // namespace kivo::base
