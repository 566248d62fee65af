/*
 * Answers questions about the telemetry vocabulary from two constant tables, one of channels and
 * one of car constants. An ID is only a row number, so every ID method goes through Info(), which
 * checks the range and gives either the table row or a shared empty row. ByName() goes the other
 * way, through a hash map built from the channel table. Size() and String() depend on nothing but
 * the type code. Rows, views and references handed out all point into static storage, so callers
 * can keep them without owning anything.
 */
#include "pkg/channels/channels.h"

#include <array>
#include <string>
#include <unordered_map>

#include <fmt/core.h>

namespace kivo::channels {
namespace {

// The position of a row is its ID, and nothing ties the two together at compile time: "speed" is
// the sixth row, so it must match kSpeed, which is ID{5}. Inserting or moving a row shifts the ID,
// frame slot and validity bit of the rows after it, so the header's constants have to change in
// the same edit. Too many rows fail to compile, but too few leave empty rows at the end.
constexpr std::array<Channel, kNumChannels> kCatalogue{{
    {"throttle", Type::kF32, "", "Throttle pedal, 0 released to 1 fully pressed"},
    {"brake", Type::kF32, "", "Brake pedal, 0 released to 1 fully pressed"},
    {"clutch", Type::kF32, "", "Clutch engagement, 0 disengaged (pedal pressed) to 1 engaged (pedal released)"},
    {"steeringAngle", Type::kF32, "rad", "Steering wheel angle, positive turned left"},
    {"absActive", Type::kBool, "", "ABS is reducing brake force"},
    {"speed", Type::kF32, "m/s", "Car speed"},
    {"rpm", Type::kF32, "rev/min", "Engine speed"},
    {"gear", Type::kI32, "", "Gear, -1 reverse, 0 neutral"},
    {"fuelLevel", Type::kF32, "l", "Fuel in the tank"},
    {"latAccel", Type::kF32, "m/s^2", "Lateral acceleration, positive to the left, gravity included"},
    {"longAccel", Type::kF32, "m/s^2", "Longitudinal acceleration, positive forwards, gravity included"},
    {"latVelocity", Type::kF32, "m/s", "Sideways velocity across the car, positive to the left"},
    {"steeringTorque", Type::kF32, "N*m",
     "Torque on the steering shaft (the force feedback), positive turning the wheel left, as steeringAngle"},
    {"roll", Type::kF32, "rad", "Roll, positive with the car's left side lower, the track's banking included"},
    {"pitch", Type::kF32, "rad", "Pitch, positive nose down, the track's slope included"},
    {"yaw", Type::kF32, "rad", "Heading, -pi to pi, increasing as the car turns left (anticlockwise)"},
    {"pitLimiter", Type::kBool, "", "The pit speed limiter is on"},
    {"tyreTempLFInner", Type::kF32, "C", "Left front tyre surface temperature, inside edge"},
    {"tyreTempLFMiddle", Type::kF32, "C", "Left front tyre surface temperature, middle"},
    {"tyreTempLFOuter", Type::kF32, "C", "Left front tyre surface temperature, outside edge"},
    {"tyreTempRFInner", Type::kF32, "C", "Right front, inside edge"},
    {"tyreTempRFMiddle", Type::kF32, "C", "Right front, middle"},
    {"tyreTempRFOuter", Type::kF32, "C", "Right front, outside edge"},
    {"tyreTempLRInner", Type::kF32, "C", "Left rear, inside edge"},
    {"tyreTempLRMiddle", Type::kF32, "C", "Left rear, middle"},
    {"tyreTempLROuter", Type::kF32, "C", "Left rear, outside edge"},
    {"tyreTempRRInner", Type::kF32, "C", "Right rear, inside edge"},
    {"tyreTempRRMiddle", Type::kF32, "C", "Right rear, middle"},
    {"tyreTempRROuter", Type::kF32, "C", "Right rear, outside edge"},
    {"tyrePressureLF", Type::kF32, "kPa", "Left front tyre pressure"},
    {"tyrePressureRF", Type::kF32, "kPa", "Right front tyre pressure"},
    {"tyrePressureLR", Type::kF32, "kPa", "Left rear tyre pressure"},
    {"tyrePressureRR", Type::kF32, "kPa", "Right rear tyre pressure"},
    {"wheelSpeedLF", Type::kF32, "m/s", "Left front wheel speed, at the tyre's surface"},
    {"wheelSpeedRF", Type::kF32, "m/s", "Right front wheel speed, at the tyre's surface"},
    {"wheelSpeedLR", Type::kF32, "m/s", "Left rear wheel speed, at the tyre's surface"},
    {"wheelSpeedRR", Type::kF32, "m/s", "Right rear wheel speed, at the tyre's surface"},
    {"rideHeightLF", Type::kF32, "m", "Left front ride height"},
    {"rideHeightRF", Type::kF32, "m", "Right front ride height"},
    {"rideHeightLR", Type::kF32, "m", "Left rear ride height"},
    {"rideHeightRR", Type::kF32, "m", "Right rear ride height"},
    {"rideHeightSplitter", Type::kF32, "m", "Ride height of the front splitter at its middle (cars with one)"},
    {"shockDeflLF", Type::kF32, "m", "Left front damper deflection, larger when compressed"},
    {"shockDeflRF", Type::kF32, "m", "Right front damper deflection"},
    {"shockDeflLR", Type::kF32, "m", "Left rear damper deflection"},
    {"shockDeflRR", Type::kF32, "m", "Right rear damper deflection"},
    {"shockVelLF", Type::kF32, "m/s",
     "Left front damper speed, positive compressing (bump), negative extending (rebound)"},
    {"shockVelRF", Type::kF32, "m/s", "Right front damper speed, same signs"},
    {"shockVelLR", Type::kF32, "m/s", "Left rear damper speed, same signs"},
    {"shockVelRR", Type::kF32, "m/s", "Right rear damper speed, same signs"},
    {"lapDistance", Type::kF32, "", "Distance round the lap from the line, 0 to 1"},
    {"lapDistanceAbs", Type::kF32, "m", "Distance round the lap"},
    {"latitude", Type::kF64, "deg", "Car position, latitude"},
    {"longitude", Type::kF64, "deg", "Car position, longitude"},
    {"lap", Type::kI32, "",
     "Lap number. Recordings: 1 at the stint's first sample, up by one at each lap split (CarLapSplit). Live: the "
     "sim's own lap counter"},
    {"lapTime", Type::kF64, "s",
     "Time since the lap started: where the car crossed the line (interpolated between the samples either side by lap "
     "distance), or the sample where it entered its pit stall. Recordings: a stint's first lap counts from its first "
     "sample. Live: none until a lap splits"},
    {"carState", Type::kI64, "", "The car's state as bits (below)"},
    {"onTrack", Type::kBool, "", "The player is driving on track"},
    {"onPitRoad", Type::kBool, "", "The car is on pit road"},
    {"skies", Type::kI32, "", "Skies, 0 clear, 1 partly cloudy, 2 mostly cloudy, 3 overcast"},
    {"trackTemp", Type::kF32, "C", "Track surface temperature"},
    {"airTemp", Type::kF32, "C", "Air temperature"},
    {"airPressure", Type::kF32, "Hg", "Air pressure, inches of mercury"},
    {"windVel", Type::kF32, "m/s", "Wind speed"},
    {"windDir", Type::kF32, "rad", "Wind direction"},
    {"relativeHumidity", Type::kF32, "", "Relative humidity, 0 to 1"},
    {"fogLevel", Type::kF32, "", "Fog level, 0 to 1"},
}};

// Ordered like ConstantID, so "fuelCapacity" in the seventh row answers to kFuelCapacity, which is
// ConstantID{6}. There is no type column because the values are carried as 64-bit floats.
constexpr std::array<Constant, kNumConstants> kConstants{{
    {"rpmIdle", "rev/min", "Engine idle speed"},
    {"rpmRedline", "rev/min", "Engine redline"},
    {"shiftLightFirstRpm", "rev/min", "Engine speed where the shift lights start to light"},
    {"shiftLightShiftRpm", "rev/min", "Engine speed the shift lights say to shift at"},
    {"shiftLightLastRpm", "rev/min", "Engine speed where the shift lights are all lit"},
    {"shiftLightBlinkRpm", "rev/min", "Engine speed where the shift lights blink"},
    {"fuelCapacity", "l", "Fuel tank size"},
    {"fuelMaxFraction", "", "How much of the tank may be filled, 0 to 1 (the series' rules)"},
    {"fuelDensity", "kg/l", "Fuel density"},
    {"forwardGears", "", "How many forward gears the car has"},
}};

// Stands in for a missing row. It needs static storage because Info() returns it by reference. Its
// views are empty and its type is code 0, which is none of the enumerators, so Size() of it is 0.
constexpr Channel kNoChannel{};
constexpr Constant kNoConstant{};

// Built once, on first use; read-only afterwards, so lookups need no lock.
const std::unordered_map<std::string_view, int>& NameMap() {
  // The language guarantees that concurrent first callers wait for one initialisation to finish.
  // Filling the map inside a lambda lets the finished map itself be const.
  static const std::unordered_map<std::string_view, int> map = [] {
    std::unordered_map<std::string_view, int> m;
    // The keys are views of the string literals in the table, so they stay valid for as long as
    // the map does. emplace keeps the first entry when a name occurs twice: a repeated name would
    // resolve to the lower ID and the later row could not be found by name.
    for (int i = 0; i < kNumChannels; ++i) m.emplace(kCatalogue[i].Name, i);
    return m;
  }();
  return map;
}

}  // namespace

// Takes codes read from input as well as the named ones. The switch has no default, so compilers
// that check enum switches can point out a newly added type that has no case here.
std::size_t Size(Type type) {
  switch (type) {
    case Type::kBool:
      return 1;
    case Type::kI32:
      return 4;
    case Type::kI64:
      return 8;
    case Type::kF32:
      return 4;
    case Type::kF64:
      return 8;
  }
  // Reached for codes such as 0 or 6. A caller that divides by the size has to check for 0 first.
  return 0;
}

std::string String(Type type) {
  switch (type) {
    case Type::kBool:
      return "bool";
    case Type::kI32:
      return "i32";
    case Type::kI64:
      return "i64";
    case Type::kF32:
      return "f32";
    case Type::kF64:
      return "f64";
  }
  // The cast is needed because fmt does not format a scoped enum by itself; code 6 gives "type 6".
  return fmt::format("type {}", static_cast<int>(type));
}

// The other ID methods rely on this check, since `value` is a public int that can hold anything.
// -1 and 67 both give the empty row, where indexing the table with them would read outside it.
const Channel& ID::Info() const {
  if (value < 0 || value >= kNumChannels) return kNoChannel;
  return kCatalogue[value];
}

std::string_view ID::Name() const { return Info().Name; }
std::string_view ID::String() const { return Info().Name; }
// Before the method's name, `Type` still means the enum. Inside the struct the same word names
// this method, which is why the header spells out channels::Type.
Type ID::Type() const { return Info().Type; }

// Row i here is the same object that ID{i}.Info() refers to, not a copy.
std::span<const Channel, kNumChannels> Catalogue() { return kCatalogue; }

// Compares whole names without trimming or case folding, so "Throttle" and "throttle " both miss.
// Empty text misses too, since every row has a name.
std::optional<ID> ByName(std::string_view name) {
  const auto& map = NameMap();
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return ID{it->second};
}

// Works like ID::Info(): ConstantID{9} is the last real row, while 10 and -1 give the empty one.
const Constant& ConstantID::Info() const {
  if (value < 0 || value >= kNumConstants) return kNoConstant;
  return kConstants[value];
}

std::string_view ConstantID::Name() const { return Info().Name; }

std::span<const Constant, kNumConstants> Constants() { return kConstants; }

}  // namespace kivo::channels
