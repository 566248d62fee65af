/*
 * Feeds made-up frames to a real LapBuilder and checks the laps that reach its callbacks. Tests
 * tick one frame past the lap they want, since a changed lap number is what finishes a lap.
 * Callbacks run on the hand-over task, so Fixture stores the laps in Collected and the test thread
 * blocks in Wait until enough have arrived. Decode then turns a lap's channels back into numbers,
 * which checks headers and data together.
 */
#include "pkg/games/rf2/lap_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "pkg/base/mutex.h"
#include "pkg/base/testing/bounded_wait.h"
#include "pkg/games/rf2/testing/world.h"
#include "pkg/kivotelemetry/decode.h"
#include "pkg/kivotelemetry/fixture.h"

namespace kivo::rf2 {
namespace {

using testing::World;

// The laps handed over, collected on the hand-over task.
class Collected {
 public:
  void Add(const kivotelemetry::Lap& lap) {
    std::lock_guard lock(mu_);
    laps_.push_back(lap);
    cv_.notify_all();
  }
  // The first n laps, within 30 s.
  std::vector<kivotelemetry::Lap> Wait(std::size_t n) {
    std::unique_lock lock(mu_);
    // On a timeout the laps so far are returned, so callers assert the size before they index. The
    // result can also hold more than n.
    cv_.wait_for(lock, std::chrono::seconds(30), [&]() KIVO_REQUIRES(mu_) { return laps_.size() >= n; });
    return laps_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<kivotelemetry::Lap> laps_ KIVO_GUARDED_BY(mu_);
};

// The callback captures this, so a Fixture has to stay where it was built. builder is declared
// last and therefore destroyed first, which stops the hand-over task before laps and log go away.
struct Fixture {
  explicit Fixture(IdLookup lookup = nullptr) {
    builder = std::make_unique<LapBuilder>(LapBuilderOptions{
        .logger = log,
        .get_lap_callbacks = [this] { return std::vector<games::LapCallback>{[this](const auto& l) { laps.Add(l); }}; },
        .lookup = std::move(lookup),
        .clock = nullptr,
    });
    EXPECT_TRUE(builder->Start());
  }
  std::shared_ptr<base::CapturingLogger> log = std::make_shared<base::CapturingLogger>();
  Collected laps;
  std::unique_ptr<LapBuilder> builder;
};

// The lap's telemetry laid out with its own headers, decoded.
kivotelemetry::DecodedChannels Decode(const kivotelemetry::Lap& lap) {
  // Rebuilds the layout the channel offsets assume: the telemetry header, then the channel headers
  // together, then the data in the same order. The content size leaves out the telemetry header
  // itself.
  kivotelemetry::Bytes blob;
  std::size_t content = kivotelemetry::kChannelHeaderSize * lap.Telemetry.size();
  for (const auto& c : lap.Telemetry) content += c.Data.size();
  kivotelemetry::AppendTelemetryHeader(
      blob, {1, static_cast<std::uint16_t>(lap.Telemetry.size()), static_cast<std::uint32_t>(content)});
  for (const auto& c : lap.Telemetry) kivotelemetry::AppendChannel(blob, c.Channel);
  for (const auto& c : lap.Telemetry) blob.insert(blob.end(), c.Data.begin(), c.Data.end());
  auto decoded = kivotelemetry::DecodeTelemetry(blob);
  EXPECT_TRUE(decoded) << decoded.error().message();
  return decoded ? *decoded : kivotelemetry::DecodedChannels{};
}

TEST(LapBuilder, SpreadsTheScoringDistanceOverTheBufferedSamples) {
  Fixture f;
  World w;
  w.Scoring(0, 0, 100);
  f.builder->Tick(w.Frame(0, 0));  // first frame: remembered, one sample
  for (int i = 1; i < 9; ++i) f.builder->Tick(w.Frame(0.02 * i, 0));
  w.Scoring(0.18, 0, 200);
  f.builder->Tick(w.Frame(0.18, 0));  // the agreeing update: ten samples spread from 100 m to 200 m
  f.builder->Tick(w.Frame(0.2, 1));   // lap changes: the lap is handed over
  auto laps = f.laps.Wait(1);
  ASSERT_EQ(laps.size(), 1u);
  auto channels = Decode(laps[0]);
  const auto& d = channels.at("lapDistance").Values;
  ASSERT_EQ(d.size(), 10u);
  // The test lap is 1000 m long, so ten samples over the stretch from 100 m to 200 m lie 10 m
  // apart, from 0.11 to 0.20.
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(d[static_cast<std::size_t>(i)], 0.11 + 0.01 * i, 1e-6) << i;
  // The distance is filled in separately from the other channels, so equal lengths show that no
  // sample was missed.
  for (const auto& [name, channel] : channels) EXPECT_EQ(channel.Values.size(), 10u) << name;
  EXPECT_NEAR(channels.at("speed").Values[0], 50, 1e-4);
  EXPECT_NEAR(channels.at("time").Values[9], 0.18, 1e-6);
}

TEST(LapBuilder, LapsCarryTheirFlagsTimesAndHeaders) {
  Fixture f;
  World w;
  double t = 0;
  for (int lap = 0; lap < 3; ++lap) {
    // Twenty ticks of 0.02 s make a lap of 0.4 s, with a scoring update on every fifth tick.
    for (int i = 0; i < 20; ++i, t += 0.02) {
      if (i % 5 == 0) w.Scoring(t, lap, 10.0 * i);
      f.builder->Tick(w.Frame(t, lap));
    }
  }
  f.builder->Tick(w.Frame(t, 3));
  auto laps = f.laps.Wait(3);
  ASSERT_EQ(laps.size(), 3u);
  // Only the lap in progress at the first tick is marked; the next two began with a change of lap
  // number.
  EXPECT_EQ(laps[0].Flags, kivotelemetry::LapIncomplete);
  EXPECT_EQ(laps[1].Flags, 0);
  EXPECT_EQ(laps[2].Flags, 0);
  EXPECT_NEAR(laps[1].StartTime, 0.4, 1e-9);
  EXPECT_NEAR(laps[1].LapTime, 0.4, 1e-9);
  EXPECT_EQ(laps[1].Version, 2);
  EXPECT_EQ(laps[1].SimId, 3);
  EXPECT_EQ(laps[1].SessionId, laps[0].SessionId);
  EXPECT_EQ(laps[1].SessionId.size(), 36u);
  // For the activity list: the car's model and the track as the game names them.
  EXPECT_EQ(laps[1].CarName, "Model");
  EXPECT_EQ(laps[1].TrackName, "Test Ring");
  EXPECT_TRUE(std::isnan(laps[1].SessionWeather.AirTemp));
  // The headers are those of the layout the channels describe.
  auto rewritten = laps[1].Telemetry;
  kivotelemetry::fixture::Blob(rewritten);
  const char* names[] = {"throttle",    "brake",     "clutch",   "steeringAngle", "speed",    "time",
                         "lapDistance", "longitude", "latitude", "gear",          "fuelLevel"};
  ASSERT_EQ(laps[1].Telemetry.size(), 11u);
  // The data begins after 7 bytes of telemetry header and eleven channel headers of 70 bytes, at
  // 777.
  std::uint32_t data_ptr = 7 + 70 * 11;
  for (std::size_t k = 0; k < 11; ++k) {
    const auto& c = laps[1].Telemetry[k].Channel;
    EXPECT_EQ(c.NameText(), names[k]);
    EXPECT_EQ(c.NextAddr, 7 + 70 * (k + 1));
    EXPECT_EQ(c.DataPtr, data_ptr);
    EXPECT_EQ(c.Freq, 50);
    data_ptr += static_cast<std::uint32_t>(laps[1].Telemetry[k].Data.size());
  }
  EXPECT_EQ(laps[1].Telemetry[7].Channel.DataLen, 8);
  EXPECT_EQ(laps[1].Telemetry[9].Channel.DataType, kivotelemetry::kDataTypeInt);
  EXPECT_EQ(laps[1].Telemetry[4].Channel.UnitText(), "m/s");
}

TEST(LapBuilder, ScoringThatLagsTheLapNumberWaitsForAnAgreeingUpdate) {
  Fixture f;
  World w;
  w.Scoring(0, 0, 900);
  f.builder->Tick(w.Frame(0, 0));
  w.Scoring(0.02, 0, 920);
  f.builder->Tick(w.Frame(0.02, 0));  // spread: 0.91, 0.92
  f.builder->Tick(w.Frame(0.04, 1));  // lap 0 handed over, one sample buffered for lap 1
  w.Scoring(0.06, 0, 950);            // still says lap 0: no spread
  f.builder->Tick(w.Frame(0.06, 1));
  f.builder->Tick(w.Frame(0.08, 1));
  w.Scoring(0.1, 1, 40);  // agrees: spread from 0, as the lap changed since the update before
  f.builder->Tick(w.Frame(0.1, 1));
  f.builder->Tick(w.Frame(0.12, 2));
  auto laps = f.laps.Wait(2);
  ASSERT_EQ(laps.size(), 2u);
  auto lap0 = Decode(laps[0]);
  ASSERT_EQ(lap0.at("lapDistance").Values.size(), 2u);
  EXPECT_NEAR(lap0.at("lapDistance").Values[1], 0.92, 1e-6);
  auto lap1 = Decode(laps[1]);
  const auto& d = lap1.at("lapDistance").Values;
  ASSERT_EQ(d.size(), 4u);
  // Four samples were waiting, from 0.04 s to 0.1 s. Spread from 0 to 40 m on 1000 m, they get
  // 0.01, 0.02, 0.03 and 0.04.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(d[static_cast<std::size_t>(i)], 0.01 * (i + 1), 1e-6) << i;
}

// Over 255 samples between agreeing scoring updates: every sample gets its distance.
TEST(LapBuilder, LongGapsWithoutScoringKeepTheChannelsTheSameLength) {
  Fixture f;
  World w;
  w.Scoring(0, 0, 0);
  f.builder->Tick(w.Frame(0, 0));
  // With the tick before the loop and the one after it, 402 samples wait for a single flush.
  for (int i = 1; i <= 400; ++i) f.builder->Tick(w.Frame(0.02 * i, 0));
  w.Scoring(8.02, 0, 401);
  f.builder->Tick(w.Frame(8.02, 0));
  f.builder->Tick(w.Frame(8.04, 1));
  auto laps = f.laps.Wait(1);
  ASSERT_EQ(laps.size(), 1u);
  auto channels = Decode(laps[0]);
  for (const auto& [name, channel] : channels) EXPECT_EQ(channel.Values.size(), 402u) << name;
  // The last sample gets the scoring distance itself, 401 m of 1000 m.
  EXPECT_NEAR(channels.at("lapDistance").Values.back(), 0.401, 1e-6);
}

TEST(LapBuilder, NoLapLengthStillGivesFiniteDistances) {
  Fixture f;
  World w;
  // A length of 0 would make the fraction a division by zero; FlushScoringBuffer writes 0 instead.
  w.scoring->ScoringInfo.LapDist = 0;
  w.Scoring(0, 0, 0);
  f.builder->Tick(w.Frame(0, 0));
  w.Scoring(0.02, 0, 10);
  f.builder->Tick(w.Frame(0.02, 0));
  f.builder->Tick(w.Frame(0.04, 1));
  auto laps = f.laps.Wait(1);
  ASSERT_EQ(laps.size(), 1u);
  const auto channels = Decode(laps[0]);
  for (double v : channels.at("lapDistance").Values) EXPECT_TRUE(std::isfinite(v));
}

TEST(LapBuilder, SessionRestartThatTakesTheLapBackFinishesTheLap) {
  Fixture f;
  World w;
  w.Scoring(0, 3, 0);
  f.builder->Tick(w.Frame(100, 3));
  // The lap number drops from 3 to 0 and the clock from 100 to 0, so the finished lap gets a time
  // of 0 - 100 = -100.
  f.builder->Tick(w.Frame(0, 0));
  auto laps = f.laps.Wait(1);
  ASSERT_EQ(laps.size(), 1u);
  EXPECT_EQ(laps[0].LapTime, -100);
}

TEST(LapBuilder, FailedIdLookupHandsTheLapOverWithIdsZero) {
  // The two fixtures see the same frames and differ only in the look-up, so the ids are the one
  // thing that can change between their laps.
  Fixture failing([](const Context&, const std::string&, const std::string&) -> Result<simdata::StandardIds> {
    return Fail("connection refused");
  });
  Fixture known([](const Context&, const std::string& car, const std::string& track) -> Result<simdata::StandardIds> {
    EXPECT_EQ(car, "Model");
    EXPECT_EQ(track, "Test Ring");
    return simdata::StandardIds{.car = 12, .track = 34};
  });
  for (Fixture* f : {&failing, &known}) {
    World w;
    f->builder->Tick(w.Frame(0, 0));
    f->builder->Tick(w.Frame(0.02, 1));
  }
  auto lost = failing.laps.Wait(1);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].CarId, 0);
  EXPECT_EQ(lost[0].TrackId, 0);
  auto logged = failing.log->Find("Failed to get standardised IDs");
  // One lap was finished, so the failure is logged once.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(base::ToText(*base::FindAttr(logged[0], "error")), "connection refused");
  auto found = known.laps.Wait(1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].CarId, 12);
  EXPECT_EQ(found[0].TrackId, 34);
}

