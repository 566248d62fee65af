// The adapter under the game handler's poll against the stand-in game with
// the real plug-in file: laps to the lap callbacks, frames and the session to
// the live hub, and the game's start and end.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "pkg/base/mutex.h"
#include "pkg/games/game_handler.h"
#include "pkg/games/rf2/rf2.h"
#include "pkg/kivotelemetry/decode.h"
#include "pkg/kivotelemetry/fixture.h"
#include "pkg/live/hub.h"
#include "tools/fake-lmu/simulator.h"
#include "tools/fake-lmu/testing/fake_lmu_process.h"

namespace kivo::rf2 {
namespace {

using namespace std::chrono_literals;
using fakelmu::testing::FakeLmu;
using fakelmu::testing::Field;

constexpr double kTrack = 300;

template <class F>
bool Within(std::chrono::seconds limit, F done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Laps {
 public:
  void Add(const kivotelemetry::Lap& lap) {
    std::lock_guard lock(mu_);
    laps_.push_back(lap);
  }
  std::vector<kivotelemetry::Lap> Get() {
    std::lock_guard lock(mu_);
    return laps_;
  }

 private:
  base::Mutex mu_;
  std::vector<kivotelemetry::Lap> laps_;
};

class Rf2Game : public ::testing::Test {
 protected:
  void SetUp() override { fakelmu::testing::RemoveBufferNames(); }
  void TearDown() override { fakelmu::testing::RemoveBufferNames(); }
};

TEST_F(Rf2Game, StandInGameReachesTheHubAndTheLapCallbacks) {
  auto hub = live::NewHub();
  auto sub = hub->Subscribe(4096);
  Laps laps;
  Options options;
  options.logger = std::make_shared<base::CapturingLogger>();
  options.hub = hub;
  options.steam_folders = {"/nonexistent/steam"};
  options.lookup = [](const Context&, const std::string& car,
                      const std::string& track) -> Result<simdata::StandardIds> {
    if (car != "Kivo GT3" || track != "Kivo Test Ring") return Fail("unknown car or track");
    return simdata::StandardIds{.car = 5, .track = 9};
  };
  auto game = std::make_shared<Rf2>(std::move(options));
  game->RegisterLapCallback([&](const kivotelemetry::Lap& lap) { laps.Add(lap); });
  games::GameHandler handler(
      base::NullLogger(),
      games::HandlerOptions{.clock = nullptr, .check_interval = 100ms, .snapshot = nullptr, .stop_limit = 10s});
  handler.AddGame(game);

  FakeLmu lmu(
      {"--vehicles", "24", "--seed", "3", "--track-length", std::to_string(kTrack), "--speed", "1", "--pit-lap", "1"});
  const std::string ready = lmu.Expect("ready");
  ASSERT_FALSE(ready.empty());
  const double mean = Field(ready, "mean");
  const int player = static_cast<int>(Field(ready, "player"));
  ASSERT_TRUE(Within(30s, [&] { return game->IsRunning(); }));
  ASSERT_TRUE(Within(30s, [&] { return hub->Session().has_value(); }));
  auto session = hub->Session();
  EXPECT_EQ(session->Sim, "rf2");
  EXPECT_EQ(session->CarName, "Kivo GT3 #" + std::to_string(player + 10));
  EXPECT_EQ(session->TrackName, "Kivo Test Ring");
  EXPECT_EQ(session->TrackLength, kTrack);
  EXPECT_EQ(session->SessionType, "Practice");

  // Three laps of the player: the first (joined under way) and two whole ones.
  std::vector<std::string> lap_lines;
  while (lap_lines.size() < 3) {
    std::string line = lmu.Expect("lap ");
    ASSERT_FALSE(line.empty()) << "the stand-in stopped lapping";
    lap_lines.push_back(line);
  }
  ASSERT_TRUE(Within(30s, [&] { return laps.Get().size() >= 3; }));

  // Live frames follow the scripted car: its speed at its distance round the lap.
  int frames = 0, in_pits = 0;
  while (auto frame = sub->Frames().TryPop()) {
    const auto distance = (*frame)->Get(channels::kLapDistanceAbs);
    const auto speed = (*frame)->Get(channels::kSpeed);
    ASSERT_TRUE(distance && speed);
    EXPECT_NEAR(*speed, fakelmu::ScriptedSpeed(mean, *distance, kTrack), 0.6) << "at " << *distance;
    in_pits += (*frame)->Get(channels::kOnPitRoad).value_or(0) == 1 ? 1 : 0;
    ++frames;
  }
  EXPECT_GT(frames, 100);
  EXPECT_GT(in_pits, 0);

  // A lap starts at the first update the reader sees in it; on a loaded
  // machine the reader can wake a few updates late.
  constexpr double kLapSlack = 5 * fakelmu::kStep + 1e-6;
  const auto got = laps.Get();
  EXPECT_EQ(got[0].Flags, kivotelemetry::LapIncomplete);
  for (std::size_t i = 1; i < 3; ++i) {
    const kivotelemetry::Lap& lap = got[i];
    EXPECT_EQ(lap.Flags, 0);
    EXPECT_EQ(lap.CarId, 5);
    EXPECT_EQ(lap.TrackId, 9);
    EXPECT_EQ(lap.SessionId, got[0].SessionId);
    EXPECT_NEAR(lap.LapTime, Field(lap_lines[i], "time"), kLapSlack) << lap_lines[i];
    EXPECT_NEAR(lap.StartTime, Field(lap_lines[i], "start"), kLapSlack) << lap_lines[i];
    auto blob_channels = lap.Telemetry;
    auto decoded = kivotelemetry::DecodeTelemetry(kivotelemetry::fixture::Blob(std::move(blob_channels)));
    ASSERT_TRUE(decoded) << decoded.error().message();
    const auto& d = decoded->at("lapDistance").Values;
    const auto& v = decoded->at("speed").Values;
    const auto& t = decoded->at("time").Values;
    ASSERT_EQ(d.size(), v.size());
    ASSERT_GT(d.size(), 100u);
    // The samples spread from the scoring agree with the car's own speed profile.
    std::size_t close = 0;
    for (std::size_t k = 0; k < d.size(); ++k) {
      close += std::abs(v[k] - fakelmu::ScriptedSpeed(mean, d[k] * kTrack, kTrack)) < 1.0 ? 1 : 0;
      if (k > 0) {
        EXPECT_GE(t[k], t[k - 1]);
      }
    }
    EXPECT_GT(close, d.size() * 9 / 10);
    // Samples taken after the previous lap's last scoring update open this one.
    EXPECT_NEAR(t.front(), lap.StartTime, 0.2 + fakelmu::kStep);
  }

  // A new session: the hub shows it, and the lap running is handed over.
  const std::size_t before = laps.Get().size();
  ASSERT_TRUE(lmu.Send("session 5"));
  ASSERT_FALSE(lmu.Expect("ok session 5").empty());
  ASSERT_TRUE(Within(30s, [&] { return hub->Session() && hub->Session()->SessionType == "Qualify"; }));
  ASSERT_TRUE(Within(30s, [&] { return laps.Get().size() > before; }));

  // The game ends: the next poll stops the services and clears the session.
  EXPECT_EQ(lmu.Quit(), 0);
  ASSERT_TRUE(Within(30s, [&] { return !game->IsRunning(); }));
  EXPECT_FALSE(hub->Session());
  handler.Stop();
}

}  // namespace
}  // namespace kivo::rf2
