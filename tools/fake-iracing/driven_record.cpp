/*
 * Turns a car's state into named values and stores each in a telemetry record at the offset and in
 * the type its header gives. Write computes the values and passes them to Set, which finds the
 * variable and converts. Names the header lacks are skipped, so one list serves files with
 * different variables.
 */
#include "driven_record.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace kivo::fakeiracing {
namespace {

constexpr double kMetresPerDegree = 111320;
// Write stores the whole EngineWarnings word, so any other bits from the template are cleared.
constexpr std::uint32_t kPitSpeedLimiter = 0x10;

// Drops a value that does not fit entirely: 4 bytes at offset 98 of a 100-byte record write
// nothing.
template <class T>
void Put(std::span<std::uint8_t> record, std::int32_t offset, T value) {
  if (offset < 0 || static_cast<std::size_t>(offset) + sizeof value > record.size()) return;
  std::memcpy(record.data() + offset, &value, sizeof value);
}

// Converts an anticlockwise angle from east to a clockwise one from north, in the range 0 to 2 pi.
// Heading 0 gives pi/2, east; heading pi gives -pi/2, which wraps to 3 pi/2, west.
double Compass(double heading) {
  const double turn = 2 * std::numbers::pi;
  const double a = std::fmod(std::numbers::pi / 2 - heading, turn);
  return a < 0 ? a + turn : a;
}

}  // namespace

DrivenRecord::DrivenRecord(const std::map<std::string, ibtTelemetry::VarHeader>& vars,
                           std::span<const std::uint8_t> origin, double fuel_capacity)
    : vars_(vars.begin(), vars.end()), fuel_capacity_(fuel_capacity) {
  // Without a Lat or Lon variable the origin stays at 0.
  if (auto it = vars_.find("Lat"); it != vars_.end()) lat0_ = ibtTelemetry::ValueAt(origin, it->second, 0).value_or(0);
  if (auto it = vars_.find("Lon"); it != vars_.end()) lon0_ = ibtTelemetry::ValueAt(origin, it->second, 0).value_or(0);
}

// Writes at the variable's offset only, so for an array just the first element changes.
void DrivenRecord::Set(std::span<std::uint8_t> record, std::string_view name, double value) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return;
  const ibtTelemetry::VarHeader& v = it->second;
  switch (v.Type) {
    case 1:
      Put(record, v.Offset, static_cast<std::uint8_t>(value != 0));
      break;
    case 2:
      // The cast drops the fraction: 3.9 is stored as 3.
      Put(record, v.Offset, static_cast<std::int32_t>(value));
      break;
    case 3:
      Put(record, v.Offset, static_cast<std::uint32_t>(value));
      break;
    case 4:
      Put(record, v.Offset, static_cast<float>(value));
      break;
    case 5:
      Put(record, v.Offset, value);
      break;
    default:
      break;
  }
}

void DrivenRecord::Write(std::span<std::uint8_t> record, const CarState& car, std::int32_t tick) const {
  const double lat = lat0_ + car.pose.y / kMetresPerDegree;
  // Degrees of longitude shrink with latitude: at 60 degrees the cosine is 0.5, so 5566 m east
  // adds 0.1 degree. Using the origin's latitude keeps the scale the same all round the track.
  const double lon = lon0_ + car.pose.x / (kMetresPerDegree * std::cos(lat0_ * std::numbers::pi / 180));
  const std::pair<std::string_view, double> values[] = {
      {"SessionTime", car.session_time},
      {"SessionTick", tick},
      {"Lap", car.lap},
      {"LapCompleted", car.lap_completed},
      {"LapDist", car.lap_dist},
      {"LapDistPct", car.lap_dist_pct},
      {"LapCurrentLapTime", car.lap_current_time},
      {"LapLastLapTime", car.lap_last_time},
      {"LapBestLapTime", car.lap_best_time},
      {"LapBestLap", car.lap_best},
      {"Speed", car.speed},
      {"VelocityX", car.speed},
      {"VelocityY", 0},
      {"VelocityZ", 0},
      {"LFspeed", car.speed},
      {"RFspeed", car.speed},
      {"LRspeed", car.speed},
      {"RRspeed", car.speed},
      {"LatAccel", car.lat_accel},
      {"LongAccel", car.long_accel},
      {"YawRate", car.yaw_rate},
      {"Yaw", car.pose.heading},
      {"YawNorth", Compass(car.pose.heading)},
      {"Lat", lat},
      {"Lon", lon},
      {"Throttle", car.throttle},
      {"ThrottleRaw", car.throttle},
      {"Brake", car.brake},
      {"BrakeRaw", car.brake},
      {"BrakeABSactive", 0},
      {"Clutch", 1 - car.clutch},
      {"ClutchRaw", 1 - car.clutch},
      {"SteeringWheelAngle", car.steering},
      {"Gear", car.gear},
      {"RPM", car.rpm},
      {"Engine0_RPM", car.rpm},
      {"FuelLevel", car.fuel},
      {"FuelLevelPct", fuel_capacity_ > 0 ? car.fuel / fuel_capacity_ : 0},
      {"OnPitRoad", car.on_pit_road},
      {"EngineWarnings", car.pit_limiter ? kPitSpeedLimiter : 0},
      {"dcPitSpeedLimiterToggle", car.pit_limiter},
      {"PlayerTrackSurface", static_cast<double>(car.surface)},
      {"PlayerCarInPitStall", car.surface == Surface::kInPitStall},
      {"IsOnTrack", 1},
      {"IsOnTrackCar", 1},
      {"PlayerCarPosition", 1},
      {"PlayerCarClassPosition", 1},
  };
  for (const auto& [name, value] : values) Set(record, name, value);
}

}  // namespace kivo::fakeiracing
