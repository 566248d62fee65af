// The driven car: laps of the services' own track that complete with the
// times their samples add up to, channels that agree with each other, and a
// driven telemetry file that the program's converter turns into a stint of
// whole laps with the driver's lap times.
#include "driver.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/logger.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/games/iracing/converter.h"
#include "pkg/irsdk/broadcast.h"
#include "pkg/irsdk/irsdk.h"
#include "pkg/recording/store.h"
#include "simulator.h"

namespace kivo::fakeiracing {
namespace {

const std::filesystem::path kLayout = KIVO_SOURCE_DIR "/tools/fake-services/fixtures/simdata/track-layout";
const std::filesystem::path kIbt = KIVO_FIXTURES_DIR "/iracing/redbullring-w13-offline.ibt";
constexpr double kTick = 1.0 / 60;

Track FixtureTrack() {
  auto track = Track::Load(kLayout);
  EXPECT_TRUE(track.has_value()) << track.error().message();
  return std::move(*track);
}

// Drives until `laps` whole laps after the out-lap are done; their times.
std::vector<double> DriveLaps(Driver& driver, int laps, std::vector<CarState>* states = nullptr) {
  std::vector<double> times;
  std::int32_t lap = driver.state().lap;
  while (static_cast<int>(times.size()) < laps && driver.state().session_time < 3600) {
    const CarState& s = driver.Step(kTick);
    if (states != nullptr) states->push_back(s);
    if (s.lap != lap && lap > 0) times.push_back(s.lap_last_time);
    lap = s.lap;
  }
  return times;
}

TEST(Track, RefusesLayoutsItCannotDrive) {
  for (std::string_view text : {
           R"({})",
           R"({"spline": {"points": [[0, 0], [1, 0]]}})",
           R"({"spline": {"points": [[0, 0], [1, 0], "x"]}})",
           R"({"spline": {"points": [[0, 0], [0, 0], [0, 0]]}})",
           R"({"spline": {"points": [[0, 0], [1, 0], [1, 1]], "lapDistance": [0, 0.5, 0.4]}})",
           R"({"spline": {"points": [[0, 0], [1, 0], [1, 1]], "lapDistance": [0, 0.5, 1]}})",
           R"({"spline": {"points": [[0, 0], [1, 0], [1, 1]], "lapDistance": [0, 0.5, "x"]}})",
           "not json",
       }) {
    EXPECT_FALSE(Track::Parse(text).has_value()) << text;
  }
}

TEST(Track, FollowsTheLayoutsPointsAndTurns) {
  // A circle of radius 100 m, driven anticlockwise as the map draws it (its
  // y runs down), so the car's world, north up, turns left with it.
  std::string points;
  for (int i = 0; i < 360; ++i) {
    const double a = 2 * std::numbers::pi * i / 360;
    points += fmt::format("{}[{}, {}]", i == 0 ? "" : ", ", 100 * std::cos(a), -100 * std::sin(a));
  }
  auto track = Track::Parse(R"({"spline": {"points": [)" + points + "]}}");
  ASSERT_TRUE(track.has_value()) << track.error().message();
  EXPECT_NEAR(track->length(), 2 * std::numbers::pi * 100, 0.1);
  for (double f : {0.0, 0.25, 0.6, 0.999}) {
    EXPECT_NEAR(track->Curvature(f), 0.01, 1e-4) << f;
    const Pose p = track->At(f);
    EXPECT_NEAR(std::hypot(p.x, p.y), 100, 0.1) << f;
    EXPECT_NEAR(std::atan2(p.y, p.x), std::remainder(2 * std::numbers::pi * f, 2 * std::numbers::pi), 1e-3) << f;
  }
  // Past the last point the car closes the loop towards the first.
  EXPECT_NEAR(track->At(0.9995).y, -100 * std::sin(2 * std::numbers::pi * 0.0005), 0.05);
}

// Each corner of the services' layouts turns the car the way the map draws
// it: the turn is read from the layout's own points, x right and y down, and
// compared with the driven car's steering and lateral g (left positive).
TEST(Track, CornersTurnTheWayTheMapDrawsThem) {
  const std::filesystem::path fixtures = KIVO_SOURCE_DIR "/tools/fake-services/fixtures/simdata";
  for (const auto& file : {fixtures / "track-layout", fixtures / "sim-3" / "track-layout"}) {
    SCOPED_TRACE(file.string());
    auto text = base::ReadFile(file);
    ASSERT_TRUE(text) << text.error().message();
    auto layout = base::ParseJson(*text);
    ASSERT_TRUE(layout);
    const auto& points = (*layout)["spline"]["points"];
    const auto& distance = (*layout)["spline"]["lapDistance"];
    const std::size_t n = points.size();
    auto heading = [&](std::size_t i) {
      const auto& a = points[i % n];
      const auto& b = points[(i + 1) % n];
      return std::atan2(b[1].get<double>() - a[1].get<double>(), b[0].get<double>() - a[0].get<double>());
    };
    // On a map whose y runs down, a growing angle turns clockwise: right.
    auto right_turn = [&](double from, double to) {
      double turn = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = distance[i].get<double>();
        if (d >= from && d < to) turn += std::remainder(heading(i) - heading(i + n - 1), 2 * std::numbers::pi);
      }
      return turn;
    };
    // The shoelace sum is negative for a loop drawn anticlockwise with y down.
    double area = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& a = points[i];
      const auto& b = points[(i + 1) % n];
      area += a[0].get<double>() * b[1].get<double>() - b[0].get<double>() * a[1].get<double>();
    }
    auto track = Track::Load(file);
    ASSERT_TRUE(track.has_value()) << track.error().message();
    double left = 0;  // the car's turn round the loop
    for (int i = 0; i < 4000; ++i) left += track->Curvature(i / 4000.0) * track->length() / 4000;
    EXPECT_NEAR(std::abs(left), 2 * std::numbers::pi, 0.5);
    EXPECT_EQ(left > 0, area < 0);

