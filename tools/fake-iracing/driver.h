// A driver lapping a track: a speed profile from the centre line's curvature
// (the car's grip in corners, braking before them and its acceleration out),
// walked at session time, and from it every channel a dashboard shows. The
// car leaves its pit box on an out-lap at the pit-lane limit, then laps; each
// lap's pace varies a little, seeded, so laps differ by tenths. Not
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "track.h"

namespace kivo::fakeiracing {

struct CarModel {
  double top_speed = 88;       // m/s
  double lateral_grip = 34;    // m/s^2 at the limit in a corner
  double braking = 40;         // m/s^2
  double acceleration = 14;    // m/s^2 from rest, falling to 0 at top speed
  double pit_speed = 22.2;     // the pit lane's limit, m/s
  double wheelbase = 3.6;      // m
  double steering_ratio = 10;  // wheel angle to road-wheel angle
  // Speed at the redline in each forward gear, m/s.
  std::array<double, 8> gear_top{21, 30, 39, 48, 57, 66, 76, 92};
  double idle_rpm = 4000, redline_rpm = 13000, shift_rpm = 11057;
  double fuel_start = 100, fuel_capacity = 146.667;  // litres
  double fuel_per_second = 0.04;                     // litres at full throttle
};

struct DriveOptions {
  CarModel car;
  double pace = 1;             // lap time against the driver's best, 1.02 is 2 % slower
  double pace_spread = 0.008;  // each lap up to this much slower again, seeded
  std::uint32_t seed = 1;
  double pit_box = 0.055;  // lap fractions of the pit box and the pit exit
  double pit_exit = 0.12;
};

// Track surfaces as the sim numbers them.
enum class Surface : std::int32_t { kInPitStall = 1, kApproachingPits = 2, kOnTrack = 3 };

struct CarState {
  double session_time = 0;
  double lap_dist = 0, lap_dist_pct = 0;  // metres and fraction into the lap
  std::int32_t lap = 0, lap_completed = 0;
  double lap_current_time = 0;
  double lap_last_time = -1, lap_best_time = -1;  // -1 until a whole lap is done
  std::int32_t lap_best = 0;
  double speed = 0, lat_accel = 0, long_accel = 0;           // m/s, m/s^2 (lateral: left positive)
  double throttle = 0, brake = 0, clutch = 0, steering = 0;  // pedals 0..1, steering wheel rad, left positive
  std::int32_t gear = 0;
  double rpm = 0, fuel = 0;
  bool on_pit_road = false, pit_limiter = false;
  Surface surface = Surface::kInPitStall;
  Pose pose;
  double yaw_rate = 0;
};

class Driver {
 public:
  Driver(Track track, DriveOptions options, double session_time);

  // Moves the car on by `dt` seconds of session time.
  const CarState& Step(double dt);
  const CarState& state() const { return state_; }
  const Track& track() const { return track_; }
  // The ideal lap's time at pace 1.
  double BestPossibleLap() const;

 private:
  double SpeedAt(double metres) const;
  double Slope(double metres) const;  // d(speed)/d(metres) of the current profile
  void StartLap();
  void Fill(double dt);

  const Track track_;
  const DriveOptions options_;
  std::mt19937 random_;
  std::vector<double> racing_, out_lap_;  // speeds at kStep metres apart
  double step_ = 1;
  bool out_lap_now_ = true;
  double scale_ = 1;  // the lap's time factor
  double metres_ = 0;
  double lap_start_ = 0;
  CarState state_;
};

}  // namespace kivo::fakeiracing
