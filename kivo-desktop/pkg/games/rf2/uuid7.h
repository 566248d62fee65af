// UUID version 7: 48 bits of Unix milliseconds, the version and variant
// bits, and 74 random bits, in the canonical 36-character form.
#pragma once

#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace kivo::rf2 {

// Fails only when the system's random source does.
Result<std::string> NewUuid7(base::WallTime now);

}  // namespace kivo::rf2
