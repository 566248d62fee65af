#include "pkg/games/rf2/live_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "pkg/games/rf2/testing/world.h"

namespace kivo::rf2 {
namespace {

using testing::World;

struct Live {
  Live() { EXPECT_TRUE(service.Start()); }
  // The frames published for the ticks.
  std::optional<live::Frame> Tick(const Snapshot& s) {
    service.Tick(s);
    auto frame = sub->Frames().TryPop();
    if (!frame) return std::nullopt;
    return **frame;
  }
  std::shared_ptr<live::Hub> hub = live::NewHub();
  std::unique_ptr<live::Subscription> sub = hub->Subscribe(64);
  LiveService service{hub, nullptr};
};

float Value(const std::optional<live::Frame>& frame, channels::ID id) {
  auto v = frame ? frame->Get(id) : std::nullopt;
  return v ? *v : std::numeric_limits<float>::quiet_NaN();
}

TEST(LiveService, SessionAndFrameFromThePlayersRecords) {
  Live l;
  World w;
  w.car().RawThrottle = 0.75;
  w.car().RawClutch = 0.25;
  w.car().RawSteering = 0.5;
  w.car().PhysicalSteeringWheelRange = 360;
  w.car().EngineRpm = 7000;
  w.car().Gear = -1;
  w.car().Fuel = 42.5;
  w.player().InPits = 1;
  w.scoring->ScoringInfo.Session = 6;
  w.Scoring(10, 2, 300);
  auto snapshot = w.Frame(10, 2, 0);
  w.car().LocalVelocity = {3, 0, 4};
  auto frame = l.Tick(snapshot);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->SessionTime, 10);
  EXPECT_FLOAT_EQ(Value(frame, channels::kThrottle), 0.75f);
  EXPECT_FLOAT_EQ(Value(frame, channels::kClutch), 0.75f);
  EXPECT_FLOAT_EQ(Value(frame, channels::kSteeringAngle), static_cast<float>(-0.5 * std::numbers::pi));
  EXPECT_FLOAT_EQ(Value(frame, channels::kSpeed), 5);
  EXPECT_FLOAT_EQ(Value(frame, channels::kRpm), 7000);
  EXPECT_FLOAT_EQ(Value(frame, channels::kGear), -1);
  EXPECT_FLOAT_EQ(Value(frame, channels::kFuelLevel), 42.5f);
  EXPECT_FLOAT_EQ(Value(frame, channels::kLapDistanceAbs), 300);
  EXPECT_FLOAT_EQ(Value(frame, channels::kLapDistance), 0.3f);
  EXPECT_FLOAT_EQ(Value(frame, channels::kLap), 2);
  EXPECT_FLOAT_EQ(Value(frame, channels::kOnPitRoad), 1);
  auto session = l.hub->Session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Sim, "rf2");
  EXPECT_EQ(session->CarName, "Model #12");
  EXPECT_EQ(session->TrackName, "Test Ring");
  EXPECT_EQ(session->TrackLength, 1000);
  EXPECT_EQ(session->SessionType, "Qualify");
  EXPECT_EQ(session->SessionNum, 6);
  EXPECT_TRUE(session->SessionKey.starts_with("rf2-"));
  EXPECT_EQ(session->SessionKey.size(), 19u);
  EXPECT_TRUE(std::isnan(session->Weather.AirTemp));
  ASSERT_TRUE(l.service.Stop());
  EXPECT_FALSE(l.hub->Session());
}

// A started service with a stale timeout of 30 s on a fake clock, and another
// sim's session to set on its hub.
class StaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Start());
    w.Scoring(10, 2, 300);
  }
  static live::Session IracingSession() {
    live::Session other;
    other.Sim = "iracing";
    other.SessionKey = "4242";
    return other;
  }
  base::FakeClock clock;
  std::shared_ptr<live::Hub> hub = live::NewHub();
  LiveService service{hub, nullptr, &clock, std::chrono::seconds(30)};
  World w;
};

