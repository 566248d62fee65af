// Opens an address or a file in the user's default browser with xdg-open. It
// is passed as one argument, never through a shell, and the opener inherits
// no descriptor beyond the standard three, no blocked signal and no ignored
// one. Every user can read a command line: nothing secret goes on it (the
// sign-in hands over a page file, see BrowserSignIn::PagePath).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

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
  // Openers waited for at once; past it Open fails.
  static constexpr std::size_t kMaxRunning = 16;

  // Starts the opener and returns without waiting for it: with no desktop
  // detected, xdg-open runs the browser in the foreground until it quits. A
  // background task reaps the opener and then calls `exited` (when set) on
  // that task. Fails when the opener can't be started.
  Result<void> Open(std::string_view url, OpenerExited exited = {}, std::string_view opener = "xdg-open");

 private:
  base::TaskGroup reapers_{kMaxRunning};
};

}  // namespace kivo::login
