// The game's internals plug-in interface, version 7, as far as this plug-in
// uses it: the records the game hands to the callbacks and the class chain
// whose virtual functions it calls. Records are 4-byte packed; only the
// fields the buffers' readers use are named, the rest is reserved space that
// is copied as it is.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 4)

namespace rf2 {

struct Vec3 {
  double X;
  double Y;
  double Z;
};

struct WheelTelemetry {
  std::uint8_t Reserved[260];
};

// One vehicle's telemetry, handed over once per vehicle and physics step.
struct TelemInfoV01 {
  std::int32_t Id;
  std::uint8_t Reserved0[8];
  double ElapsedTime;
  std::int32_t LapNumber;
  double LapStartEt;
  std::uint8_t Reserved1[128];
  Vec3 Position;
  Vec3 LocalVelocity;
  std::uint8_t Reserved2[144];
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
  WheelTelemetry Wheels[4];
};

// One vehicle's scoring.
struct VehicleScoringInfoV01 {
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

// The session's scoring; Vehicle points at NumVehicles records.
struct ScoringInfoV01 {
  char TrackName[64];
  std::int32_t Session;
  double CurrentEt;
  std::uint8_t Reserved0[12];
  double LapDist;
  const char* Results;
  std::int32_t NumVehicles;
  std::uint8_t Reserved1[432];
  VehicleScoringInfoV01* Vehicle;
};

struct CustomSettingV01 {
  char Name[128];
};

struct CustomVariableV01 {
  char Caption[128];
  std::int32_t NumSettings;
  std::int32_t CurrentSetting;
};

static_assert(sizeof(TelemInfoV01) == 1888);
static_assert(offsetof(TelemInfoV01, ElapsedTime) == 12);
static_assert(offsetof(TelemInfoV01, LapNumber) == 20);
static_assert(offsetof(TelemInfoV01, LapStartEt) == 24);
static_assert(offsetof(TelemInfoV01, Position) == 160);
static_assert(offsetof(TelemInfoV01, LocalVelocity) == 184);
static_assert(offsetof(TelemInfoV01, Gear) == 352);
static_assert(offsetof(TelemInfoV01, EngineRpm) == 356);
static_assert(offsetof(TelemInfoV01, RawThrottle) == 388);
static_assert(offsetof(TelemInfoV01, RawClutch) == 412);
static_assert(offsetof(TelemInfoV01, Fuel) == 524);
static_assert(offsetof(TelemInfoV01, PhysicalSteeringWheelRange) == 692);
static_assert(offsetof(TelemInfoV01, Wheels) == 848);
static_assert(sizeof(VehicleScoringInfoV01) == 584);
static_assert(offsetof(VehicleScoringInfoV01, VehicleName) == 36);
static_assert(offsetof(VehicleScoringInfoV01, TotalLaps) == 100);
static_assert(offsetof(VehicleScoringInfoV01, LapDistance) == 104);
static_assert(offsetof(VehicleScoringInfoV01, IsPlayer) == 196);
static_assert(offsetof(VehicleScoringInfoV01, InPits) == 198);
static_assert(sizeof(ScoringInfoV01) == 548);
static_assert(offsetof(ScoringInfoV01, Session) == 64);
static_assert(offsetof(ScoringInfoV01, CurrentEt) == 68);
static_assert(offsetof(ScoringInfoV01, LapDist) == 88);
static_assert(offsetof(ScoringInfoV01, Results) == 96);
static_assert(offsetof(ScoringInfoV01, NumVehicles) == 104);
static_assert(offsetof(ScoringInfoV01, Vehicle) == 540);

// The class chain the game loads; every callback defaults to doing nothing.
class PluginObject {
 public:
  PluginObject() = default;
  virtual ~PluginObject() = default;
  PluginObject(const PluginObject&) = delete;
  PluginObject& operator=(const PluginObject&) = delete;
};

class InternalsPlugin : public PluginObject {};

class InternalsPluginV01 : public InternalsPlugin {
 public:
  virtual void Startup(long /*version*/) {}
  virtual void Shutdown() {}
  virtual void StartSession() {}
  virtual void EndSession() {}
  virtual void EnterRealtime() {}
  virtual void ExitRealtime() {}
  virtual bool WantsScoringUpdates() { return false; }
  virtual void UpdateScoring(const ScoringInfoV01& /*info*/) {}
  virtual long WantsTelemetryUpdates() { return 0; }
  virtual void UpdateTelemetry(const TelemInfoV01& /*info*/) {}
};

class InternalsPluginV02 : public InternalsPluginV01 {};
class InternalsPluginV03 : public InternalsPluginV02 {};
class InternalsPluginV04 : public InternalsPluginV03 {};
class InternalsPluginV05 : public InternalsPluginV04 {};

class InternalsPluginV06 : public InternalsPluginV05 {
 public:
  virtual bool GetCustomVariable(long /*i*/, CustomVariableV01& /*var*/) { return false; }
  virtual void AccessCustomVariable(CustomVariableV01& /*var*/) {}
  virtual void GetCustomVariableSetting(CustomVariableV01& /*var*/, long /*i*/, CustomSettingV01& /*setting*/) {}
};

class InternalsPluginV07 : public InternalsPluginV06 {};

// The plug-in kinds the game knows; this plug-in is an internals plug-in.
inline constexpr int kPluginTypeInternals = 3;
inline constexpr int kInternalsVersion = 7;

}  // namespace rf2

#pragma pack(pop)

// The entry points the game looks up by name.
extern "C" {
using CreatePluginObjectFn = rf2::PluginObject* (*)();
using DestroyPluginObjectFn = void (*)(rf2::PluginObject*);
using GetPluginNameFn = const char* (*)();
using GetPluginTypeFn = int (*)();
using GetPluginVersionFn = int (*)();
}
