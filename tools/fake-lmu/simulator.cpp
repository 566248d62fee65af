#include "simulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace kivo::fakelmu {

double ScriptedSpeed(double mean, double distance, double length) {
  return mean + kSpeedSwing * std::sin(2 * std::numbers::pi * distance / length);
}

Simulator::Simulator(Script script, ::rf2::InternalsPluginV07& plugin)
    : script_(std::move(script)), plugin_(plugin), rng_(script_.seed) {
  script_.vehicles = std::clamp(script_.vehicles, 1, 128);
  std::uniform_real_distribution<double> mean(35, 55);
  cars_.resize(static_cast<std::size_t>(script_.vehicles));
  for (Car& car : cars_) car.mean = mean(rng_);
  player_ = static_cast<int>(rng_() % static_cast<std::uint32_t>(script_.vehicles));
  scoring_.resize(cars_.size());
}

void Simulator::Start() {
  for (::rf2::Long i = 0;; ++i) {
    ::rf2::CustomVariableV01 var{};
    if (!plugin_.GetCustomVariable(i, var)) break;
    for (::rf2::Long s = 0; s < var.NumSettings; ++s) {
      ::rf2::CustomSettingV01 setting{};
      plugin_.GetCustomVariableSetting(var, s, setting);
    }
    plugin_.AccessCustomVariable(var);
  }
  plugin_.Startup(0);
  plugin_.StartSession();
  plugin_.EnterRealtime();
  Reset();
}

void Simulator::Reset() {
  time_ = 0;
  steps_ = 0;
  for (Car& car : cars_) {
    car.distance = 0;
    car.lap = 0;
    car.lap_start = 0;
  }
}

void Simulator::NextSession(int session) {
  plugin_.ExitRealtime();
  plugin_.EndSession();
  script_.session = session;
  plugin_.StartSession();
  plugin_.EnterRealtime();
  Reset();
}

void Simulator::Stop() {
  plugin_.ExitRealtime();
  plugin_.EndSession();
  plugin_.Shutdown();
}

bool Simulator::InPits(const Car& car) const {
  if (script_.pit_lap < 0) return false;
  const double into = car.distance - script_.pit_lap * script_.track_length;
  return into > 0.85 * script_.track_length && into < 1.15 * script_.track_length;
}

void Simulator::Step() {
  if (steps_ % script_.scoring_every == 0) SendScoring();
  const double before = time_;
  time_ += kStep;
  const double length = script_.track_length;
  for (std::size_t i = 0; i < cars_.size(); ++i) {
    Car& car = cars_[i];
    const double v = ScriptedSpeed(car.mean, std::fmod(car.distance, length), length);
    const double from = car.distance;
    car.distance += v * kStep;
    const int lap = static_cast<int>(car.distance / length);
    if (lap != car.lap) {
      // The line was crossed inside this step: its time by the car's speed.
      const double crossed = before + (lap * length - from) / v;
      if (static_cast<int>(i) == player_ && on_player_lap) {
        on_player_lap(LapDone{static_cast<int>(i), car.lap, car.lap_start, crossed - car.lap_start});
      }
      car.lap = lap;
      car.lap_start = crossed;
    }
    car.fuel = std::max(0.0, car.fuel - 0.0005);
  }
  for (std::size_t i = 0; i < cars_.size(); ++i) SendTelemetry(static_cast<int>(i));
  ++steps_;
}

void Simulator::SendScoring() {
  ::rf2::ScoringInfoV01 info{};
  std::snprintf(info.TrackName, sizeof info.TrackName, "%s", script_.track_name.c_str());
  info.Session = script_.session;
  info.CurrentEt = time_;
  info.LapDist = script_.track_length;
  info.NumVehicles = script_.vehicles;
  for (std::size_t i = 0; i < cars_.size(); ++i) {
    const Car& car = cars_[i];
    ::rf2::VehicleScoringInfoV01& v = scoring_[i];
    v = {};
    v.Id = static_cast<std::int32_t>(i);
    std::snprintf(v.VehicleName, sizeof v.VehicleName, "Kivo GT3 #%zu", i + 10);
    v.TotalLaps = static_cast<std::int16_t>(car.lap);
    v.LapDistance = std::fmod(car.distance, script_.track_length);
    v.IsPlayer = static_cast<int>(i) == player_ ? 1 : 0;
    v.InPits = InPits(car) ? 1 : 0;
  }
  info.Vehicle = scoring_.data();
  plugin_.UpdateScoring(info);
}

void Simulator::SendTelemetry(int index) {
  const Car& car = cars_[static_cast<std::size_t>(index)];
  const double length = script_.track_length;
  const double at = std::fmod(car.distance, length);
  const double v = ScriptedSpeed(car.mean, at, length);
  const double angle = 2 * std::numbers::pi * at / length;
  const double radius = length / (2 * std::numbers::pi);
  ::rf2::TelemInfoV01 t{};
  t.Id = index;
  t.ElapsedTime = time_;
  t.LapNumber = car.lap;
  t.LapStartEt = car.lap_start;
  t.Position = {radius * std::cos(angle), 0, radius * std::sin(angle)};
  t.LocalVelocity = {0, 0, -v};
  t.Gear = std::clamp(static_cast<int>(v / 12) + 1, 1, 6);
  t.EngineRpm = 3000 + 80 * v;
  t.RawThrottle = 0.5 + 0.5 * std::cos(angle);
  t.RawBrake = 0.5 - 0.5 * std::cos(angle);
  t.RawSteering = 0.25 * std::sin(angle);
  t.RawClutch = 0;
  t.Fuel = car.fuel;
  t.PhysicalSteeringWheelRange = 540;
  plugin_.UpdateTelemetry(t);
}

}  // namespace kivo::fakelmu
