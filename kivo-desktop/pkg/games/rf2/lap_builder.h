// The game's telemetry-upload service: turns the player's driving into laps
// of the lap telemetry format, one per lap number, and hands each to the
// game's lap callbacks on a task of its own. Tick runs on the adapter's
// reader task, Start and Stop on the poll task; all three take one lock.
// Ending a lap (the id look-up, and the hand-over when 5 laps are queued)
// holds up the reader task.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/base/queue.h"
#include "pkg/base/task.h"
#include "pkg/games/game.h"
#include "pkg/games/rf2/snapshot.h"
#include "pkg/simdata/lookups.h"

namespace kivo::rf2 {

using IdLookup =
    std::function<Result<simdata::StandardIds>(const Context& ctx, const std::string& car, const std::string& track)>;

struct LapBuilderOptions {
  std::shared_ptr<base::Logger> logger;
  std::function<std::vector<games::LapCallback>()> get_lap_callbacks;
  IdLookup lookup;
  base::Clock* clock = nullptr;  // RealClock() when null: lap dates and session ids
};

// The channels of a lap, in their order in the blob.
inline constexpr std::size_t kLapChannels = 11;

class LapBuilder final : public games::TelemetryUploadService, public Consumer {
 public:
  explicit LapBuilder(LapBuilderOptions options);
  ~LapBuilder() override;

  bool IsImplemented() const override { return true; }
  Result<std::vector<kivotelemetry::Lap>> ManualTelemetryParse(const std::string& path) override;
  // A new session id and nothing remembered; nothing when already started.
  Result<void> Start() override;
  // Drops queued laps and the lap in progress.
  Result<void> Stop() override;
  void Tick(const Snapshot& snapshot) override;

 private:
  struct Lap {
    std::int32_t lapNumber = 0;
    double startTime = 0;
    double lapTime = 0;
    float fuelAtStart = 0;
    float fuelAtEnd = 0;
    std::int64_t flags = 0;
    std::int64_t realTime = 0;
    bool hasTelemetry = false;
    std::array<kivotelemetry::Bytes, kLapChannels> telemetry;
    std::string trackName;
    std::string carName;
  };

  void Refresh(const Snapshot& snapshot, const rf2sdk::VehicleScoring& player, const rf2sdk::VehicleTelemetry& car)
      KIVO_REQUIRES(mu_);
  void ResetCurrLap(const Snapshot& snapshot, const rf2sdk::VehicleScoring& player, const rf2sdk::VehicleTelemetry& car)
      KIVO_REQUIRES(mu_);
  void AddTelemetry(const rf2sdk::VehicleTelemetry& car) KIVO_REQUIRES(mu_);
  void FlushScoringBuffer(const Snapshot& snapshot, const rf2sdk::VehicleScoring& player,
                          const rf2sdk::VehicleTelemetry& car) KIVO_REQUIRES(mu_);
  void ProcessLap() KIVO_REQUIRES(mu_);
  void HandOver(const Context& ctx, std::shared_ptr<base::Queue<kivotelemetry::Lap>> laps);

  LapBuilderOptions options_;
  base::Clock& clock_;
  base::Mutex mu_;
  bool active_ KIVO_GUARDED_BY(mu_) = false;
  // Its own lock, so that Stop can close a queue that a tick waits on while holding mu_.
  base::Mutex queue_mu_;
  std::shared_ptr<base::Queue<kivotelemetry::Lap>> lap_channel_ KIVO_GUARDED_BY(queue_mu_);
  std::shared_ptr<base::Queue<kivotelemetry::Lap>> Laps();
  base::Task hand_over_;
  std::optional<Lap> curr_lap_ KIVO_GUARDED_BY(mu_);
  std::string session_id_ KIVO_GUARDED_BY(mu_);
  std::optional<rf2sdk::Header> previous_telemetry_header_ KIVO_GUARDED_BY(mu_);
  rf2sdk::Header previous_scoring_header_ KIVO_GUARDED_BY(mu_);
  rf2sdk::VehicleScoring previous_vehicle_scoring_ KIVO_GUARDED_BY(mu_){};
  std::array<kivotelemetry::Bytes, kLapChannels> scoring_update_buffer_ KIVO_GUARDED_BY(mu_);
  // Counted in full: 8 bits wrapped after about 5 s without an agreeing
  // scoring update and left the lap distance short of the other channels.
  std::size_t scoring_update_buffer_len_ KIVO_GUARDED_BY(mu_) = 0;
  bool has_processed_first_tick_ KIVO_GUARDED_BY(mu_) = false;
};

// The vehicle name up to its first '#', without the blanks before it.
std::string CarName(const std::string& vehicle_name);

}  // namespace kivo::rf2
