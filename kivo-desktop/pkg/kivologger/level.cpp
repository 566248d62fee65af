/*
 * Picks the highest named level not above the value, or DEBUG when the value lies below them all,
 * and appends the signed distance.
 */
#include "pkg/kivologger/level.h"

#include <fmt/core.h>

namespace kivo::kivologger {

std::string LevelText(base::Level level) {
  const int value = static_cast<int>(level);
  auto named = [value](const char* name, base::Level base) {
    const int diff = value - static_cast<int>(base);
    // The + flag prints the sign for both directions: -6 - (-4) gives "DEBUG-2".
    return diff == 0 ? std::string(name) : fmt::format("{}{:+d}", name, diff);
  };
  if (value < static_cast<int>(base::Level::kInfo)) return named("DEBUG", base::Level::kDebug);
  if (value < static_cast<int>(base::Level::kWarn)) return named("INFO", base::Level::kInfo);
  if (value < static_cast<int>(base::Level::kError)) return named("WARN", base::Level::kWarn);
  return named("ERROR", base::Level::kError);
}

}  // namespace kivo::kivologger