// The game paused: no tick, or ticks whose session time stands still, for
// the stale timeout pause the hub, with the session kept; the first tick
// that moves on ends the pause, and the service's end ends the session and
// any pause with it, but never another sim's session.
TEST_F(StaleTest, ASessionTimeThatStandsStillPausesTheHubUntilItMoves) {
  service.Tick(w.Frame(10, 2));
  clock.Advance(std::chrono::seconds(20));
  service.Tick(w.Frame(10, 2));
  clock.Advance(std::chrono::seconds(11));
  service.CheckStale();
  EXPECT_TRUE(hub->Paused()) << "31 s with the session time at 10 s";
  ASSERT_TRUE(hub->Session());
  service.Tick(w.Frame(10, 2));
  EXPECT_TRUE(hub->Paused()) << "a tick at the same time is no resume";
  service.Tick(w.Frame(10.02, 2));
  EXPECT_FALSE(hub->Paused());
  clock.Advance(std::chrono::seconds(29));
  service.CheckStale();
  EXPECT_FALSE(hub->Paused()) << "within the timeout";
  clock.Advance(std::chrono::seconds(2));
  service.CheckStale();
  EXPECT_TRUE(hub->Paused()) << "no tick at all";
  ASSERT_TRUE(service.Stop());
  EXPECT_FALSE(hub->Session());
  EXPECT_FALSE(hub->Paused());

  ASSERT_TRUE(service.Start());
  service.Tick(w.Frame(11, 2));
  hub->SetSession(IracingSession());
  ASSERT_TRUE(service.Stop());
  ASSERT_TRUE(hub->Session()) << "the game's end leaves another sim's session";
  EXPECT_EQ(hub->Session()->SessionKey, "4242");
}

// Paused while another sim drives: the paused game's repeated ticks neither
// take the hub's session back nor publish a frame; its first moving tick
// comes back unpaused, with no pause shown on the way.
TEST_F(StaleTest, APausedGamesRepeatedTicksLeaveAnotherSimsSession) {
  service.Tick(w.Frame(10, 2));
  clock.Advance(std::chrono::seconds(31));
  service.CheckStale();
  ASSERT_TRUE(hub->Paused());
  hub->SetSession(IracingSession());
  ASSERT_FALSE(hub->Paused());

  auto sub = hub->Subscribe(16);
  service.Tick(w.Frame(10, 2));
  service.Tick(w.Frame(10, 2));
  ASSERT_TRUE(hub->Session());
  EXPECT_EQ(hub->Session()->SessionKey, "4242") << "the paused game took the session back";
  EXPECT_FALSE(hub->Paused());
  EXPECT_FALSE(sub->Frames().Ready()) << "a paused game's repeated tick published";
  EXPECT_FALSE(sub->PausedChanged().Ready());

  service.Tick(w.Frame(10.02, 2));
  ASSERT_TRUE(hub->Session());
  EXPECT_EQ(hub->Session()->Sim, "rf2");
  EXPECT_FALSE(hub->Paused());
  EXPECT_TRUE(sub->Frames().Ready());
  EXPECT_FALSE(sub->PausedChanged().Ready()) << "the returning session was shown paused for a moment";
  ASSERT_TRUE(service.Stop());
}

TEST(LiveService, NoPlayerNoSteeringRangeNoLength) {
  Live l;
  World w;
  w.player().IsPlayer = 0;
  EXPECT_FALSE(l.Tick(w.Frame(1, 0)));
  EXPECT_FALSE(l.hub->Session());
  w.player().IsPlayer = 1;
  w.car().PhysicalSteeringWheelRange = 0;
  w.scoring->ScoringInfo.LapDist = 0;
  auto frame = l.Tick(w.Frame(1.02, 0));
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->Get(channels::kSteeringAngle));
  EXPECT_FALSE(frame->Get(channels::kLapDistance));
  EXPECT_TRUE(frame->Get(channels::kLapDistanceAbs));
}

TEST(LiveService, SessionTypes) {
  const std::pair<int, const char*> cases[] = {{0, "Test Day"}, {1, "Practice"}, {4, "Practice"}, {5, "Qualify"},
                                               {8, "Qualify"},  {9, "Warmup"},   {10, "Race"},    {13, "Race"},
                                               {14, ""},        {-1, ""}};
  for (const auto& [n, type] : cases) EXPECT_EQ(SessionType(n), type) << n;
}

