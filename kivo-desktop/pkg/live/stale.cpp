/*
 * Gives the stale timeout: 30 seconds, unless a build with kRunOverrides finds a usable number in
 * KIVO_SIM_STALE_SECONDS.
 */
#include "pkg/live/stale.h"

#include "build_config.h"
#include "pkg/base/run_override.h"

namespace kivo::live {

base::Duration StaleTimeout() {
  constexpr base::Duration kStaleTimeout = std::chrono::seconds(30);
  if constexpr (!build::kRunOverrides) return kStaleTimeout;
  const auto seconds =
      base::NumberOverride("KIVO_SIM_STALE_SECONDS", 1, 3600, "not a number of seconds from 1 to 3600");
  return seconds ? std::chrono::seconds(*seconds) : kStaleTimeout;
}

}  // namespace kivo::live
