// Opens an address or a file in the user's default browser with xdg-open. It
// is passed as one argument, never through a shell, and the opener inherits
// no descriptor beyond the standard three, no blocked signal and no ignored
// one. Every user can read a command line: nothing secret goes on it (the
// sign-in hands over a page file, see BrowserSignIn::PagePath).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/task_group.h"

namespace kivo::login {

// Called with how the opener ended: no error when it exited with status 0.
using OpenerExited = std::function<void(Result<void>)>;

// Starts openers and owns the tasks that wait for them. Destroying it stops
// those waits: openers still running are left to run, their `exited` never
// called. Safe from any thread.
class BrowserOpener {
 public:
  // Openers counted at once; past it Open fails.
  static constexpr std::size_t kMaxRunning = 16;
  // An opener still running after this runs the browser in the foreground
  // (xdg-open without a desktop): it stops counting, so the user's browser
  // staying open never keeps the next link, or the sign-in, from opening.
  static constexpr base::Duration kCountedFor = std::chrono::seconds(5);
  // Openers waited for at all, counted or not: each has a task of its own.
  static constexpr std::size_t kMaxReaped = 256;

  explicit BrowserOpener(base::Clock& clock = base::RealClock());

  // Starts the opener and returns without waiting for it. A background task
  // reaps the opener and then calls `exited` (when set) on that task. Fails
  // when the opener can't be started.
  Result<void> Open(std::string_view url, OpenerExited exited = {}, std::string_view opener = "xdg-open");

 private:
  base::Clock& clock_;
  std::atomic<std::size_t> counted_{0};
  // Last: its tasks end before the count they release goes.
  base::TaskGroup reapers_{kMaxReaped};
};

}  // namespace kivo::login
