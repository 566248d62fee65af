// The game's live service: the player's session and one live frame per
// telemetry update to the live hub, with the distance round the lap dead
// reckoned between the scoring updates, which come less often than
// telemetry. Start and Stop come from the poll task, Tick from the reader
// task; all three take the lock. Tick never waits.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/games/game.h"
#include "pkg/games/rf2/snapshot.h"
#include "pkg/live/hub.h"

namespace kivo::rf2 {

class LiveService final : public games::LiveService, public Consumer {
 public:
  // A null hub makes a service that is not implemented.
  LiveService(std::shared_ptr<live::Hub> hub, std::shared_ptr<base::Logger> logger, base::Clock* clock = nullptr);

  bool IsImplemented() const override { return hub_ != nullptr; }
  // A new session key ("rf2-" and the local date and time); no scoring used yet.
  Result<void> Start() override;
  // Clears the hub's session.
  Result<void> Stop() override;
  void Tick(const Snapshot& snapshot) override;

 private:
  // Laps are timed from the first lap number rise seen in this activation.
  void UpdateLapTiming(std::int32_t lap) KIVO_REQUIRES(mu_);
  void UpdateDistance(const Snapshot& snapshot, const rf2sdk::VehicleScoring& player,
                      const rf2sdk::VehicleTelemetry& car, double speed, double length) KIVO_REQUIRES(mu_);

  std::shared_ptr<live::Hub> hub_;
  std::shared_ptr<base::Logger> logger_;
  base::Clock& clock_;
  base::Mutex mu_;
  bool active_ KIVO_GUARDED_BY(mu_) = false;
  std::string session_key_ KIVO_GUARDED_BY(mu_);
  std::uint32_t scoring_version_ KIVO_GUARDED_BY(mu_) = 0;
  bool have_scoring_ KIVO_GUARDED_BY(mu_) = false;
  double distance_ KIVO_GUARDED_BY(mu_) = 0;
  double last_time_ KIVO_GUARDED_BY(mu_) = 0;
  std::int32_t last_lap_ KIVO_GUARDED_BY(mu_) = 0;
  bool have_lap_ KIVO_GUARDED_BY(mu_) = false;
  bool lap_timed_ KIVO_GUARDED_BY(mu_) = false;
};

// "Test Day", "Practice", "Qualify", "Warmup", "Race" or "" for the game's session number.
std::string SessionType(std::int32_t session);

}  // namespace kivo::rf2
