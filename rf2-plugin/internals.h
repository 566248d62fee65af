// The game's internals plug-in interface, version 7: the class chain the
// game creates and calls by vtable slot, and the records it hands over.
// Declared here from the published layout (MSVC x64, 4-byte packing, a
// 4-byte `long`); only the records this plug-in reads are spelled out, the
// others are opaque since the game passes them by reference only. Free of
// the C++ library: the Windows build has none.
#pragma once

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 4)

namespace rf2 {

// The kit's `long`: 4 bytes, as on Windows.
using Long = int32_t;

struct Vec3 {
  double X;
  double Y;
  double Z;
};

struct WheelTelemetry {
  uint8_t Reserved[260];
};

// One vehicle's telemetry, handed over once per vehicle and physics step.
struct TelemInfoV01 {
  Long Id;
  uint8_t Reserved0[8];
  double ElapsedTime;
  Long LapNumber;
  double LapStartEt;
  uint8_t Reserved1[128];
  Vec3 Position;
  Vec3 LocalVelocity;
  uint8_t Reserved2[144];
  Long Gear;
  double EngineRpm;
  uint8_t Reserved3[24];
  double RawThrottle;
  double RawBrake;
  double RawSteering;
  double RawClutch;
  uint8_t Reserved4[104];
  double Fuel;
  uint8_t Reserved5[160];
  float PhysicalSteeringWheelRange;
  uint8_t Reserved6[152];
  WheelTelemetry Wheels[4];
};

// One vehicle's scoring.
struct VehicleScoringInfoV01 {
  Long Id;
  uint8_t Reserved0[32];
  char VehicleName[64];
  int16_t TotalLaps;
  uint8_t Reserved1[2];
  double LapDistance;
  uint8_t Reserved2[84];
  uint8_t IsPlayer;
  uint8_t Reserved3;
  uint8_t InPits;
  uint8_t Reserved4[385];
};

// The session's scoring; Vehicle points at NumVehicles records.
struct ScoringInfoV01 {
  char TrackName[64];
  Long Session;
  double CurrentEt;
  uint8_t Reserved0[12];
  double LapDist;
  const char* Results;
  Long NumVehicles;
  uint8_t Reserved1[432];
  VehicleScoringInfoV01* Vehicle;
};

struct CustomSettingV01 {
  char Name[128];
};

struct CustomVariableV01 {
  char Caption[128];
  Long NumSettings;
  Long CurrentSetting;
  uint8_t Reserved[256];
};

// Records of callbacks this plug-in leaves at their defaults.
struct GraphicsInfoV01;
struct GraphicsInfoV02;
struct CommentaryRequestInfoV01;
struct PhysicsOptionsV01;
struct CameraControlInfoV01;
struct MessageInfoV01;
struct EnvironmentInfoV01;
struct ScreenInfoV01;
struct CustomControlInfoV01;
struct WeatherControlInfoV01;
struct MultiSessionRulesV01;
struct TrackRulesV01;
struct PitMenuV01;

static_assert(sizeof(Long) == 4);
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
static_assert(sizeof(CustomSettingV01) == 128);
static_assert(sizeof(CustomVariableV01) == 392);

// The game's handle on any plug-in object: no virtual functions, one field
// the game itself sets. The vtable starts with InternalsPlugin, so the
// game's cast from PluginObject* moves the pointer.
class PluginInfo;

class PluginObject {
 public:
  void SetInfo(PluginInfo* info) { info_ = info; }
  PluginInfo* GetInfo() const { return info_; }

 private:
  PluginInfo* info_ = nullptr;
};

// Every callback defaults to doing nothing, as the game expects of a
// plug-in that does not override it.
class InternalsPlugin : public PluginObject {
 public:
  InternalsPlugin() = default;
  virtual ~InternalsPlugin() = default;
  InternalsPlugin(const InternalsPlugin&) = delete;
  InternalsPlugin& operator=(const InternalsPlugin&) = delete;

