/*
 * Plays the game's side of the plug-in interface: announces sessions, moves a field of cars in
 * fixed steps and hands the plug-in scoring and telemetry records built from them. Start() comes
 * first, then Step() repeatedly, with NextSession() between sessions, and Stop() last. Within a
 * step, scoring goes out before the cars move and telemetry after; Move(), TimeSectors() and
 * CloseLap() share each car's distance, lap and lap start. Cars follow a sine speed curve, but
 * with a track the player's follows the driving model.
 */
#include "simulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <numeric>

#include "game_fields.h"

namespace kivo::fakelmu {
namespace {

// A field that would run past the record's end is skipped without an error. Text is cut to leave a
// closing zero byte: 40 characters in a 32-byte field keep 31.
template <class Record>
void PutText(Record& record, std::size_t at, std::size_t size, const std::string& text) {
  if (at + size > sizeof record) return;
  char* field = reinterpret_cast<char*>(&record) + at;
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

void PutVector(::rf2::TelemInfoV01& t, std::size_t at, double x, double y, double z) {
  Put(t, at, x);
  Put(t, at + 8, y);
  Put(t, at + 16, z);
}

// A time that is kept only when there is none yet or it is lower.
void KeepBest(double& best, double time) {
  if (time >= 0 && (best < 0 || time < best)) best = time;
}

}  // namespace

// One sine wave a lap, so the speed joins up at the line. With a mean of 40 on a 500 m lap it is
// 48 at 125 m and 32 at 375 m.
double ScriptedSpeed(double mean, double distance, double length) {
  return mean + kSpeedSwing * std::sin(2 * std::numbers::pi * distance / length);
}

// The seed is read from script_, not from script, which has been moved from by then; script_ is
// declared before rng_.
Simulator::Simulator(Script script, ::rf2::InternalsPluginV07& plugin)
    : script_(std::move(script)), plugin_(plugin), rng_(script_.seed) {
  script_.vehicles = std::clamp(script_.vehicles, 1, 128);
  if (script_.track) script_.track_length = script_.track->length();
  std::uniform_real_distribution<double> mean(35, 55);
  cars_.resize(static_cast<std::size_t>(script_.vehicles));
  for (Car& car : cars_) car.mean = mean(rng_);
  // Drawn after the mean speeds, so the player's index depends on the number of cars as well as on
  // the seed.
  player_ = static_cast<int>(rng_() % static_cast<std::uint32_t>(script_.vehicles));
  scoring_.resize(cars_.size());
}

double Simulator::player_mean_speed() const {
  // The driver exists only after a Reset() with a track. A pace above 1 lengthens the lap: 5000 m
  // with a best of 100 s at pace 1.25 gives 40 m/s.
  if (driver_) return script_.track_length / (driver_->BestPossibleLap() * script_.drive.pace);
  return cars_[static_cast<std::size_t>(player_)].mean;
}

void Simulator::Start() {
  // The plug-in ends the list by refusing an index. Each variable's settings are read and dropped
  // before the variable is handed back.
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
  // Mean speed and fuel carry over into the new session; distance, lap and times return to their
  // defaults.
  for (Car& car : cars_) car = Car{.mean = car.mean, .fuel = car.fuel};
  if (script_.track) {
    driver_.emplace(*script_.track, script_.drive, 0.0);
    const fakeiracing::CarState& s = driver_->state();
    Car& me = cars_[static_cast<std::size_t>(player_)];
    me.distance = s.lap_dist;
    me.fuel = s.fuel;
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

bool Simulator::InPits(std::size_t index) const {
  if (Driven(index)) return driver_->state().on_pit_road;
  if (script_.pit_lap < 0) return false;
  // The window for scripted cars spans the line that ends pit_lap: with pit_lap 2 and a 500 m lap
  // it runs from 1425 to 1575 m, both ends excluded.
  const double into = cars_[index].distance - script_.pit_lap * script_.track_length;
  return into > 0.85 * script_.track_length && into < 1.15 * script_.track_length;
}

void Simulator::Step() {
  // A divisor, so scoring_every must not be zero. At 10, scoring goes out on steps 0, 10, 20,
  // showing the cars before this step's move.
  if (steps_ % script_.scoring_every == 0) SendScoring();
  const double before = time_;
  time_ += kStep;
  for (std::size_t i = 0; i < cars_.size(); ++i) {
    Car& car = cars_[i];
    const double from = car.distance;
    const std::optional<double> crossed = Move(i, before);
    // Must run before CloseLap(): it works out the sector ends from car.lap, which still has to be
    // the lap the step began in.
    TimeSectors(car, before, from);
    if (crossed) {
      CloseLap(i, car.lap + 1, *crossed, before);
    }
  }
  for (std::size_t i = 0; i < cars_.size(); ++i) SendTelemetry(static_cast<int>(i));
  ++steps_;
}

std::optional<double> Simulator::Move(std::size_t index, double before) {
  Car& car = cars_[index];
  const double length = script_.track_length;
  if (Driven(index)) {
    const fakeiracing::CarState& s = driver_->Step(kStep);
    car.distance = s.lap * length + s.lap_dist;
    car.fuel = s.fuel;
    if (s.lap == car.lap) return std::nullopt;
    return s.session_time - s.lap_current_time;
  }
  const double v = ScriptedSpeed(car.mean, std::fmod(car.distance, length), length);
  const double from = car.distance;
  car.distance += v * kStep;
  car.fuel = std::max(0.0, car.fuel - 0.0005);
  if (static_cast<int>(car.distance / length) == car.lap) return std::nullopt;
  // The line was crossed inside this step: its time by the car's speed.
  return before + ((car.lap + 1) * length - from) / v;
}

void Simulator::TimeSectors(Car& car, double before, double from) const {
  for (std::size_t k = 0; k < std::size(kSectorEnds); ++k) {
    const double end = (car.lap + kSectorEnds[k]) * script_.track_length;
    // An end belongs to the step that reaches it, not to one that starts on it, so it is timed
    // once. Going from 199.6 m to 200.4 m past an end at 200 m gives before + 0.01 s.
    if (!(from < end && car.distance >= end)) continue;
    const double at = before + kStep * (end - from) / (car.distance - from);
    (k == 0 ? car.cur1 : car.cur2) = at - car.lap_start;
    car.sector = k == 0 ? 2 : 0;
  }
}

void Simulator::CloseLap(std::size_t index, int lap, double crossed, double before) {
  Car& car = cars_[index];
  const double time = crossed - car.lap_start;
  // The callback runs while the car still holds the finished lap's values, and for the untimed
  // out-lap too.
  if (static_cast<int>(index) == player_ && on_player_lap) {
    on_player_lap(LapDone{static_cast<int>(index), car.lap, car.lap_start, time});
  }
  // The driven car's out-lap, from its pit box, has no time.
  const bool timed = !(Driven(index) && car.lap == 0);
  if (timed) {
    car.last = time;
    car.last1 = car.cur1;
    car.last2 = car.cur2;
    KeepBest(car.best, time);
    KeepBest(car.best1, car.cur1);
    KeepBest(car.best2, car.cur2);
  }
  car.lap = lap;
  car.lap_start = crossed;
  car.cur1 = car.cur2 = -1;
  car.sector = 1;
  // A step long enough to cross the line and a sector's end is timed from the line.
  TimeSectors(car, before, car.lap * script_.track_length);
}

// Sorts car indexes by distance, then inverts the order: distances 100, 300, 200 give places 3, 1,
// 2. The sort is stable, so cars level on distance rank by index.
std::vector<int> Simulator::Places() const {
  std::vector<std::size_t> order(cars_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return cars_[a].distance > cars_[b].distance; });
  std::vector<int> place(cars_.size());
  for (std::size_t p = 0; p < order.size(); ++p) place[order[p]] = static_cast<int>(p) + 1;
  return place;
}

void Simulator::SendScoring() {
  ::rf2::ScoringInfoV01 info{};
  std::snprintf(info.TrackName, sizeof info.TrackName, "%s", script_.track_name.c_str());
  info.Session = script_.session;
  info.CurrentEt = time_;
  info.LapDist = script_.track_length;
  info.NumVehicles = script_.vehicles;
  const std::vector<int> places = Places();
  for (std::size_t i = 0; i < cars_.size(); ++i) {
    const Car& car = cars_[i];
    ::rf2::VehicleScoringInfoV01& v = scoring_[i];
    v = {};
    v.Id = static_cast<std::int32_t>(i);
    std::snprintf(v.VehicleName, sizeof v.VehicleName, "Kivo GT3 #%zu", i + 10);
    v.TotalLaps = static_cast<std::int16_t>(car.lap);
    v.LapDistance = std::clamp(car.distance - car.lap * script_.track_length, 0.0, script_.track_length);
    v.IsPlayer = static_cast<int>(i) == player_ ? 1 : 0;
    v.InPits = InPits(i) ? 1 : 0;
    PutText(v, scoring::kDriverName, 32, "Driver " + std::to_string(i + 10));
    Put(v, scoring::kSector, static_cast<std::int8_t>(car.sector));
    Put(v, scoring::kBestSector1, car.best1);
    Put(v, scoring::kBestSector2, car.best2);
    Put(v, scoring::kBestLapTime, car.best);
    Put(v, scoring::kLastSector1, car.last1);
    Put(v, scoring::kLastSector2, car.last2);
    Put(v, scoring::kLastLapTime, car.last);
    Put(v, scoring::kCurSector1, car.cur1);
    Put(v, scoring::kCurSector2, car.cur2);
    Put(v, scoring::kPlace, static_cast<std::uint8_t>(places[i]));
    Put(v, scoring::kLapStartEt, car.lap_start);
  }
  // Points into scoring_, which keeps the size set in the constructor and is refilled on the next
  // call.
  info.Vehicle = scoring_.data();
  plugin_.UpdateScoring(info);
}

void Simulator::SendTelemetry(int index) {
  const auto i = static_cast<std::size_t>(index);
  const Car& car = cars_[i];
  const double length = script_.track_length;
  const double at = car.distance - car.lap * length;
  ::rf2::TelemInfoV01 t{};
  t.Id = index;
  t.ElapsedTime = time_;
  t.LapNumber = car.lap;
  t.LapStartEt = car.lap_start;
  t.Fuel = car.fuel;
  t.PhysicalSteeringWheelRange = static_cast<float>(kSteeringRange);
  Put(t, telem::kDeltaTime, kStep);
  PutText(t, telem::kVehicleName, 64, "Kivo GT3 #" + std::to_string(i + 10));
  PutText(t, telem::kTrackName, 64, script_.track_name);
  if (Driven(i)) {
    const fakeiracing::CarState& s = driver_->state();
    t.Position = {s.pose.x, 0, s.pose.y};
    t.LocalVelocity = {0, 0, -s.speed};
    PutVector(t, telem::kLocalAccel, s.lat_accel, 0, -s.long_accel);
    t.Gear = s.gear;
    t.EngineRpm = s.rpm;
    Put(t, telem::kEngineMaxRpm, script_.drive.car.redline_rpm);
    t.RawThrottle = s.throttle;
    t.RawBrake = s.brake;
    // Full lock either way is 1; the game counts right turns positive.
    t.RawSteering = std::clamp(-s.steering / (kSteeringRange / 2 * std::numbers::pi / 180), -1.0, 1.0);
    t.RawClutch = s.clutch;
  } else {
    const double v = ScriptedSpeed(car.mean, at, length);
    const double angle = 2 * std::numbers::pi * at / length;
    if (script_.track) {
      const fakeiracing::Pose pose = script_.track->At(at / length);
      t.Position = {pose.x, 0, pose.y};
    } else {
      // A circle with the lap as its circumference: 500 m gives a radius of about 79.6 m.
      const double radius = length / (2 * std::numbers::pi);
      t.Position = {radius * std::cos(angle), 0, radius * std::sin(angle)};
    }
    t.LocalVelocity = {0, 0, -v};
    t.Gear = std::clamp(static_cast<int>(v / 12) + 1, 1, 6);
    t.EngineRpm = 3000 + 80 * v;
    // The pedals follow the slope of the speed curve: full throttle at the line, full brake half a
    // lap on, adding up to 1 throughout.
    t.RawThrottle = 0.5 + 0.5 * std::cos(angle);
    t.RawBrake = 0.5 - 0.5 * std::cos(angle);
    t.RawSteering = 0.25 * std::sin(angle);
    t.RawClutch = 0;
  }
  PutVector(t, telem::kFilteredInputs, t.RawThrottle, t.RawBrake, t.RawSteering);
  // The clutch is the fourth double, after the three PutVector() wrote at offsets 0, 8 and 16.
  Put(t, telem::kFilteredInputs + 24, t.RawClutch);
  plugin_.UpdateTelemetry(t);
}

}  // namespace kivo::fakelmu
