// The golden stint file is what the store writes, byte for byte, and reads
// back as the stint it was written from. Set KIVO_UPDATE_GOLDEN=1 to write
// the file anew after a deliberate change of the format.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>

#include "pkg/recording/block.h"
#include "pkg/recording/testing/fixture.h"
#include "pkg/recording/testing/golden.h"

namespace kivo::recording {
namespace {

// The golden file is found from the build's KIVO_SOURCE_DIR, so an update run writes it back to
// testdata/recording under that directory.
const std::filesystem::path kGolden = std::filesystem::path(KIVO_SOURCE_DIR) / "testdata/recording/golden.rec";

// Binary mode keeps the bytes unchanged. A file that can't be opened yields an empty string, not
// an error, which is why the first test asserts that the golden file exists before comparing.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A value as the file stores it, read back.
double Stored(channels::Type type, double v) {
  // A narrow type such as kF32 rounds the value, so the expected numbers take the same way through
  // putValue and getValue. That allows exact comparison instead of a tolerance.
  std::vector<std::uint8_t> bytes;
  putValue(bytes, type, v);
  return getValue(bytes.data(), type);
}

TEST(Golden, StoreWritesTheGoldenFile) {
  testing::ScratchDir dir;
  auto store = Store::Open(dir.path(), {}).value();
  auto info = testing::WriteGolden(*store);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  auto written = Slurp(dir.path() / "iracing" / "73125001" / (info->ID + ".rec"));
  // With the variable set, the comparison below holds the new file against itself, so it says
  // nothing about the format. The temporary stream is closed at the end of its statement, before
  // Slurp reads the file.
  if (std::getenv("KIVO_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(kGolden, std::ios::binary) << written;
  }
  ASSERT_TRUE(std::filesystem::exists(kGolden));
  // Comparing inside EXPECT_TRUE keeps two binary files out of the failure message, which
  // EXPECT_EQ would print.
  EXPECT_TRUE(written == Slurp(kGolden)) << "the store no longer writes " << kGolden;
  store->Close();
}

TEST(Golden, StoreReadsTheGoldenFile) {
  testing::ScratchDir dir;
  auto session = dir.path() / "iracing" / "73125001";
  std::filesystem::create_directories(session);
  // The header holds no ID. The stint gets it from the file name, which the check of got.ID below
  // relies on.
  std::filesystem::copy_file(kGolden, session / "20240305-120709-a1b2c3.rec");
  auto store = Store::Open(dir.path(), {}).value();
  auto stints = store->Stints("iracing", "73125001", 2);
  ASSERT_EQ(stints.size(), 1u);
  const StintInfo& got = stints[0];
  const StintInfo want = testing::GoldenInfo();
  EXPECT_EQ(got.ID, "20240305-120709-a1b2c3");
  EXPECT_EQ(got.TrackName, want.TrackName);
  EXPECT_EQ(got.RecordedAt, want.RecordedAt);
  EXPECT_EQ(got.Channels, want.Channels);
  EXPECT_EQ(got.Constants, want.Constants);
  EXPECT_EQ(got.SessionWeather.AirTemp, 21.5f);
  EXPECT_EQ(got.Start, testing::GoldenTime(0));
  EXPECT_EQ(got.End, testing::GoldenTime(testing::kGoldenSamples - 1));
  EXPECT_EQ(got.Files, 1);
  EXPECT_TRUE(got.UploadableByRecorder());

  std::vector<std::string> names;
  for (const auto& c : want.Channels) names.push_back(c.Name);
  double inf = std::numeric_limits<double>::infinity();
  // Infinite bounds ask for the whole stint, so a missing sample at either end shows up in the
  // count below.
  auto samples = store->Read(got, -inf, inf, names);
  ASSERT_TRUE(samples.ok()) << samples.error->message();
  ASSERT_EQ(samples.value.Times.size(), static_cast<std::size_t>(testing::kGoldenSamples));
  for (int i = 0; i < testing::kGoldenSamples; ++i) {
    EXPECT_EQ(samples.value.Times[static_cast<std::size_t>(i)], testing::GoldenTime(i));
    auto row = testing::GoldenRow(i);
    for (std::size_t c = 0; c < want.Channels.size(); ++c) {
      EXPECT_EQ(samples.value.Values[want.Channels[c].Name][static_cast<std::size_t>(i)],
                Stored(want.Channels[c].Type, row[c]))
          << want.Channels[c].Name << " at " << i;
    }
  }
  auto laps = Laps(samples.value);
  ASSERT_EQ(laps.size(), 2u);
  EXPECT_EQ(laps[1].Number, 2);
  EXPECT_EQ(laps[1].First, static_cast<std::size_t>(testing::kGoldenLapSplit));
  // Laps share their boundary, leaving no gap: the second begins 0.005 s before its first sample,
  // and the first ends at that same time.
  EXPECT_EQ(laps[0].End, laps[1].Start);
  EXPECT_DOUBLE_EQ(laps[1].Start, testing::GoldenTime(testing::kGoldenLapSplit) - 0.005);

  auto files = store->Files(got);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files.value, std::vector<AttachedFile>{testing::GoldenSetup()});
  store->Close();
}

}  // namespace
}  // namespace kivo::recording
