// The internals plug-in the game loads: it publishes each telemetry frame
// (one record per vehicle) and each scoring update into the two shared
// buffers the desktop program reads, and sets the buffer's event after each
// write. The game calls it from its own threads, one callback at a time.
#pragma once

#include "internals.h"
#include "shared_buffer.h"

namespace rf2plugin {

inline constexpr const char* kPluginName = "Kivo rF2 Shared Memory Plugin - v1.0";
inline constexpr size_t kTelemetrySize = 241680;
inline constexpr size_t kScoringSize = 75312;
inline constexpr int kMaxVehicles = 128;

class RF2Plugin final : public rf2::InternalsPluginV07 {
 public:
  RF2Plugin();
  ~RF2Plugin() override;

  void Startup(rf2::Long version) override;
  void Shutdown() override;
  void StartSession() override;
  void EndSession() override;
  void ExitRealtime() override;
  bool WantsScoringUpdates() override { return true; }
  void UpdateScoring(const rf2::ScoringInfoV01& info) override;
  rf2::Long WantsTelemetryUpdates() override { return 2; }
  void UpdateTelemetry(const rf2::TelemInfoV01& info) override;
  bool GetCustomVariable(rf2::Long i, rf2::CustomVariableV01& var) override;
  void AccessCustomVariable(rf2::CustomVariableV01& var) override;
  void GetCustomVariableSetting(rf2::CustomVariableV01& var, rf2::Long i, rf2::CustomSettingV01& setting) override;

 private:
  void Clear();
  void PublishFrame();
  void StartFrame(double t);
  int32_t ScoringVehicleCount() const;

  double frame_time_ = -1;
  bool frame_published_ = true;
  int32_t frame_vehicle_count_ = 0;
  uint8_t seen_ids_[512] = {};
  SharedBuffer telemetry_buffer_;
  SharedBuffer scoring_buffer_;
  bool started_ = false;
};

// Set from the game's custom variable; decides the object names at start-up.
extern bool mapGlobally;

}  // namespace rf2plugin
