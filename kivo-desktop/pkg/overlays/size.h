// Widget size fitting: a stored or default size fitted to the manifest's
// limits, the aspect-ratio limit that shrinks with the parts that are off, and
// turning a part on or off with the width following it. Pure functions.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/overlays/config.h"
#include "pkg/overlays/manifest.h"

namespace kivo::overlays {

struct Size {
  std::int64_t Width = 0, Height = 0;
  bool operator==(const Size&) const = default;
};

inline constexpr std::string_view kLastPartText = "at least one of the overlay's parts has to stay on";

// 0 means no limit.
double MinAspectRatio(const Manifest& m, const Values& values);
Size FitSize(const Manifest& m, Size size, const Values& values);
// The entry's size when both are above 0, else the default, fitted. `entry` may be null.
Size OverlaySize(const Manifest& m, const WidgetConfig* entry, const Values& values);
// Turns the part toggle `setting` on or off in `entry` and stores the new
// size; refuses to turn off the last part that is on.
Result<void> ShowPart(const Manifest& m, WidgetConfig& entry, bool on, const Setting& setting);

}  // namespace kivo::overlays
