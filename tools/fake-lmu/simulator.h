// The scripted race the stand-in game drives a plug-in with: 1 to 128
// vehicles lapping a round track of known length at speeds that follow the
// distance round the lap, one physics step of 0.02 s at a time. Scoring
// comes every tenth step, telemetry for every vehicle every step, in the
// order the game uses. Deterministic for a seed. Not thread-safe.
//
// Given a track (a track-layout answer of the stand-in services), the race
// is on that track's centre line and the player's car is driven round it by
// the driving model: it leaves its pit box on an out-lap, then laps at
// racing speed, every channel (speed, pedals, gear and revs, g, fuel, lap
// distance, lap and sector times, place) from the model.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fake-iracing/driver.h"
#include "internals.h"

namespace kivo::fakelmu {

struct Script {
  int vehicles = 20;
  std::uint32_t seed = 1;
  double track_length = 500;  // m
  std::string track_name = "Kivo Test Ring";
  int session = 1;                          // practice
  int pit_lap = -1;                         // the player's lap that ends on pit road, none when negative
  int scoring_every = 10;                   // steps
  std::optional<fakeiracing::Track> track;  // its length is the lap's
  fakeiracing::DriveOptions drive;
};

inline constexpr double kStep = 0.02;          // s
inline constexpr double kSpeedSwing = 8;       // m/s above and below a car's mean speed
inline constexpr double kSteeringRange = 540;  // degrees lock to lock
// Where sectors 1 and 2 end, as fractions of the lap.
inline constexpr double kSectorEnds[2] = {1.0 / 3, 2.0 / 3};

// The scripted speed of a car of mean speed `mean` at `distance` m round a lap of `length` m.
double ScriptedSpeed(double mean, double distance, double length);

struct LapDone {
  int vehicle = 0;
  int lap = 0;       // the lap just finished
  double start = 0;  // session time of its start, s
  double time = 0;   // s
};

class Simulator {
 public:
  Simulator(Script script, ::rf2::InternalsPluginV07& plugin);

  // The game's start: custom variables, start-up, a session, real time.
  void Start();
  // One physics step: scoring when due, then every vehicle's telemetry.
  void Step();
  // The session ends and the next one starts (lap numbers and times from 0).
  void NextSession(int session);
  // Leaving real time, the session's end and shutdown.
  void Stop();

  int player() const { return player_; }
  double time() const { return time_; }
  int session() const { return script_.session; }
  // Driven, the ideal lap's mean speed at the driver's pace.
  double player_mean_speed() const;
  // Called for each lap the player finishes.
  std::function<void(const LapDone&)> on_player_lap;

 private:
  struct Car {
    double mean = 0;      // m/s
    double distance = 0;  // m since the session started
    int lap = 0;
    double lap_start = 0;
    double fuel = 60;
    int sector = 1;               // as the game numbers them: 1, 2, then 0
    double cur1 = -1, cur2 = -1;  // this lap's sector times, s (the second includes the first); -1 before
    double last = -1, last1 = -1, last2 = -1;
    double best = -1, best1 = -1, best2 = -1;
  };

  void Reset();
  bool Driven(std::size_t index) const { return driver_ && static_cast<int>(index) == player_; }
  // Moves a car on by one step; the session time of its lap line crossing
  // when the step crosses it.
  std::optional<double> Move(std::size_t index, double before);
  void TimeSectors(Car& car, double before, double from) const;
  void CloseLap(std::size_t index, int lap, double crossed, double before);
  void SendScoring();
  void SendTelemetry(int index);
  bool InPits(std::size_t index) const;
  std::vector<int> Places() const;

  Script script_;
  ::rf2::InternalsPluginV07& plugin_;
  std::mt19937 rng_;
  std::vector<Car> cars_;
  std::vector<::rf2::VehicleScoringInfoV01> scoring_;
  std::optional<fakeiracing::Driver> driver_;
  int player_ = 0;
  double time_ = 0;
  std::int64_t steps_ = 0;
};

}  // namespace kivo::fakelmu
