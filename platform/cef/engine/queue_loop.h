// A toolkit-less event loop for a LoopEngine: its thread waits on a queue's
// wake-ups and drains the engine's tasks at each. The fake engine's loop,
// and the one the base's own tests run on.
#pragma once

#include <functional>

#include "pkg/base/mutex.h"

namespace cef::internal {

class QueueLoop {
 public:
  // Runs until Quit, calling `drain` after each wake-up (the engine's thread).
  void Run(const std::function<void()>& drain) {
    std::unique_lock lock(mu_);
    while (!quit_) {
      woken_.wait(lock, [&] { return quit_ || wakes_ > 0; });
      wakes_ = 0;
      lock.unlock();
      drain();
      lock.lock();
    }
  }
  void Quit() {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  // Any thread.
  void Wake() {
    std::lock_guard lock(mu_);
    ++wakes_;
    woken_.notify_one();
  }
  // Before the loop runs again.
  void Reset() {
    std::lock_guard lock(mu_);
    quit_ = false;
    wakes_ = 0;
  }

 private:
  kivo::base::Mutex mu_;
  kivo::base::CondVar woken_;
  int wakes_ = 0;
  bool quit_ = false;
};

}  // namespace cef::internal
