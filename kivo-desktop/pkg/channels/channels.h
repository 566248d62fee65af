// The fixed vocabulary of the telemetry side: the 67 live channels (their
// names are stored in recordings and used by every consumer of live data),
// the value types, the carState bits and the 10 car constants.
//
// Everything here is immutable after static initialisation and may be read
// from any thread without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::channels {

// How a value is stored in files; the codes are part of the stint file and
// of the overlays' history messages. Any code outside 1..5 is possible on
// input and has size 0.
enum class Type : std::uint8_t { kBool = 1, kI32 = 2, kI64 = 3, kF32 = 4, kF64 = 5 };

// Bytes per value: 1, 4, 8, 4, 8; 0 for an unknown code.
std::size_t Size(Type type);
// "bool", "i32", "i64", "f32", "f64"; "type <code>" for an unknown code.
std::string String(Type type);

// One catalogue row. `Unit` is empty for unitless values; nothing in the
// system interprets `Description`.
struct Channel {
  std::string_view Name;
  channels::Type Type{};
  std::string_view Unit;
  std::string_view Description;
};

inline constexpr int kNumChannels = 67;

// A channel's row number in the catalogue, 0..66: also its slot in a live
// frame and its bit in the frame's validity set. Outside 0..66 every method
// gives an empty result (empty row, empty text, type 0).
struct ID {
  int value = 0;

  const Channel& Info() const;
  std::string_view Name() const;
  std::string_view String() const;
  channels::Type Type() const;

  bool operator==(const ID&) const = default;
  auto operator<=>(const ID&) const = default;
};

// The 67 rows in ID order.
std::span<const Channel, kNumChannels> Catalogue();

// The ID of a catalogue name: exact and case-sensitive; nothing for any other name.
std::optional<ID> ByName(std::string_view name);

inline constexpr ID kThrottle{0};
inline constexpr ID kBrake{1};
inline constexpr ID kClutch{2};
inline constexpr ID kSteeringAngle{3};
inline constexpr ID kAbsActive{4};
inline constexpr ID kSpeed{5};
inline constexpr ID kRpm{6};
inline constexpr ID kGear{7};
inline constexpr ID kFuelLevel{8};
inline constexpr ID kLatAccel{9};
inline constexpr ID kLongAccel{10};
inline constexpr ID kLatVelocity{11};
inline constexpr ID kSteeringTorque{12};
inline constexpr ID kRoll{13};
inline constexpr ID kPitch{14};
inline constexpr ID kYaw{15};
inline constexpr ID kPitLimiter{16};
inline constexpr ID kTyreTempLFInner{17};
inline constexpr ID kTyreTempLFMiddle{18};
inline constexpr ID kTyreTempLFOuter{19};
inline constexpr ID kTyreTempRFInner{20};
inline constexpr ID kTyreTempRFMiddle{21};
inline constexpr ID kTyreTempRFOuter{22};
inline constexpr ID kTyreTempLRInner{23};
inline constexpr ID kTyreTempLRMiddle{24};
inline constexpr ID kTyreTempLROuter{25};
inline constexpr ID kTyreTempRRInner{26};
inline constexpr ID kTyreTempRRMiddle{27};
inline constexpr ID kTyreTempRROuter{28};
inline constexpr ID kTyrePressureLF{29};
inline constexpr ID kTyrePressureRF{30};
inline constexpr ID kTyrePressureLR{31};
inline constexpr ID kTyrePressureRR{32};
inline constexpr ID kWheelSpeedLF{33};
inline constexpr ID kWheelSpeedRF{34};
inline constexpr ID kWheelSpeedLR{35};
inline constexpr ID kWheelSpeedRR{36};
inline constexpr ID kRideHeightLF{37};
inline constexpr ID kRideHeightRF{38};
inline constexpr ID kRideHeightLR{39};
inline constexpr ID kRideHeightRR{40};
inline constexpr ID kRideHeightSplitter{41};
inline constexpr ID kShockDeflLF{42};
inline constexpr ID kShockDeflRF{43};
inline constexpr ID kShockDeflLR{44};
inline constexpr ID kShockDeflRR{45};
inline constexpr ID kShockVelLF{46};
inline constexpr ID kShockVelRF{47};
inline constexpr ID kShockVelLR{48};
inline constexpr ID kShockVelRR{49};
inline constexpr ID kLapDistance{50};
inline constexpr ID kLapDistanceAbs{51};
inline constexpr ID kLatitude{52};
inline constexpr ID kLongitude{53};
inline constexpr ID kLap{54};
inline constexpr ID kLapTime{55};
inline constexpr ID kCarState{56};
inline constexpr ID kOnTrack{57};
inline constexpr ID kOnPitRoad{58};
inline constexpr ID kSkies{59};
inline constexpr ID kTrackTemp{60};
inline constexpr ID kAirTemp{61};
inline constexpr ID kAirPressure{62};
inline constexpr ID kWindVel{63};
inline constexpr ID kWindDir{64};
inline constexpr ID kRelativeHumidity{65};
inline constexpr ID kFogLevel{66};

// Bits of the carState channel.
inline constexpr std::int64_t CarLapSplit = 1;    // a lap split at this sample
inline constexpr std::int64_t CarInPitStall = 2;  // the car is in its pit stall
inline constexpr std::int64_t CarOffTrack = 4;    // off track at this sample
inline constexpr std::int64_t CarContact = 8;     // contact at this sample

// One car constant; a live session carries the constants the sim gives as a
// map from `Name` to a 64-bit float.
struct Constant {
  std::string_view Name;
  std::string_view Unit;
  std::string_view Description;
};

inline constexpr int kNumConstants = 10;

// A car constant's row, 0..9; outside that range the row and name are empty.
struct ConstantID {
  int value = 0;

  const Constant& Info() const;
  std::string_view Name() const;

  bool operator==(const ConstantID&) const = default;
  auto operator<=>(const ConstantID&) const = default;
};

// The 10 rows in ConstantID order.
std::span<const Constant, kNumConstants> Constants();

inline constexpr ConstantID kRpmIdle{0};
inline constexpr ConstantID kRpmRedline{1};
inline constexpr ConstantID kShiftLightFirstRpm{2};
inline constexpr ConstantID kShiftLightShiftRpm{3};
inline constexpr ConstantID kShiftLightLastRpm{4};
inline constexpr ConstantID kShiftLightBlinkRpm{5};
inline constexpr ConstantID kFuelCapacity{6};
inline constexpr ConstantID kFuelMaxFraction{7};
inline constexpr ConstantID kFuelDensity{8};
inline constexpr ConstantID kForwardGears{9};

}  // namespace kivo::channels
