// One car's lap state: from session time, lap distance, track location and
// incident flags it tells where a lap ends and how long the current one has
// run. Not thread-safe: one task feeds one record.
#pragma once

#include <cstdint>
#include <limits>

namespace kivo::iracing {

enum CarStateBits : std::uint32_t {
  kCarLapSplit = 1,
  kCarInPitStall = 2,
  kCarOffTrack = 4,
  kCarContact = 8,
};

struct CarStep {
  std::uint32_t Bits = 0;
  // Seconds since the lap began; NaN while no lap start is known.
  double LapTime = std::numeric_limits<double>::quiet_NaN();
};

class CarStates {
 public:
  // With `first_starts_lap` the first sample starts a lap (recordings), and
  // a car not in the world gives the line logic no first position.
  explicit CarStates(bool first_starts_lap = false) : first_starts_lap_(first_starts_lap) {}

  // Every argument may be NaN.
  CarStep Next(double t, double lap_distance, double track_location, double incidents);

 private:
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  // Whether a lap ended at this sample, and when.
  bool Split(double t, double d, double loc, double& at);

  bool first_starts_lap_ = false;
  bool seen_ = false;
  double seen_time_ = 0;
  double lap_start_ = kNaN;
  bool started_ = false;
  double last_time_ = 0;
  float last_dist_ = 0;
  std::int32_t last_loc_ = 0;
};

}  // namespace kivo::iracing