    Driver driver(*track, DriveOptions{}, 0);
    int corners = 0;
    for (const auto& section : (*layout)["sections"]) {
      if (section["type"] != "corner") continue;
      const double start = section["start"].get<double>(), end = section["end"].get<double>();
      const double turn = right_turn(start, end);
      if (std::abs(turn) < 0.2) continue;
      ++corners;
      while ((driver.state().lap_dist_pct < (start + end) / 2 || driver.state().lap_dist_pct > end) &&
             driver.state().session_time < 600)
        driver.Step(kTick);
      SCOPED_TRACE(section["name"].get<std::string>());
      ASSERT_LT(driver.state().session_time, 600);
      EXPECT_EQ(driver.state().steering > 0, turn < 0);
      EXPECT_EQ(driver.state().lat_accel > 0, turn < 0);
    }
    EXPECT_GE(corners, 5);
  }
}

TEST(Driver, LapsCompleteWithTimesTheSamplesAddUpTo) {
  Driver driver(FixtureTrack(), DriveOptions{}, 900);
  const double length = driver.track().length();
  std::vector<CarState> states;
  const double start = driver.state().lap_dist;
  const auto times = DriveLaps(driver, 4, &states);
  ASSERT_EQ(times.size(), 4u);
  const double ideal = driver.BestPossibleLap();
  // A racing lap round about 4.3 km, every one a little different, none
  // faster than the ideal or more than the spread slower.
  EXPECT_GT(ideal, 50);
  EXPECT_LT(ideal, 100);
  for (double t : times) {
    EXPECT_GE(t, ideal * 0.999);
    EXPECT_LE(t, ideal * 1.009);
  }
  EXPECT_GT(*std::max_element(times.begin(), times.end()) - *std::min_element(times.begin(), times.end()), 0.02);

  double previous_time = 900, lap_start = 900, metres = start;
  std::int32_t lap = 0;
  std::vector<double> summed;
  double fuel = states.front().fuel;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const CarState& s = states[i];
    ASSERT_GT(s.session_time, previous_time) << i;
    ASSERT_GE(s.lap_dist_pct, 0) << i;
    ASSERT_LT(s.lap_dist_pct, 1) << i;
    EXPECT_NEAR(s.lap_dist, s.lap_dist_pct * length, 1e-6);
    EXPECT_EQ(s.lap_completed, std::max(0, s.lap - 1));
    if (s.lap != lap) {
      ASSERT_EQ(s.lap, lap + 1) << i;
      // The line lies between this sample and the one before.
      const double crossed = s.session_time - s.lap_current_time;
      EXPECT_GT(crossed, previous_time - 1e-9);
      if (lap > 0) summed.push_back(crossed - lap_start);
      lap_start = crossed;
      metres -= length;
    }
    // The distance covered matches the speed.
    const double moved = s.lap_dist - metres;
    EXPECT_NEAR(moved, s.speed * kTick, 0.05 * s.speed * kTick + 0.01) << i;
    metres = s.lap_dist;
    lap = s.lap;
    previous_time = s.session_time;

    EXPECT_FALSE(s.throttle > 0 && s.brake > 0) << i;
    EXPECT_LE(std::abs(s.lat_accel), DriveOptions{}.car.lateral_grip * 1.05) << i;
    EXPECT_GE(s.gear, 1);
    EXPECT_LE(s.rpm, DriveOptions{}.car.redline_rpm) << i;
    EXPECT_LE(s.fuel, fuel);
    fuel = s.fuel;
    // On pit road only on the out-lap, between the pit box and the exit.
    EXPECT_EQ(s.on_pit_road, s.lap == 0 && s.lap_dist_pct < DriveOptions{}.pit_exit) << i;
    if (s.lap > 0) {
      EXPECT_EQ(s.surface, Surface::kOnTrack);
    }
  }
  EXPECT_EQ(summed.size(), times.size());
  for (std::size_t k = 0; k < times.size(); ++k) EXPECT_NEAR(summed[k], times[k], 1e-6);
  EXPECT_EQ(states.back().lap_best_time, *std::min_element(times.begin(), times.end()));
  // At speed: it reaches the top gears and brakes hard before the slow corners.
  double top = 0, hardest = 0;
  for (const CarState& s : states) {
    top = std::max(top, s.speed);
    hardest = std::max(hardest, s.brake);
  }
  EXPECT_GT(top, 70);
  EXPECT_GT(hardest, 0.8);
}