// Dead reckoning between scoring updates, one step of each rule.
TEST(LiveService, DistanceIsDeadReckonedBetweenScoringUpdates) {
  Live l;
  World w;
  w.Scoring(10, 0, 100);
  EXPECT_FLOAT_EQ(Value(l.Tick(w.Frame(10.5, 0, 20)), channels::kLapDistanceAbs), 110);  // scoring + 0.5 s
  EXPECT_FLOAT_EQ(Value(l.Tick(w.Frame(10.6, 0, 20)), channels::kLapDistanceAbs), 112);  // + 0.1 s
  EXPECT_FLOAT_EQ(Value(l.Tick(w.Frame(11.6, 0, 20)), channels::kLapDistanceAbs), 112);  // a 1 s gap: no step
  EXPECT_FLOAT_EQ(Value(l.Tick(w.Frame(11.6, 0, 20)), channels::kLapDistanceAbs), 112);  // dt 0: no step
  w.car().LapStartEt = 12;
  EXPECT_FLOAT_EQ(Value(l.Tick(w.Frame(12.5, 1, 20)), channels::kLapDistanceAbs), 10);  // new lap: 0.5 s at 20 m/s
  w.Scoring(11, 0, 990);  // a scoring update from before this lap began: integrate instead
  EXPECT_FLOAT_EQ(Value(l.Tick(w.Frame(12.6, 1, 20)), channels::kLapDistanceAbs), 12);
  w.Scoring(12.7, 1, 15);  // a current one: resynchronised
  EXPECT_FLOAT_EQ(Value(l.Tick(w.Frame(12.8, 1, 20)), channels::kLapDistanceAbs), 17);
  w.Scoring(12.9, 1, 2000);  // past the lap's end: clamped
  EXPECT_FLOAT_EQ(Value(l.Tick(w.Frame(12.9, 1, 20)), channels::kLapDistanceAbs), 1000);
}

// The traction circle's g: the car's frame has +x left and +z back.
TEST(LiveService, AccelerationsInTheCatalogueSigns) {
  Live l;
  World w;
  w.car().LocalAccel = {4.5, -9.8, 6};  // turning left while braking
  auto frame = l.Tick(w.Frame(1, 0));
  EXPECT_FLOAT_EQ(Value(frame, channels::kLatAccel), 4.5f);
  EXPECT_FLOAT_EQ(Value(frame, channels::kLongAccel), -6);
}

// The live lap time, as the delta and sector widgets read it: none on the
// lap the service met (it did not start at the line), then the time since
// the game's lap start; a new session's lap 0 is not timed.
TEST(LiveService, LapTimeFromTheFirstLineCrossingSeen) {
  Live l;
  World w;
  w.car().LapStartEt = 5;
  const struct {
    double t;
    int lap;
    double lap_start;
    float lap_time;  // NaN: none
  } steps[] = {
      {20, 3, 5, NAN},     {30, 3, 5, NAN},    {31, 4, 30.5, 0.5f}, {40, 4, 30.5, 9.5f},
      {41, 5, 40.8, 0.2f}, {45, 0, 44.9, NAN}, {50, 0, 44.9, NAN},  {60, 1, 59, 1},
  };
  for (const auto& s : steps) {
    w.car().LapStartEt = s.lap_start;
    auto frame = l.Tick(w.Frame(s.t, s.lap));
    ASSERT_TRUE(frame) << s.t;
    if (std::isnan(s.lap_time)) {
      EXPECT_FALSE(frame->Get(channels::kLapTime)) << s.t;
    } else {
      EXPECT_NEAR(Value(frame, channels::kLapTime), s.lap_time, 1e-4) << s.t;
    }
  }
  // A new activation meets its lap midway again.
  ASSERT_TRUE(l.service.Stop());
  ASSERT_TRUE(l.service.Start());
  EXPECT_FALSE(l.Tick(w.Frame(70, 1))->Get(channels::kLapTime));
}

TEST(LiveService, WithoutAHubItIsNotImplemented) {
  LiveService service(nullptr, nullptr);
  EXPECT_FALSE(service.IsImplemented());
  World w;
  ASSERT_TRUE(service.Start());
  service.Tick(w.Frame(1, 0));
  EXPECT_TRUE(service.Stop());
}

}  // namespace
}  // namespace kivo::rf2
