// The game's live service: the player's session and one live frame per
// telemetry update to the live hub, with the distance round the lap dead
// reckoned between the scoring updates, which come less often than
// telemetry. A game whose session time stands still for the stale timeout is
// paused on the hub until it moves again. Start, Stop and CheckStale come
// from the poll task, Tick from the reader task; all of them take the lock.
// Tick never waits.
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
#include "pkg/live/stale.h"

namespace kivo::rf2 {

class LiveService final : public games::LiveService, public Consumer {
 public:
  // A null hub makes a service that is not implemented.
  LiveService(std::shared_ptr<live::Hub> hub, std::shared_ptr<base::Logger> logger, base::Clock* clock = nullptr,
              base::Duration stale_timeout = live::StaleTimeout());

  bool IsImplemented() const override { return hub_ != nullptr; }
  // A new session key ("rf2-" and the local date and time); no scoring used yet.
  Result<void> Start() override;
  // Ends the game's session on the hub.
  Result<void> Stop() override;
  void Tick(const Snapshot& snapshot) override;
  // Marks the hub paused when no tick moved the session time on for the
  // stale timeout.
  void CheckStale();

 private:
  // Laps are timed from the first lap number rise seen in this activation.
  void UpdateLapTiming(std::int32_t lap) KIVO_REQUIRES(mu_);
  void UpdateDistance(const Snapshot& snapshot, const rf2sdk::VehicleScoring& player,
                      const rf2sdk::VehicleTelemetry& car, double speed, double length) KIVO_REQUIRES(mu_);

  std::shared_ptr<live::Hub> hub_;
  std::shared_ptr<base::Logger> logger_;
  base::Clock& clock_;
  const base::Duration stale_timeout_;
  base::Mutex mu_;
  bool active_ KIVO_GUARDED_BY(mu_) = false;
  // When the session time last moved on (or the service started), and
  // whether the hub was told the game is paused.
  base::TimePoint moved_at_ KIVO_GUARDED_BY(mu_);
  double moved_time_ KIVO_GUARDED_BY(mu_) = -1;
  bool paused_ KIVO_GUARDED_BY(mu_) = false;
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
