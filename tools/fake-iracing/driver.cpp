#include "driver.h"

#include <algorithm>
#include <cmath>

namespace kivo::fakeiracing {
namespace {

constexpr double kGridStep = 2;  // metres between the profile's speeds
constexpr double kLaunchSpeed = 2;

double Accel(const CarModel& car, double v) {
  const double r = v / car.top_speed;
  return std::max(0.0, car.acceleration * (1 - r * r));
}

// The fastest speed at each grid point: what the corner's grip allows, lowered
// where the car must brake for what comes next, and where it cannot yet have
// accelerated to it. The lap is a loop, so each pass goes round twice.
std::vector<double> RacingProfile(const Track& track, const CarModel& car, std::size_t n, double ds) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double k = std::abs(track.Curvature(static_cast<double>(i) / static_cast<double>(n)));
    v[i] = k > 0 ? std::min(car.top_speed, std::sqrt(car.lateral_grip / k)) : car.top_speed;
  }
  for (std::size_t j = 2 * n; j-- > 0;) {
    const std::size_t i = j % n;
    v[i] = std::min(v[i], std::sqrt(v[(i + 1) % n] * v[(i + 1) % n] + 2 * car.braking * ds));
  }
  for (std::size_t j = 0; j < 2 * n; ++j) {
    const std::size_t i = j % n, next = (i + 1) % n;
    v[next] = std::min(v[next], std::sqrt(v[i] * v[i] + 2 * Accel(car, v[i]) * ds));
  }
  return v;
}

// The racing profile from the pit box on: the pit lane's limit until its
// exit, and accelerating from rest at the box.
std::vector<double> OutLapProfile(std::vector<double> v, const CarModel& car, std::size_t box, std::size_t exit,
                                  double ds) {
  for (std::size_t i = box; i < std::min(exit, v.size()); ++i) v[i] = std::min(v[i], car.pit_speed);
  v[box] = std::min(v[box], kLaunchSpeed);
  for (std::size_t i = box; i + 1 < v.size(); ++i) {
    v[i + 1] = std::min(v[i + 1], std::sqrt(v[i] * v[i] + 2 * Accel(car, v[i]) * ds));
  }
  return v;
}

}  // namespace

Driver::Driver(Track track, DriveOptions options, double session_time)
    : track_(std::move(track)), options_(std::move(options)), random_(options_.seed) {
  const auto n = static_cast<std::size_t>(std::max(16.0, std::ceil(track_.length() / kGridStep)));
  step_ = track_.length() / static_cast<double>(n);
  racing_ = RacingProfile(track_, options_.car, n, step_);
  const auto box = static_cast<std::size_t>(options_.pit_box * static_cast<double>(n));
  const auto exit = static_cast<std::size_t>(options_.pit_exit * static_cast<double>(n));
  out_lap_ = OutLapProfile(racing_, options_.car, std::min(box, n - 1), exit, step_);
  metres_ = static_cast<double>(std::min(box, n - 1)) * step_;
  state_.session_time = session_time;
  state_.fuel = options_.car.fuel_start;
  lap_start_ = session_time;
  StartLap();
  Fill(0);
}

double Driver::BestPossibleLap() const {
  double t = 0;
  for (double v : racing_) t += step_ / v;
  return t;
}

double Driver::SpeedAt(double metres) const {
  const std::vector<double>& v = out_lap_now_ ? out_lap_ : racing_;
  const double at = std::clamp(metres / step_, 0.0, static_cast<double>(v.size()));
  const auto i = std::min(static_cast<std::size_t>(at), v.size() - 1);
  const double t = at - static_cast<double>(i);
  // Past the last point the out-lap goes on at the racing speeds of the next lap.
  const double next = i + 1 < v.size() ? v[i + 1] : racing_[0];
  return (v[i] + (next - v[i]) * t) / scale_;
}

double Driver::Slope(double metres) const {
  return (SpeedAt(metres + step_ / 2) - SpeedAt(metres - step_ / 2)) / step_;
}

void Driver::StartLap() {
  std::uniform_real_distribution<double> spread(0, options_.pace_spread);
  scale_ = options_.pace * (1 + spread(random_));
}

const CarState& Driver::Step(double dt) {
  const double length = track_.length();
  const double v0 = SpeedAt(metres_);
  const double v = SpeedAt(metres_ + v0 * dt / 2);
  double next = metres_ + v * dt;
  const double before = state_.session_time;
  state_.session_time += dt;
  if (next >= length) {
    // The line was crossed inside this step: the lap ends at that moment.
    const double at = before + (length - metres_) / v;
    const double lap_time = at - lap_start_;
    if (!out_lap_now_) {
      state_.lap_last_time = lap_time;
      if (state_.lap_best_time < 0 || lap_time < state_.lap_best_time) {
        state_.lap_best_time = lap_time;
        state_.lap_best = state_.lap;
      }
    }
    lap_start_ = at;
    ++state_.lap;
    out_lap_now_ = false;
    next -= length;
    StartLap();
  }
  metres_ = next;
  Fill(dt);
  return state_;
}

void Driver::Fill(double dt) {
  const CarModel& car = options_.car;
  const double length = track_.length();
  const double fraction = metres_ / length;
  const double v = SpeedAt(metres_);
  const double k = track_.Curvature(fraction);
  CarState& s = state_;
  s.lap_dist = metres_;
  s.lap_dist_pct = fraction;
  s.lap_completed = std::max(0, s.lap - 1);
  s.lap_current_time = s.session_time - lap_start_;
  s.speed = v;
  s.long_accel = v * Slope(metres_);
  s.lat_accel = v * v * k;
  s.yaw_rate = v * k;
  s.steering = std::atan(car.wheelbase * k) * car.steering_ratio;
  s.pose = track_.At(fraction);
  s.on_pit_road = out_lap_now_ && fraction < options_.pit_exit;  // the out-lap begins at the box
  s.pit_limiter = s.on_pit_road;
  s.surface = !s.on_pit_road                                            ? Surface::kOnTrack
              : metres_ < options_.pit_box * length + 2 * car.wheelbase ? Surface::kInPitStall
                                                                        : Surface::kApproachingPits;
  s.brake = 0;
  if (s.long_accel > 0.5 || v > car.top_speed / scale_ - 0.5) {
    s.throttle = 1;
  } else if (s.long_accel < -2) {
    s.throttle = 0;
    s.brake = std::min(1.0, -s.long_accel / car.braking);
  } else {
    s.throttle = 0.3 + 0.4 * v / car.top_speed;  // holding the speed through a corner
  }
  if (s.pit_limiter) s.throttle = std::min(s.throttle, 0.4);
  s.clutch = 0;
  s.gear = static_cast<std::int32_t>(car.gear_top.size());
  for (std::size_t g = 0; g < car.gear_top.size(); ++g) {
    if (car.redline_rpm * v / car.gear_top[g] <= car.shift_rpm) {
      s.gear = static_cast<std::int32_t>(g + 1);
      break;
    }
  }
  s.rpm = std::max(car.idle_rpm, car.redline_rpm * v / car.gear_top[static_cast<std::size_t>(s.gear - 1)]);
  s.fuel = std::max(0.0, s.fuel - car.fuel_per_second * std::max(s.throttle, 0.05) * dt);
}

}  // namespace kivo::fakeiracing
