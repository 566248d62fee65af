/*
 * Turns the game's telemetry snapshots into a session and live frames on the hub. Start opens an
 * activation, and Tick does nothing before it or after Stop. A tick finds the player's car, notes
 * whether the session time moved, sends the session, then works out lap timing and distance, and
 * publishes the frame last. CheckStale reads the time of movement that Tick records, so the two
 * share the pause state under one lock.
 */
#include "pkg/games/rf2/live_service.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>
#include <utility>

#include "pkg/channels/weather.h"

namespace kivo::rf2 {

std::string SessionType(std::int32_t session) {
  if (session == 0) return "Test Day";
  if (session >= 1 && session <= 4) return "Practice";
  if (session >= 5 && session <= 8) return "Qualify";
  if (session == 9) return "Warmup";
  if (session >= 10 && session <= 13) return "Race";
  return "";
}

namespace {

constexpr std::string_view kSim = "rf2";

}  // namespace

// The clock is kept by reference, so one passed in must outlive the service.
LiveService::LiveService(std::shared_ptr<live::Hub> hub, std::shared_ptr<base::Logger> logger, base::Clock* clock,
                         base::Duration stale_timeout)
    : hub_(std::move(hub)),
      logger_(logger ? std::move(logger) : base::NullLogger()),
      clock_(clock != nullptr ? *clock : base::RealClock()),
      stale_timeout_(stale_timeout) {}

// Distance, last time, last lap and scoring version keep their old values: with have_scoring_ and
// have_lap_ false, these have no effect on the next tick.
Result<void> LiveService::Start() {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock_.WallNow());
  std::tm local{};
  localtime_r(&now, &local);
  char key[32];
  std::strftime(key, sizeof key, "rf2-%Y%m%d-%H%M%S", &local);
  std::lock_guard lock(mu_);
  active_ = true;
  have_scoring_ = false;
  have_lap_ = false;
  lap_timed_ = false;
  session_key_ = key;
  // Counting from now lets a service that never gets a tick go stale too.
  moved_at_ = clock_.Now();
  moved_time_ = -1;
  paused_ = false;
  return {};
}

Result<void> LiveService::Stop() {
  bool clear = false;
  {
    std::lock_guard lock(mu_);
    // Only the first Stop after a Start ends the session. A tick in progress finishes before the
    // lock is taken and later ones return early, so none can set the session again after
    // EndSession.
    clear = active_;
    active_ = false;
  }
  if (clear && hub_) hub_->EndSession(kSim);
  return {};
}

void LiveService::CheckStale() {
  {
    // Told under the lock, as Tick tells the end of the pause, so the two come in their order.
    std::lock_guard lock(mu_);
    // Exactly the timeout is not yet stale: with 30 s, a gap of 30 s returns and 31 s pauses.
    if (!active_ || !hub_ || paused_ || clock_.Now() - moved_at_ <= stale_timeout_) return;
    paused_ = true;
    hub_->SetPaused(kSim, true);
  }
  logger_->Debug("Le Mans Ultimate stopped ticking: paused");
}

