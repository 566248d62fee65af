// The two buffers the game plug-in publishes, byte for byte: little-endian,
// 4-byte packed, the per-vehicle and session records being the game's own.
// Only the fields the desktop program reads are named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kivo::rf2sdk {

inline constexpr int kMaxVehicles = 128;
inline constexpr const char* kTelemetryMapping = "$kivoRf2MM_Telemetry$";
inline constexpr const char* kTelemetryEvent = "$kivoRf2MM_TelemetryReady$";
inline constexpr const char* kScoringMapping = "$kivoRf2MM_Scoring$";
inline constexpr const char* kScoringEvent = "$kivoRf2MM_ScoringReady$";

#pragma pack(push, 4)

struct Header {
  std::uint32_t VersionUpdateBegin = 0;
  std::uint32_t VersionUpdateEnd = 0;
  std::int32_t BytesUpdatedHint = 0;

  bool operator==(const Header&) const = default;
};

struct Vec3 {
  double X;
  double Y;
  double Z;
};

struct VehicleTelemetry {
  std::int32_t Id;
  std::uint8_t Reserved0[8];
  double ElapsedTime;
  std::int32_t LapNumber;
  double LapStartEt;
  std::uint8_t Reserved1[128];
  Vec3 Position;
  Vec3 LocalVelocity;
  Vec3 LocalAccel;  // m/s^2 in the car's frame: +x left, +y up, +z back
  std::uint8_t Reserved2[120];
  std::int32_t Gear;
  double EngineRpm;
  std::uint8_t Reserved3[24];
  double RawThrottle;
  double RawBrake;
  double RawSteering;
  double RawClutch;
  std::uint8_t Reserved4[104];
  double Fuel;
  std::uint8_t Reserved5[160];
  float PhysicalSteeringWheelRange;
  std::uint8_t Reserved6[152];
  std::uint8_t Wheels[4][260];
};

struct ScoringInfo {
  char TrackName[64];
  std::int32_t Session;
  double CurrentEt;
  std::uint8_t Reserved0[12];
  double LapDist;
  std::uint64_t GameAddress0;  // an address inside the game, meaningless here
  std::int32_t NumVehicles;
  std::uint8_t Reserved1[432];
  std::uint64_t GameAddress1;
};

struct VehicleScoring {
  std::int32_t Id;
  std::uint8_t Reserved0[32];
  char VehicleName[64];
  std::int16_t TotalLaps;
  std::uint8_t Reserved1[2];
  double LapDistance;
  std::uint8_t Reserved2[84];
  std::uint8_t IsPlayer;
  std::uint8_t Reserved3;
  std::uint8_t InPits;
  std::uint8_t Reserved4[385];
};

struct Telemetry {
  rf2sdk::Header Header;
  std::int32_t NumVehicles;
  rf2sdk::VehicleTelemetry VehicleTelemetry[kMaxVehicles];
};

struct Scoring {
  rf2sdk::Header Header;
  rf2sdk::ScoringInfo ScoringInfo;
  rf2sdk::VehicleScoring VehicleScoring[kMaxVehicles];
};

#pragma pack(pop)

static_assert(sizeof(Header) == 12);
static_assert(sizeof(VehicleTelemetry) == 1888);
static_assert(offsetof(VehicleTelemetry, ElapsedTime) == 12);
static_assert(offsetof(VehicleTelemetry, LapNumber) == 20);
static_assert(offsetof(VehicleTelemetry, LapStartEt) == 24);
static_assert(offsetof(VehicleTelemetry, Position) == 160);
static_assert(offsetof(VehicleTelemetry, LocalVelocity) == 184);
static_assert(offsetof(VehicleTelemetry, LocalAccel) == 208);
static_assert(offsetof(VehicleTelemetry, Gear) == 352);
static_assert(offsetof(VehicleTelemetry, EngineRpm) == 356);
static_assert(offsetof(VehicleTelemetry, RawThrottle) == 388);
static_assert(offsetof(VehicleTelemetry, RawBrake) == 396);
static_assert(offsetof(VehicleTelemetry, RawSteering) == 404);
static_assert(offsetof(VehicleTelemetry, RawClutch) == 412);
static_assert(offsetof(VehicleTelemetry, Fuel) == 524);
static_assert(offsetof(VehicleTelemetry, PhysicalSteeringWheelRange) == 692);
static_assert(offsetof(VehicleTelemetry, Wheels) == 848);
static_assert(sizeof(ScoringInfo) == 548);
static_assert(offsetof(ScoringInfo, Session) == 64);
static_assert(offsetof(ScoringInfo, CurrentEt) == 68);
static_assert(offsetof(ScoringInfo, LapDist) == 88);
static_assert(offsetof(ScoringInfo, GameAddress0) == 96);
static_assert(offsetof(ScoringInfo, NumVehicles) == 104);
static_assert(offsetof(ScoringInfo, GameAddress1) == 540);
static_assert(sizeof(VehicleScoring) == 584);
static_assert(offsetof(VehicleScoring, VehicleName) == 36);
static_assert(offsetof(VehicleScoring, TotalLaps) == 100);
static_assert(offsetof(VehicleScoring, LapDistance) == 104);
static_assert(offsetof(VehicleScoring, IsPlayer) == 196);
static_assert(offsetof(VehicleScoring, InPits) == 198);
static_assert(sizeof(Telemetry) == 241680);
static_assert(offsetof(Telemetry, VehicleTelemetry) == 16);
static_assert(sizeof(Scoring) == 75312);
static_assert(offsetof(Scoring, VehicleScoring) == 560);

// A copy of the first vehicle flagged as the player's among the vehicles
// the scoring says are present (0 to 128 of them).
std::optional<VehicleScoring> Player(const Scoring& scoring);
// A copy of the first telemetry record with this id among those present.
std::optional<VehicleTelemetry> Vehicle(const Telemetry& telemetry, std::int32_t id);
// The text up to the first NUL, or all of it.
std::string CString(std::span<const char> bytes);

}  // namespace kivo::rf2sdk