TEST(LapBuilder, StopDropsQueuedLapsAndStartBeginsANewSession) {
  base::Mutex gate;
  // Held by the test so that the first callback blocks on the gate and laps pile up behind it.
  std::unique_lock held(gate);
  base::Mutex mu;
  std::vector<std::string> sessions;
  auto log = std::make_shared<base::CapturingLogger>();
  // Declared after the gate, the mutex and the list that its callback uses, so it is destroyed
  // before them.
  LapBuilder builder(LapBuilderOptions{
      .logger = log,
      .get_lap_callbacks =
          [&] {
            return std::vector<games::LapCallback>{[&](const kivotelemetry::Lap& lap) {
              {
                // The session is noted before the wait on the gate, so the busy lap is counted
                // even though Stop comes while it is blocked.
                std::lock_guard lock(mu);
                sessions.push_back(lap.SessionId);
              }
              std::lock_guard wait(gate);
            }};
          },
      .lookup = nullptr,
      .clock = nullptr,
  });
  ASSERT_TRUE(builder.Start());
  World w;
  // The seventh tick finishes the sixth lap. The queue holds five, so the last push gets through
  // only once the hand-over task has taken the first lap.
  for (int lap = 0; lap < 7; ++lap) builder.Tick(w.Frame(lap, lap));  // six laps: one busy, five queued
  // On a thread of its own, because the callback cannot finish until this thread opens the gate.
  base::testing::Thread stopper([&] { EXPECT_TRUE(builder.Stop()); });
  // The message is logged after the queue has been closed and cleared, so once it appears, opening
  // the gate cannot let the queued laps through.
  for (int i = 0; i < 3000 && !log->Has("Stopping rFactor telemetry upload service"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  held.unlock();
  stopper.Join("the Stop");
  ASSERT_TRUE(builder.Start());
  // Two ticks with different lap numbers finish exactly one lap in the new session.
  for (int lap = 0; lap < 2; ++lap) builder.Tick(w.Frame(100 + lap, lap));
  // Takes the lock because the callback adds to the list from the hand-over task.
  auto handed = [&] {
    std::lock_guard lock(mu);
    return sessions.size();
  };
  for (int i = 0; i < 3000 && handed() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(builder.Stop());
  std::lock_guard lock(mu);
  ASSERT_EQ(sessions.size(), 2u);  // the busy one, then the first lap after the restart
  EXPECT_NE(sessions[0], sessions[1]);
}

TEST(LapBuilder, CarNameIsTheModelBeforeTheNumber) {
  // The cut is at the first '#', and all the blanks before it go; a name that starts with '#'
  // becomes empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Model #12", "Model"}, {"Model#12", "Model"}, {"Model", "Model"}, {"#12", ""}, {"Two Words  #3 #4", "Two Words"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CarName(in), out) << in;
}

}  // namespace
}  // namespace kivo::rf2