TEST(Driver, ASlowerPaceStretchesEveryLapAlike) {
  DriveOptions slower;
  slower.pace = 1.02;
  Driver base(FixtureTrack(), DriveOptions{}, 0);
  Driver slow(FixtureTrack(), slower, 0);
  const auto fast_times = DriveLaps(base, 3);
  const auto slow_times = DriveLaps(slow, 3);
  ASSERT_EQ(fast_times.size(), 3u);
  ASSERT_EQ(slow_times.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(slow_times[k] / fast_times[k], 1.02, 1e-3);

  DriveOptions other;
  other.seed = 7;
  Driver reseeded(FixtureTrack(), other, 0);
  EXPECT_NE(DriveLaps(reseeded, 3), fast_times);
}

std::string Unique(std::string_view stem) {
  static int n = 0;
  return fmt::format("kivo-drive-{}-{}-{}", stem, getpid(), n++);
}

TEST(DrivingSimulator, PublishesTheDrivenCarAndItsFileConvertsToWholeLaps) {
  base::testing::ScratchDir dir("driving");
  Config config;
  config.ibt = kIbt;
  config.mapName = "Local\\" + Unique("map");
  config.eventName = "Local\\" + Unique("event");
  config.telemetryDir = dir.path();
  config.driveTrack = kLayout;
  config.timeScale = 4;
  auto sim = Simulator::Start(config);
  ASSERT_TRUE(sim.has_value()) << sim.error().message();
  auto sdk =
      irsdk::IRSDK::New({irsdk::WithMemoryNames(config.mapName, config.eventName), irsdk::WithSimStatusCheck(false)});
  ASSERT_TRUE(sdk->Connect().has_value());

  auto path = (*sim)->StartDriving();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  std::vector<FinishedLap> laps;
  double last_time = 0;
  for (int i = 0; i < 60 * 120 && laps.size() < 3; ++i) {
    ASSERT_TRUE((*sim)->Step().has_value());
    auto more = (*sim)->TakeFinishedLaps();
    laps.insert(laps.end(), more.begin(), more.end());
    if (i % 500 == 0) {
      ASSERT_TRUE(sdk->FreezeVarBuffer().value_or(false)) << i;
      auto t = sdk->GetFloat("SessionTime");
      ASSERT_TRUE(t.has_value()) << t.error().message();
      EXPECT_GT(*t, last_time);
      last_time = *t;
      auto pct = sdk->GetFloat("LapDistPct");
      ASSERT_TRUE(pct.has_value());
      EXPECT_GE(*pct, 0);
      EXPECT_LT(*pct, 1);
      // The driver never touches the clutch pedal: the clutch stays engaged.
      EXPECT_EQ(sdk->GetFloat("Clutch").value_or(0), 1) << i;
      sdk->UnfreezeVarBuffer();
    }
  }
  ASSERT_EQ(laps.size(), 3u);
  auto parked = (*sim)->StopDriving();
  ASSERT_TRUE(parked.has_value()) << parked.error().message();

  recording::Options options;
  base::FakeClock clock;
  options.Clock = &clock;
  auto store = recording::Store::Open(dir.path() / "store", options);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  iracing::IbtConverter converter(*store, {}, std::make_shared<base::CapturingLogger>(), clock);
  ASSERT_TRUE(converter.Convert(parked->path, "drive").has_value());
  auto stints = (*store)->AllStints();
  ASSERT_EQ(stints.size(), 1u);
  auto samples = (*store)->Read(stints[0], -1e300, 1e300, {"lap", "lapTime", "speed", "lapDistance"});
  ASSERT_TRUE(samples.ok());
  const auto spans = recording::Laps(samples.value);
  // The out-lap, the three whole laps, and the lap begun before parking.
  ASSERT_EQ(spans.size(), 5u);
  for (std::size_t k = 0; k < laps.size(); ++k) {
    EXPECT_NEAR(spans[k + 1].End - spans[k + 1].Start, laps[k].time, 1.0 / 60) << k;
  }
  (*store)->Close();
}

TEST(DrivingSimulator, ShowsItsReplayAndFollowsTheReplayCommands) {
  Config config;
  config.ibt = kIbt;
  config.mapName = "Local\\" + Unique("map");
  config.eventName = "Local\\" + Unique("event");
  config.telemetryDir = ::testing::TempDir();
  config.driveTrack = kLayout;
  config.timeScale = 4;
  auto sim = Simulator::Start(config);
  ASSERT_TRUE(sim.has_value()) << sim.error().message();
  Simulator& s = **sim;
  auto sdk =
      irsdk::IRSDK::New({irsdk::WithMemoryNames(config.mapName, config.eventName), irsdk::WithSimStatusCheck(false)});
  ASSERT_TRUE(sdk->Connect().has_value());
  auto read = [&](std::initializer_list<std::string_view> names) {
    EXPECT_TRUE(sdk->FreezeVarBuffer().value_or(false));
    std::map<std::string, double, std::less<>> values;
    for (auto name : names) values[std::string(name)] = sdk->GetFloat(name).value_or(-12345);
    sdk->UnfreezeVarBuffer();
    return values;
  };
  auto step = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(s.Step().has_value());
  };

  ASSERT_TRUE(s.Step().has_value());
  EXPECT_FALSE(s.PlayReplay(std::nullopt).has_value()) << "no whole lap yet";
  std::vector<FinishedLap> laps;
  for (int i = 0; i < 60 * 120 && laps.size() < 2; ++i) {
    step(1);
    auto more = s.TakeFinishedLaps();
    laps.insert(laps.end(), more.begin(), more.end());
  }
  ASSERT_EQ(laps.size(), 2u);
  step(60);
  const auto live = read({"SessionTime", "IsReplayPlaying", "LapDistPct", "Lap"});
  EXPECT_EQ(live.at("IsReplayPlaying"), 0);

  // The replay starts at the last whole lap: lap 2 from the line, while the
  // session's time goes on.
  auto from = s.PlayReplay(std::nullopt);
  ASSERT_TRUE(from.has_value()) << from.error().message();
  step(1);
  auto shown = read({"SessionTime", "IsReplayPlaying", "ReplaySessionTime", "ReplaySessionNum", "LapDistPct", "Lap",
                     "ReplayFrameNum", "ReplayFrameNumEnd", "Speed"});
  EXPECT_EQ(shown.at("IsReplayPlaying"), 1);
  EXPECT_EQ(shown.at("Lap"), 2);
  EXPECT_LT(shown.at("LapDistPct"), 0.01);
  EXPECT_NEAR(shown.at("ReplaySessionTime"), *from, 4.0 / 60);
  EXPECT_EQ(shown.at("ReplaySessionNum"), 0);
  EXPECT_GT(shown.at("SessionTime"), live.at("SessionTime"));
  EXPECT_GT(shown.at("ReplayFrameNumEnd"), 60);
  EXPECT_GT(shown.at("Speed"), 40);

  // A seek by session time, as the program sends it, half way into the lap.
  const double half = *from + laps[1].time / 2;
  s.HandleBroadcast(static_cast<int>(irsdk::BroadcastCommand::kReplaySearchSessionTime), 0,
                    static_cast<std::int64_t>(half * 1000));
  step(1);
  auto sought = read({"ReplaySessionTime", "LapDistPct", "ReplayFrameNum"});
  EXPECT_NEAR(sought.at("ReplaySessionTime"), half, 4.0 / 60);
  EXPECT_GT(sought.at("LapDistPct"), 0.3);
  EXPECT_LT(sought.at("LapDistPct"), 0.7);
  EXPECT_GT(sought.at("ReplayFrameNum"), shown.at("ReplayFrameNum"));

  // Paused, the frame stays; the camera goes where it is told.
  s.HandleBroadcast(static_cast<int>(irsdk::BroadcastCommand::kReplaySetPlaySpeed), 0, 0);
  s.HandleBroadcast(static_cast<int>(irsdk::BroadcastCommand::kCamSwitchNum), 64, 3 | (2 << 16));
  step(2);
  const auto paused = read({"ReplayFrameNum", "CamGroupNumber", "CamCameraNumber", "CamCarIdx"});
  step(5);
  EXPECT_EQ(read({"ReplayFrameNum"}).at("ReplayFrameNum"), paused.at("ReplayFrameNum"));
  EXPECT_EQ(paused.at("CamGroupNumber"), 3);
  EXPECT_EQ(paused.at("CamCameraNumber"), 2);
  EXPECT_EQ(paused.at("CamCarIdx"), 0);

  // Back live, the car is where the driving has gone on to.
  s.StopReplay();
  step(1);
  const auto again = read({"IsReplayPlaying", "Lap"});
  EXPECT_EQ(again.at("IsReplayPlaying"), 0);
  EXPECT_GE(again.at("Lap"), live.at("Lap"));
}

}  // namespace
}  // namespace kivo::fakeiracing
