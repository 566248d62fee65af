/*
 * Holds the table that ties the sim's variables to channels, and turns raw values and session-info
 * fields into the numbers used with them. A reader walks ChannelVars, picks rows by their Live and
 * Files flags and passes each value through Apply with the row's transform. The remaining
 * functions read the session info on their own and share no state, and each has a result for input
 * it can't use: nothing, 0 or null.
 */
#include "pkg/games/iracing/channel_vars.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "pkg/games/iracing/text_fields.h"

namespace kivo::iracing {

namespace {

using T = Transform;

// Every row made here goes into files; only the live flag is chosen per row.
constexpr ChannelVar Row(int id, std::string_view var, bool live, T transform = T::kNone) {
  return ChannelVar{channels::ID{id}, var, transform, live, true};
}

// Left tyres list R, M, L and right tyres L, M, R, so the two sides mirror each other. Lap is
// written out in full because its Files flag is false: the file converter counts laps itself and
// adds that channel on its own.
constexpr std::array kChannelVars{
    Row(0, "ThrottleRaw", true),
    Row(1, "BrakeRaw", true),
    Row(2, "Clutch", true),
    Row(3, "SteeringWheelAngle", true),
    Row(4, "BrakeABSactive", true),
    Row(5, "Speed", true),
    Row(6, "RPM", true),
    Row(7, "Gear", true),
    Row(8, "FuelLevel", true),
    Row(9, "LatAccel", true),
    Row(10, "LongAccel", true),
    Row(11, "VelocityY", true),
    Row(12, "SteeringWheelTorque", true),
    Row(13, "Roll", true),
    Row(14, "Pitch", true),
    Row(15, "Yaw", true),
    Row(16, "EngineWarnings", true, T::kPitLimiterOn),
    Row(17, "LFtempR", false),
    Row(18, "LFtempM", false),
    Row(19, "LFtempL", false),
    Row(20, "RFtempL", false),
    Row(21, "RFtempM", false),
    Row(22, "RFtempR", false),
    Row(23, "LRtempR", false),
    Row(24, "LRtempM", false),
    Row(25, "LRtempL", false),
    Row(26, "RRtempL", false),
    Row(27, "RRtempM", false),
    Row(28, "RRtempR", false),
    Row(29, "LFpressure", false),
    Row(30, "RFpressure", false),
    Row(31, "LRpressure", false),
    Row(32, "RRpressure", false),
    Row(33, "LFspeed", false),
    Row(34, "RFspeed", false),
    Row(35, "LRspeed", false),
    Row(36, "RRspeed", false),
    Row(37, "LFrideHeight", false),
    Row(38, "RFrideHeight", false),
    Row(39, "LRrideHeight", false),
    Row(40, "RRrideHeight", false),
    Row(41, "CFSRrideHeight", false),
    Row(42, "LFshockDefl", true),
    Row(43, "RFshockDefl", true),
    Row(44, "LRshockDefl", true),
    Row(45, "RRshockDefl", true),
    Row(46, "LFshockVel", true),
    Row(47, "RFshockVel", true),
    Row(48, "LRshockVel", true),
    Row(49, "RRshockVel", true),
    Row(50, "LapDistPct", true, T::kLapDistPct),
    Row(51, "LapDist", true),
    Row(52, "Lat", false),
    Row(53, "Lon", false),
    ChannelVar{channels::kLap, "Lap", T::kNone, true, false},
    Row(57, "IsOnTrack", true),
    Row(58, "OnPitRoad", true),
    Row(59, "Skies", true),
    Row(60, "TrackTempCrew", true),
    Row(61, "AirTemp", true),
    Row(62, "AirPressure", true),
    Row(63, "WindVel", true),
    Row(64, "WindDir", true),
    Row(65, "RelativeHumidity", true),
    Row(66, "FogLevel", true),
};
// Adding or removing a row stops the build until this count is changed as well.
static_assert(kChannelVars.size() == 65);

}  // namespace

std::span<const ChannelVar> ChannelVars() { return kChannelVars; }

// Moves by one lap at most: -0.01 becomes 0.99 and 1.02 becomes about 0.02, while 0 and 1 stay as
// they are. NaN fails both comparisons and comes back unchanged.
double WrapLapDistance(double value) {
  if (value < 0) return value + 1;
  if (value > 1) return value - 1;
  return value;
}

double Apply(Transform transform, double value) {
  switch (transform) {
    case Transform::kNone:
      return value;
    case Transform::kPitLimiterOn:
      // Converting NaN to an integer is undefined, so it leaves first and a missing value stays
      // missing.
      if (std::isnan(value)) return value;
      // Tests a single bit whatever else is set: 0x30 gives 1, 0x20 gives 0.
      return (static_cast<std::int64_t>(value) & 0x10) != 0 ? 1 : 0;
    case Transform::kLapDistPct:
      return WrapLapDistance(value);
  }
  return value;
}

std::optional<live::Constants> CarConstants(const irsdk::DriverInfo& driver) {
  const irsdk::DriverCar& car = driver.DriverCar;
  // Pointers to the optional fields let the loop tell an absent field from one that is 0.
  const std::array<std::pair<channels::ConstantID, const std::optional<double>*>, channels::kNumConstants> fields{{
      {channels::kRpmIdle, &car.DriverCarIdleRPM},
      {channels::kRpmRedline, &car.DriverCarRedLine},
      {channels::kShiftLightFirstRpm, &car.DriverCarSLFirstRPM},
      {channels::kShiftLightShiftRpm, &car.DriverCarSLShiftRPM},
      {channels::kShiftLightLastRpm, &car.DriverCarSLLastRPM},
      {channels::kShiftLightBlinkRpm, &car.DriverCarSLBlinkRPM},
      {channels::kFuelCapacity, &car.DriverCarFuelMaxLtr},
      {channels::kFuelMaxFraction, &car.DriverCarMaxFuelPct},
      {channels::kFuelDensity, &car.DriverCarFuelKgPerLtr},
      {channels::kForwardGears, &car.DriverCarGearNumForward},
  }};
  live::Constants constants;
  for (const auto& [id, value] : fields) {
    // A present 0 is kept; NaN and infinities are left out.
    if (value->has_value() && std::isfinite(**value)) constants.emplace(std::string(id.Name()), **value);
  }
  if (constants.empty()) return std::nullopt;
  return constants;
}

float ParseTrackLength(std::string_view text) {
  auto fields = Fields(text);
  if (fields.empty()) return 0;
  auto number = Number(fields[0]);
  // Written as a negation so that NaN is refused along with zero and negative lengths.
  if (!number || !(*number > 0)) return 0;
  std::string unit = fields.size() > 1 ? std::string(fields[1]) : "km";
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit == "m") return static_cast<float>(*number);
  if (unit == "mi") return static_cast<float>(*number * 1609.344);
  // A missing or unknown unit counts as kilometres: "5.2" gives 5200, and "3 mi" above gives about
  // 4828.
  return static_cast<float>(*number * 1000);
}

// Matches the CarIdx field, not the position in the list, and takes the first match. The pointer
// leads into `info`, so it must not outlive it; null when no entry matches.
const irsdk::Driver* PlayerDriver(const irsdk::SessionInfo& info) {
  for (const irsdk::Driver& driver : info.DriverInfo.Drivers) {
    if (driver.CarIdx == info.DriverInfo.DriverCarIdx) return &driver;
  }
  return nullptr;
}

}  // namespace kivo::iracing
