// The scripted race the stand-in game drives a plug-in with: 1 to 128
// vehicles lapping a round track of known length at speeds that follow the
// distance round the lap, one physics step of 0.02 s at a time. Scoring
// comes every tenth step, telemetry for every vehicle every step, in the
// order the game uses. Deterministic for a seed. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internals.h"

namespace kivo::fakelmu {

struct Script {
  int vehicles = 20;
  std::uint32_t seed = 1;
  double track_length = 500;  // m
  std::string track_name = "Kivo Test Ring";
  int session = 1;         // practice
  int pit_lap = -1;        // the player's lap that ends on pit road, none when negative
  int scoring_every = 10;  // steps
};

inline constexpr double kStep = 0.02;     // s
inline constexpr double kSpeedSwing = 8;  // m/s above and below a car's mean speed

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
  double player_mean_speed() const { return cars_[static_cast<std::size_t>(player_)].mean; }
  // Called for each lap the player finishes.
  std::function<void(const LapDone&)> on_player_lap;

 private:
  struct Car {
    double mean = 0;      // m/s
    double distance = 0;  // m since the session started
    int lap = 0;
    double lap_start = 0;
    double fuel = 60;
  };

  void Reset();
  void SendScoring();
  void SendTelemetry(int index);
  bool InPits(const Car& car) const;

  Script script_;
  ::rf2::InternalsPluginV07& plugin_;
  std::mt19937 rng_;
  std::vector<Car> cars_;
  std::vector<::rf2::VehicleScoringInfoV01> scoring_;
  int player_ = 0;
  double time_ = 0;
  std::int64_t steps_ = 0;
};

}  // namespace kivo::fakelmu
