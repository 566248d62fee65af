// Opens an address in the user's default browser with xdg-open. The address
// is passed as one argument, never through a shell (sign-in addresses hold
// '&'), and the opener inherits no descriptor beyond the standard three, no
// blocked signal and no ignored one.
#pragma once

#include <functional>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::login {

// Called with how the opener ended: no error when it exited with status 0.
using OpenerExited = std::function<void(Result<void>)>;

// Starts the opener and returns without waiting for it: with no desktop
// detected, xdg-open runs the browser in the foreground until it quits. A
// background task reaps the opener and then calls `exited` (when set) on that
// task. Fails only when the opener can't be started.
Result<void> OpenInBrowser(std::string_view url, OpenerExited exited = {}, std::string_view opener = "xdg-open");

}  // namespace kivo::login
