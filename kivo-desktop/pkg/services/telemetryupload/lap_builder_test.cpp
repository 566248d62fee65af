/*
 * Checks how recorded samples turn into upload laps, at two levels. The LapReader tests build
 * samples in memory and look at flags, weather and channel bytes on their own. The
 * LapsFromRecording tests write a nine-sample stint to a store in a scratch folder, read it back
 * and compare whole laps. For that stint Row gives the value of each channel at each time, so the
 * expected numbers can be worked out from it by hand.
 */
#include "pkg/services/telemetryupload/lap_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "pkg/base/clock.h"
#include "pkg/base/logger.h"
#include "pkg/kivotelemetry/gzip.h"
#include "pkg/kivotelemetry/pack.h"
#include "pkg/recording/testing/fixture.h"
#include "pkg/services/telemetryupload/upload_record.h"

namespace kivo::telemetryupload {
namespace {

using channels::Type;
using recording::testing::Ch;

const double kNaN = std::nan("");

// Sample i gets time i, so times and sample indexes are the same number. Channels stays empty; a
// test that calls Telemetry has to fill it in.
recording::Samples WithStates(std::vector<double> lap, std::vector<double> car_state) {
  recording::Samples s;
  for (std::size_t i = 0; i < lap.size(); ++i) s.Times.push_back(static_cast<double>(i));
  s.Values["lap"] = std::move(lap);
  // An empty list leaves the channel out altogether, which is not the same input as a channel of
  // zeros.
  if (!car_state.empty()) s.Values["carState"] = std::move(car_state);
  return s;
}

// The expected values are bit sums: 2 for an incomplete lap, 4 for a lap that ends by entering the
// stall, 8 for leaving the stall, 16 for off track and 32 for contact. The first and last spans
// carry 2 in every case, so the middle lap shows the rule under test.
TEST(LapReader, Flags) {
  struct Case {
    const char* name;
    std::vector<double> lap;
    std::vector<double> car_state;
    std::vector<std::int64_t> flags;
  };
  // Entering counts only at the lap boundary. With laps {1, 2, 2, 3, 3}, lap 2 is samples 1 and 2:
  // state 2 first seen at sample 3 gives it 4, but state 2 already at sample 2 gives it 0. In the
  // last case 8.9 is cut to 8, so 4 and 8 add up to 16 + 32 = 48.
  const Case cases[] = {
      {"one span is incomplete", {1, 1, 1}, {0, 0, 0}, {2}},
      {"only the outer laps are incomplete", {1, 2, 3}, {0, 0, 0}, {2, 0, 2}},
      {"no carState", {1, 1, 2, 2, 3, 3}, {}, {2, 0, 2}},
      {"pit stall entered at the next lap's first sample", {1, 2, 2, 3, 3}, {0, 0, 0, 2, 2}, {2, 4, 2}},
      {"already in the stall before the next lap", {1, 2, 2, 3, 3}, {0, 0, 2, 2, 2}, {2, 0, 2}},
      {"stall left during the lap", {1, 2, 2, 2, 3}, {0, 0, 2, 0, 0}, {2, 8, 2}},
      {"stall kept the whole lap", {1, 2, 2, 2, 3}, {2, 2, 2, 2, 2}, {2, 0, 2}},
      {"NaN after the stall counts as leaving", {1, 2, 2, 2, 3}, {0, 0, 2, kNaN, 0}, {2, 8, 2}},
      {"off track and contact", {1, 2, 2, 3}, {0, 4, 8.9, 0}, {2, 48, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const recording::Samples s = WithStates(c.lap, c.car_state);
    const std::vector<recording::LapSpan> spans = recording::Laps(s);
    ASSERT_EQ(spans.size(), c.flags.size());
    const LapReader reader(s);
    for (std::size_t k = 0; k < spans.size(); ++k) EXPECT_EQ(reader.Flags(spans, k), c.flags[k]) << "lap " << k;
  }
}

// Skies is an integer, so NaN has to become 0 and 2.9 is cut to 2. The float fields keep NaN, both
// for a channel that was not recorded and for sample 5 of a two-sample stint.
TEST(LapReader, WeatherReadsNaNAndMissingChannels) {
  recording::Samples s = WithStates({1, 1}, {});
  s.Values["skies"] = {kNaN, 2.9};
  s.Values["trackTemp"] = {30, 31.5};
  const LapReader reader(s);
  EXPECT_EQ(reader.Weather(0).Skies, 0);
  const kivotelemetry::LapWeather w = reader.Weather(1);
  EXPECT_EQ(w.Skies, 2);
  EXPECT_EQ(w.TrackTemp, 31.5f);
  EXPECT_TRUE(std::isnan(w.AirTemp));
  EXPECT_TRUE(std::isnan(reader.Weather(5).TrackTemp));
}

// The time channel comes from Times, without an entry in Channels. Longitude comes out ahead of
// latitude although it was listed after it, so the output order is not the recorded one.
TEST(LapReader, TelemetryOfWhatWasRecorded) {
  recording::Samples s = WithStates({1, 1, 1, 1}, {});
  s.Channels = {{"latitude", Ch("latitude", Type::kF64)},
                {"longitude", Ch("longitude", Type::kF64)},
                {"gear", Ch("gear", Type::kI64)}};
  s.Values["latitude"] = {1, 2, 3, 4};
  s.Values["longitude"] = {5, 6, 7, 8};
  s.Values["gear"] = {1.9, -2.7, kNaN, 3e9};
  const auto telemetry = LapReader(s).Telemetry(0, 3);
  ASSERT_EQ(telemetry.size(), 4u);
  EXPECT_EQ(telemetry[0].Channel.NameText(), "time");
  EXPECT_EQ(telemetry[1].Channel.NameText(), "longitude");
  EXPECT_EQ(telemetry[2].Channel.NameText(), "latitude");
  EXPECT_EQ(telemetry[3].Channel.NameText(), "gear");
  const kivotelemetry::Bytes& gear = telemetry[3].Data;
  ASSERT_EQ(gear.size(), 16u);
  // The 64-bit gear channel goes out as 4-byte integers, hence 16 bytes for four samples.
  // Fractions are cut toward zero, and what an int32 cannot hold, NaN or 3e9, becomes the smallest
  // int32.
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const std::int32_t expected[] = {1, -2, kMin, kMin};
  for (std::size_t i = 0; i < 4; ++i) {
    std::int32_t v;
    std::memcpy(&v, gear.data() + 4 * i, 4);
    EXPECT_EQ(v, expected[i]) << i;
  }
}

// The case numbers follow the channel order passed to Info in BuildsEveryLapOfAStint; change both
// together. Times 0 to 8 give three laps of three samples each, starting at 0, 3 and 6.
double Row(double t, std::size_t c) {
  switch (c) {
    case 0:  // lap
      return t < 3 ? 1 : t < 6 ? 2 : 3;
    case 1:  // carState: off track at 1, in the stall at 6
      return t == 1 ? 4 : t == 6 ? 2 : 0;
    case 2:  // fuelLevel
      return 50 - t;
    case 3:  // gear
      return t;
    case 4:  // latitude
      return t * 0.5;
    default:  // skies
      return 1;
  }
}

std::int32_t I32At(const kivotelemetry::Bytes& b, std::size_t i) {
  std::int32_t v;
  std::memcpy(&v, b.data() + 4 * i, 4);
  return v;
}

// The store keeps a pointer to clock_, so store_ is declared last and is released first.
class LapsFromRecordingTest : public ::testing::Test {
 protected:
  LapsFromRecordingTest() {
    // The extra 750 ms show that the laps' dates are whole seconds: the test expects 1700000000.
    clock_.SetWallTime(base::WallTime(std::chrono::milliseconds(1'700'000'000'750)));
    recording::Options opts;
    opts.Clock = &clock_;
    store_ = recording::Store::Open(dir_.path() / "recordings", std::move(opts)).value();
    store_->Prune();
  }

  recording::testing::ScratchDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<recording::Store> store_;
};

TEST_F(LapsFromRecordingTest, BuildsEveryLapOfAStint) {
  recording::StintInfo info =
      recording::testing::Info({Ch("lap", Type::kI32), Ch("carState", Type::kI32), Ch("fuelLevel", Type::kF32),
                                Ch("gear", Type::kI32), Ch("latitude", Type::kF64), Ch("skies", Type::kI32)},
                               "2:999:1");
  info.SimDate = 1600000000;
  // The file of type 1 is expected in every lap, the other two in SessionFiles in the order they
  // were attached.
  const std::vector<recording::AttachedFile> files = {
      {2, 1, "lap1.blap", "", "", {1}}, {1, 0, "race.sto", "Race", "{}", {7, 7}}, {3, 1, "lap2.blap", "", "", {2}}};
  const recording::StintInfo stint =
      recording::testing::WriteStint(*store_, info, recording::testing::Range(0, 1, 9), Row, files);

  auto built = LapsFromRecording(*store_, 2, 10, 20, stint);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_EQ(built->SessionFiles.size(), 2u);
  EXPECT_EQ(built->SessionFiles[0].Name, "lap1.blap");
  EXPECT_EQ(built->SessionFiles[1].Name, "lap2.blap");
  EXPECT_EQ(built->SessionFiles[1].FileType, 3);

  ASSERT_EQ(built->Laps.size(), 3u);
  const std::int64_t recorded_at = 1'700'000'000;
  // Off track at time 1 marks lap 1. The stall at time 6 is lap 3's first sample, so lap 2 gets 4
  // for entering it, and lap 3 gets 8 because time 7 is out of it again.
  const std::int64_t flags[] = {2 | 16, 4, 2 | 8};
  // A lap ends with the fuel of the next lap's first sample: 50 - 3 = 47 and 50 - 6 = 44. The last
  // lap has no next one and uses its own last sample, 50 - 8 = 42.
  const float fuel_at_end[] = {47, 44, 42};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const RecordedLap& r = built->Laps[k];
    const kivotelemetry::Lap& lap = r.Lap;
    EXPECT_EQ(r.Number, static_cast<std::int64_t>(k + 1));
    EXPECT_EQ(lap.Version, 3);
    EXPECT_EQ(lap.SimId, 2);
    EXPECT_EQ(lap.CarId, 10);
    EXPECT_EQ(lap.TrackId, 20);
    EXPECT_EQ(lap.StartTime, static_cast<double>(recorded_at + 3 * static_cast<std::int64_t>(k)));
    EXPECT_EQ(lap.RealDate, recorded_at);
    EXPECT_EQ(lap.SimDate, 1600000000);
    EXPECT_EQ(lap.Flags, flags[k]);
    EXPECT_EQ(lap.FuelAtStart, 50.0f - 3 * static_cast<float>(k));
    EXPECT_EQ(lap.FuelAtEnd, fuel_at_end[k]);
    EXPECT_EQ(lap.Weather.Skies, 1);
    EXPECT_EQ(lap.SessionId, "2:999:1");
    EXPECT_EQ(lap.StintName, "Kivo");
    ASSERT_EQ(lap.Files.size(), 1u);
    EXPECT_EQ(lap.Files[0].Name, "race.sto");
    EXPECT_EQ(lap.Files[0].SetupData, "{}");

    // Lap, carState and skies were recorded too but do not go out as channels.
    ASSERT_EQ(lap.Telemetry.size(), 4u);
    const char* names[] = {"time", "latitude", "gear", "fuelLevel"};
    const std::uint16_t types[] = {7, 7, 5, 7};
    const std::uint16_t lens[] = {8, 8, 4, 4};
    // Data starts after the 7-byte head and four 70-byte channel heads, at 287. Three samples each
    // then put the channels at 287, 311, 335 and 347.
    std::uint32_t data_ptr = 7 + 70 * 4;
    for (std::size_t j = 0; j < 4; ++j) {
      const kivotelemetry::Channel& ch = lap.Telemetry[j].Channel;
      EXPECT_EQ(ch.NameText(), names[j]);
      EXPECT_EQ(ch.DataType, types[j]);
      EXPECT_EQ(ch.DataLen, lens[j]);
      EXPECT_EQ(ch.NData, 3u);
      EXPECT_EQ(ch.Freq, 60);
      EXPECT_EQ(ch.NextAddr, 7 + 70 * (j + 1));
      EXPECT_EQ(ch.DataPtr, data_ptr);
      EXPECT_EQ(ch.Dps, kivotelemetry::FormatOf(names[j]).Dps);
      data_ptr += ch.NData * ch.DataLen;
    }
    // Gear equals the time, so the first value proves that the lap's data starts at its own first
    // sample, 3 * k.
    EXPECT_EQ(I32At(lap.Telemetry[2].Data, 0), static_cast<std::int32_t>(3 * k));

    kivotelemetry::Bytes record;
    ASSERT_TRUE(ParseLap(record, lap, *base::NullLogger()));
  }
}

// The info is well formed but its ID was never written to this store, so there are no samples to
// read.
TEST_F(LapsFromRecordingTest, UnknownStintFails) {
  recording::StintInfo missing = recording::testing::Info({Ch("lap", Type::kI32)});
  missing.ID = "nope";
  EXPECT_FALSE(LapsFromRecording(*store_, 2, 1, 1, missing));
}

}  // namespace
}  // namespace kivo::telemetryupload
