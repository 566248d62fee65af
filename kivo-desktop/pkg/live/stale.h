// How long a live sim may go without a new tick before it counts as paused,
// for every adapter alike.
#pragma once

#include "pkg/base/clock.h"

namespace kivo::live {

// 30 s; a development build takes whole seconds from KIVO_SIM_STALE_SECONDS
// (1 to 3600), so a run can pause the sim for many stale timeouts quickly.
// A value outside that range ends the program with status 2.
base::Duration StaleTimeout();

}  // namespace kivo::live