void LiveService::Tick(const Snapshot& snapshot) {
  std::lock_guard lock(mu_);
  if (!active_ || !hub_) return;
  // Ticks without a player or car return before the time is noted, so they do not hold off the
  // stale timeout.
  auto player = rf2sdk::Player(*snapshot.scoring);
  if (!player) return;
  auto car = rf2sdk::Vehicle(*snapshot.telemetry, player->Id);
  if (!car) return;
  if (car->ElapsedTime == moved_time_) {
    // A paused game's repeated ticks take the hub's session back from no
    // other sim and show nothing as live.
    if (paused_) return;
  } else {
    moved_time_ = car->ElapsedTime;
    moved_at_ = clock_.Now();
    // Told before the session, so that a session coming back is not paused for a moment.
    if (std::exchange(paused_, false)) hub_->SetPaused(kSim, false);
  }
  const rf2sdk::ScoringInfo& info = snapshot.scoring->ScoringInfo;
  const double length = info.LapDist;

  live::Session session;
  session.Sim = kSim;
  session.CarName = rf2sdk::CString(player->VehicleName);
  session.TrackName = rf2sdk::CString(info.TrackName);
  session.TrackLength = static_cast<float>(std::max(length, 0.0));
  session.SessionType = SessionType(info.Session);
  session.SessionKey = session_key_;
  session.SessionNum = info.Session;
  session.Weather = channels::UnknownSessionWeather();
  hub_->SetSession(session);

  const rf2sdk::Vec3 v = car->LocalVelocity;
  const double speed = std::sqrt(v.X * v.X + v.Y * v.Y + v.Z * v.Z);
  // Must come before UpdateDistance, which overwrites the last_lap_ that both compare with.
  UpdateLapTiming(car->LapNumber);
  UpdateDistance(snapshot, *player, *car, speed, length);

  live::Frame frame;
  frame.SessionTime = car->ElapsedTime;
  frame.Set(channels::kThrottle, static_cast<float>(car->RawThrottle));
  frame.Set(channels::kBrake, static_cast<float>(car->RawBrake));
  frame.Set(channels::kClutch, static_cast<float>(1 - car->RawClutch));
  const float range = car->PhysicalSteeringWheelRange;
  if (range > 0) {
    // Half the range in radians, with the sign turned: 0.5 of a 360 degree range gives -0.5 * 180
    // degrees, about -1.57.
    frame.Set(channels::kSteeringAngle, static_cast<float>(-car->RawSteering * (0.5 * range * std::numbers::pi / 180)));
  }
  frame.Set(channels::kSpeed, static_cast<float>(speed));
  frame.Set(channels::kRpm, static_cast<float>(car->EngineRpm));
  frame.Set(channels::kGear, static_cast<float>(car->Gear));
  frame.Set(channels::kFuelLevel, static_cast<float>(car->Fuel));
  if (length > 0) frame.Set(channels::kLapDistance, static_cast<float>(distance_ / length));
  frame.Set(channels::kLapDistanceAbs, static_cast<float>(distance_));
  frame.Set(channels::kLap, static_cast<float>(car->LapNumber));
  frame.Set(channels::kOnPitRoad, player->InPits != 0 ? 1.0f : 0.0f);
  // The car's frame has +x to the left and +z to the back.
  frame.Set(channels::kLatAccel, static_cast<float>(car->LocalAccel.X));
  frame.Set(channels::kLongAccel, static_cast<float>(-car->LocalAccel.Z));
  if (lap_timed_) frame.Set(channels::kLapTime, static_cast<float>(std::max(0.0, car->ElapsedTime - car->LapStartEt)));
  hub_->Publish(frame);
}

// A repeated lap number leaves the flag as it is: 3 to 4 starts timing, 5 to 0 stops it, and 0 to
// 1 starts it again.
void LiveService::UpdateLapTiming(std::int32_t lap) {
  // The lap seen first (an out-lap from the pit box, or one joined midway)
  // did not start at the line; a lap number going down is a new session.
  if (have_lap_ && lap != last_lap_) lap_timed_ = lap > last_lap_;
  have_lap_ = true;
}

void LiveService::UpdateDistance(const Snapshot& snapshot, const rf2sdk::VehicleScoring& player,
                                 const rf2sdk::VehicleTelemetry& car, double speed, double length) {
  const double t = car.ElapsedTime;
  const double lap_start = car.LapStartEt;
  const std::int32_t lap = car.LapNumber;
  const std::uint32_t version = snapshot.scoringHeader.VersionUpdateBegin;
  if (lap != last_lap_ && have_scoring_) {
    // The distance restarts from the lap's start: 0.5 s into the lap at 20 m/s gives 10 m. The
    // scoring version is not noted here, so an update arriving with this tick is handled on the
    // next one.
    distance_ = std::max(0.0, t - lap_start) * speed;
  } else if (have_scoring_ && version == scoring_version_) {
    const double dt = t - last_time_;
    // A step back or a gap of 1 s or more adds nothing, but last_time_ still moves on, so the next
    // step is measured from here.
    if (dt > 0 && dt < 1) distance_ += speed * dt;
  } else {
    scoring_version_ = version;
    const double scoring_time = snapshot.scoring->ScoringInfo.CurrentEt;
    // This scoring was taken before the lap began, so its distance belongs to the lap before. With
    // a start at 12 s and scoring at 11 s, its 990 m is ignored and 10 m grows by 0.1 s at 20 m/s
    // to 12 m.
    if (have_scoring_ && lap_start > scoring_time) {
      distance_ += speed * std::max(0.0, t - last_time_);
    } else {
      // Carries the scored distance forward to the telemetry's time: 15 m scored at 12.7 s becomes
      // 17 m at 12.8 s and 20 m/s.
      distance_ = std::max(double{player.LapDistance}, 0.0) + speed * std::max(0.0, t - scoring_time);
      have_scoring_ = true;
    }
  }
  if (length > 0) distance_ = std::clamp(distance_, 0.0, length);
  last_time_ = t;
  last_lap_ = lap;
}

}  // namespace kivo::rf2
