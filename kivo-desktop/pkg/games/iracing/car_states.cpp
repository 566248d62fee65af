/*
 * Follows one car sample by sample: Next passes each position to Split, which ends a lap when the
 * car crosses the line or enters its pit stall, and measures the lap time from the start kept
 * between calls. Samples must come in time order, as a time that goes back resets everything but
 * the first-sample option.
 */
#include "pkg/games/iracing/car_states.h"

#include <algorithm>
#include <cmath>

namespace kivo::iracing {

CarStep CarStates::Next(double t, double lap_distance, double track_location, double incidents) {
  if (seen_ && seen_time_ > t) *this = CarStates(first_starts_lap_);
  if (!seen_) lap_start_ = first_starts_lap_ ? t : kNaN;
  seen_ = true;
  seen_time_ = t;

  CarStep step;
  if (double at = 0; Split(t, lap_distance, track_location, at)) {
    lap_start_ = at;
    step.Bits |= kCarLapSplit;
  }
  if (!std::isnan(track_location) && static_cast<std::int64_t>(track_location) == 1) step.Bits |= kCarInPitStall;
  if (!std::isnan(incidents)) {
    // Only the low byte is the code: 0x104 counts as 4, a contact.
    const auto code = static_cast<std::int64_t>(incidents) & 0xff;
    if (code == 2 || code == 3) step.Bits |= kCarOffTrack;
    if (code >= 4 && code <= 8) step.Bits |= kCarContact;
  }
  step.LapTime = t - lap_start_;
  return step;
}

bool CarStates::Split(double t, double d, double loc, double& at) {
  if (std::isnan(d) || std::isnan(loc)) return false;
  const auto d32 = static_cast<float>(d);
  const auto l = static_cast<std::int32_t>(loc);
  if (!started_) {
    if (first_starts_lap_ && l == -1) return false;
    started_ = true;
    last_time_ = t;
    last_dist_ = d32;
    last_loc_ = l;
    return false;
  }
  if (l == 1 && last_loc_ == 1) return false;
  const double p = last_time_;
  const float q = last_dist_;
  last_time_ = t;
  last_dist_ = d32;
  last_loc_ = l;
  if (l == 1) {
    at = t;
    return true;
  }
  if (q > 0.98f && d32 < 0.02f) {
    const double span = static_cast<double>(d32) + 1 - q;
    if (span <= 0) {
      at = t;
    } else {
      // From 0.99 at 10 s to 0.01 at 11 s the line lies halfway, so the lap ends at 10.5 s.
      const double f = std::clamp((1 - static_cast<double>(q)) / span, 0.0, 1.0);
      at = p + (t - p) * f;
    }
    return true;
  }
  return false;
}

}  // namespace kivo::iracing
