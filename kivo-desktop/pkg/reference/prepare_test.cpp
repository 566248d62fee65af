// Preparing a downloaded lap: forward lap distance, and bodies that are not laps.
#include "pkg/reference/prepare.h"

#include <gtest/gtest.h>

#include "pkg/kivotelemetry/fixture.h"
#include "pkg/kivotelemetry/gzip.h"

namespace kivo::reference {
namespace {

namespace fx = kivotelemetry::fixture;

// The speed channel has three samples whatever the length of distance, so channels of unequal
// length may share a blob here.
kivotelemetry::Bytes LapBlob(std::vector<double> distance) {
  return fx::Blob({fx::MakeChannel("lapDistance", distance), fx::MakeChannel<float>("speed", {1, 2, 3})});
}

TEST(PrepareTest, ForwardSamplesOfLapDistance) {
  // The first sample counts, so a constant distance gives 1 rather than 0, and a repeated value
  // adds nothing. An empty channel gives 0.
  const std::pair<std::vector<double>, std::size_t> cases[] = {
      {{0.98, 0.99, 0.0, 0.01}, 2},
      {{0.2, 0.2, 0.2}, 1},
      {{0.1, 0.2, 0.15, 0.3, 2.0, -0.1, 0.4}, 4},
      {{0.1, 0.9, 0.2}, 2},
      {{0.1, 0.8, 0.1, 0.2}, 2},  // the drop back ends the lap
      {{}, 0},
  };
  for (const auto& [distance, count] : cases) EXPECT_EQ(ForwardSamples(distance), count);
}

TEST(PrepareTest, ALapIsPreparedFromPlainOrGzippedBytes) {
  Candidate c;
  c.LapID = "L7";
  c.LapTime = 90;
  // Two forward samples are enough for Prepare, by the first case of the table above. The lap with
  // one, three times 0.2, is refused in the test below.
  auto blob = LapBlob({0.98, 0.99, 0.0, 0.01});
  auto gz = kivotelemetry::Gzipped(blob);
  ASSERT_TRUE(gz);
  for (const auto& bytes : {blob, *gz}) {
    auto lap = Prepare(c, bytes);
    ASSERT_TRUE(lap) << lap.error().message();
    EXPECT_EQ(lap->Id, "L7");
    EXPECT_EQ(lap->Source, "tilvDatapack");
    // The 90 s lap time is shown as minutes and seconds, 1:30.000.
    EXPECT_EQ(lap->Label, "Datapack lap \u00b7 1:30.000");
    // Both inputs must end as the same uncompressed bytes.
    EXPECT_EQ(lap->Telemetry, blob);
  }
}

TEST(PrepareTest, BodiesThatAreNotALapFail) {
  Candidate c;
  auto blob = LapBlob({0.1, 0.2, 0.3});
  auto truncated = blob;
  // Dropping five bytes cuts the blob short at its end, while its start stays intact.
  truncated.resize(blob.size() - 5);
  auto gz = *kivotelemetry::Gzipped(blob);
  gz.resize(gz.size() / 2);
  const std::string html = "<html>not found</html>";
  const std::pair<kivotelemetry::Bytes, std::string> cases[] = {
      {truncated, ""},
      {gz, "gzip: "},
      {kivotelemetry::Bytes(html.begin(), html.end()), ""},
      {{}, ""},
      {fx::Blob({fx::MakeChannel<float>("speed", {1, 2})}), "the lap has no lap distance"},
      {LapBlob({0.2, 0.2, 0.2}), "the lap has too little telemetry"},
  };
  // Each expected text is matched as a prefix, since the gzip error carries on with detail of its
  // own.
  for (const auto& [bytes, message] : cases) {
    auto lap = Prepare(c, bytes);
    ASSERT_FALSE(lap) << message;
    EXPECT_TRUE(lap.error().message().starts_with(message)) << lap.error().message();
  }
}

}  // namespace
}  // namespace kivo::reference
