// Hand-made plug-in records for the consumers' tests: one player car and the
// headers of each update, changed field by field. Header-only: tests include
// it, the programs never do.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "pkg/games/rf2/snapshot.h"

namespace kivo::rf2::testing {

class World {
 public:
  World() {
    scoring->ScoringInfo.NumVehicles = 1;
    scoring->ScoringInfo.LapDist = 1000;
    std::snprintf(scoring->ScoringInfo.TrackName, sizeof scoring->ScoringInfo.TrackName, "Test Ring");
    player().IsPlayer = 1;
    player().Id = 7;
    std::snprintf(player().VehicleName, sizeof player().VehicleName, "Model #12");
    telemetry->NumVehicles = 1;
    car().Id = 7;
  }

  rf2sdk::VehicleScoring& player() { return scoring->VehicleScoring[0]; }
  rf2sdk::VehicleTelemetry& car() { return telemetry->VehicleTelemetry[0]; }

  // A new telemetry frame at session time t on `lap`, at `speed` m/s.
  Snapshot Frame(double t, int lap, double speed = 50) {
    ++telemetry_version;
    car().ElapsedTime = t;
    car().LapNumber = lap;
    car().LocalVelocity = {0, 0, speed};
    return Current();
  }
  // A new scoring update: the player at `distance` m with `total_laps` done.
  void Scoring(double t, int total_laps, double distance) {
    ++scoring_version;
    scoring->ScoringInfo.CurrentEt = t;
    player().TotalLaps = static_cast<std::int16_t>(total_laps);
    player().LapDistance = distance;
  }
  Snapshot Current() const {
    return Snapshot{{telemetry_version, telemetry_version, 0},
                    telemetry.get(),
                    {scoring_version, scoring_version, 0},
                    scoring.get()};
  }

  std::unique_ptr<rf2sdk::Telemetry> telemetry = std::make_unique<rf2sdk::Telemetry>();
  std::unique_ptr<rf2sdk::Scoring> scoring = std::make_unique<rf2sdk::Scoring>();
  std::uint32_t telemetry_version = 1;
  std::uint32_t scoring_version = 1;
};

}  // namespace kivo::rf2::testing
