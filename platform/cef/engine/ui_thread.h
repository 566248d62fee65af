// The engines' UI thread: one pthread running the engine's loop, joined at
// the engine's stop within a bound. Both backends end their thread the same
// way, so the bound and what happens past it live here once.
#pragma once

#include <pthread.h>

#include <chrono>
#include <functional>

namespace cef::internal {

class UiThread {
 public:
  // False while one it started has not been joined.
  bool Start(std::function<void()> body);
  bool Started() const { return started_; }
  // Waits for the thread to end; past `within` the process ends through
  // EndProcessAtStop rather than leave the thread running unowned (the
  // runtime is stopped only right before the process ends).
  void Join(std::chrono::seconds within);

 private:
  static void* Run(void* body);
  pthread_t thread_{};
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace cef::internal
