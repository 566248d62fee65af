// Waiting for a child process in a way its owner can cancel, so a thread
// that reaps a long-lived child (a browser, an updater) ends at shutdown.
#pragma once

#include <sys/types.h>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace kivo::base {

// Waits for the child `pid` to end and reaps it; its wait status. Fails with
// the context's error when `ctx` ends first, the child left running unreaped.
Result<int> WaitChild(const Context& ctx, pid_t pid);

}  // namespace kivo::base
