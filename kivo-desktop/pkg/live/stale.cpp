#include "pkg/live/stale.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build_config.h"

namespace kivo::live {

base::Duration StaleTimeout() {
  constexpr base::Duration kStaleTimeout = std::chrono::seconds(30);
  if constexpr (!build::kRunOverrides) return kStaleTimeout;
  const char* text = std::getenv("KIVO_SIM_STALE_SECONDS");
  if (text == nullptr) return kStaleTimeout;
  unsigned seconds = 0;
  const char* end = text + std::strlen(text);
  auto [rest, ec] = std::from_chars(text, end, seconds);
  if (ec != std::errc{} || rest != end || seconds == 0 || seconds > 3600) {
    std::fprintf(stderr, "KIVO_SIM_STALE_SECONDS: not a number of seconds from 1 to 3600\n");
    std::exit(2);
  }
  return std::chrono::seconds(seconds);
}

}  // namespace kivo::live
