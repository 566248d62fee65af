/*
 * Starts one joinable pthread on a heap-held function and joins it against a deadline; a start
 * before the last thread's join is refused, and a join with nothing to wait for returns at once.
 */
#include "cef/engine/ui_thread.h"

#include <time.h>

#include <memory>
#include <string>
#include <utility>

#include "cef/runtime/internal.h"

namespace cef::internal {

bool UiThread::Start(std::function<void()> body) {
  if (started_ && !ended_) return false;
  auto* owned = new std::function<void()>(std::move(body));
  if (pthread_create(&thread_, nullptr, Run, owned) != 0) {
    // Run frees the function on the new thread; with no thread created, it has to be freed here.
    delete owned;
    return false;
  }
  started_ = true;
  ended_ = false;
  return true;
}

void UiThread::Join(std::chrono::seconds within) {
  if (!started_ || ended_) return;
  ended_ = true;
  timespec deadline{};
  // pthread_timedjoin_np takes an absolute CLOCK_REALTIME time, not a duration, so the bound is
  // added to the present time.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += within.count();
  if (pthread_timedjoin_np(thread_, nullptr, &deadline) == 0) return;
  EndProcessAtStop("the browser engine's thread did not end within " + std::to_string(within.count()) + " s");
}

void* UiThread::Run(void* body) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(body));
  (*fn)();
  return nullptr;
}

}  // namespace cef::internal