  virtual void Startup(Long /*version*/) {}
  virtual void Shutdown() {}
  virtual void Load() {}
  virtual void Unload() {}
  virtual void StartSession() {}
  virtual void EndSession() {}
  virtual void EnterRealtime() {}
  virtual void ExitRealtime() {}
  virtual bool WantsScoringUpdates() { return false; }
  virtual void UpdateScoring(const ScoringInfoV01& /*info*/) {}
  virtual Long WantsTelemetryUpdates() { return 0; }
  virtual void UpdateTelemetry(const TelemInfoV01& /*info*/) {}
  virtual bool WantsGraphicsUpdates() { return false; }
  virtual void UpdateGraphics(const GraphicsInfoV01& /*info*/) {}
  virtual bool RequestCommentary(CommentaryRequestInfoV01& /*info*/) { return false; }
  virtual bool HasHardwareInputs() { return false; }
  virtual void UpdateHardware(const double /*dt*/) {}
  virtual void EnableHardware() {}
  virtual void DisableHardware() {}
  virtual bool CheckHWControl(const char* const /*controlName*/, double& /*value*/) { return false; }
  virtual bool ForceFeedback(double& /*force*/) { return false; }
  virtual void Error(const char* const /*message*/) {}
};

class InternalsPluginV01 : public InternalsPlugin {};

class InternalsPluginV02 : public InternalsPluginV01 {
 public:
  virtual void SetPhysicsOptions(PhysicsOptionsV01& /*options*/) {}
};

class InternalsPluginV03 : public InternalsPluginV02 {
 public:
  virtual unsigned char WantsToViewVehicle(CameraControlInfoV01& /*control*/) { return 0; }
  virtual void UpdateGraphics(const GraphicsInfoV02& /*info*/) {}
  virtual bool WantsToDisplayMessage(MessageInfoV01& /*message*/) { return false; }
  // Keeps the first version callable by name; declares no slot.
  using InternalsPlugin::UpdateGraphics;
};

class InternalsPluginV04 : public InternalsPluginV03 {
 public:
  virtual void SetEnvironment(const EnvironmentInfoV01& /*info*/) {}
};

class InternalsPluginV05 : public InternalsPluginV04 {
 public:
  virtual void InitScreen(const ScreenInfoV01& /*info*/) {}
  virtual void UninitScreen(const ScreenInfoV01& /*info*/) {}
  virtual void DeactivateScreen(const ScreenInfoV01& /*info*/) {}
  virtual void ReactivateScreen(const ScreenInfoV01& /*info*/) {}
  virtual void RenderScreenBeforeOverlays(const ScreenInfoV01& /*info*/) {}
  virtual void RenderScreenAfterOverlays(const ScreenInfoV01& /*info*/) {}
  virtual void PreReset(const ScreenInfoV01& /*info*/) {}
  virtual void PostReset(const ScreenInfoV01& /*info*/) {}
  virtual bool InitCustomControl(CustomControlInfoV01& /*info*/) { return false; }
};

class InternalsPluginV06 : public InternalsPluginV05 {
 public:
  virtual bool WantsWeatherAccess() { return false; }
  virtual bool AccessWeather(double /*trackNodeSize*/, WeatherControlInfoV01& /*info*/) { return false; }
  virtual void ThreadStarted(Long /*type*/) {}
  virtual void ThreadStopping(Long /*type*/) {}
};

class InternalsPluginV07 : public InternalsPluginV06 {
 public:
  virtual bool GetCustomVariable(Long /*i*/, CustomVariableV01& /*var*/) { return false; }
  virtual void AccessCustomVariable(CustomVariableV01& /*var*/) {}
  virtual void GetCustomVariableSetting(CustomVariableV01& /*var*/, Long /*i*/, CustomSettingV01& /*setting*/) {}
  virtual bool WantsMultiSessionRulesAccess() { return false; }
  virtual bool AccessMultiSessionRules(MultiSessionRulesV01& /*info*/) { return false; }
  virtual bool WantsTrackRulesAccess() { return false; }
  virtual bool AccessTrackRules(TrackRulesV01& /*info*/) { return false; }
  virtual bool WantsPitMenuAccess() { return false; }
  virtual bool AccessPitMenu(PitMenuV01& /*info*/) { return false; }
};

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
