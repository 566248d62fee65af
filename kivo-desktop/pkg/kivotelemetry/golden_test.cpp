// The golden lap blobs in testdata/kivotelemetry are written by this code and
// read by the page library's tests too: any change to them is a format change.
// KIVO_UPDATE_GOLDEN=1 rewrites them.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "pkg/kivotelemetry/decode.h"
#include "pkg/kivotelemetry/fixture.h"
#include "pkg/kivotelemetry/gzip.h"
#include "pkg/kivotelemetry/pack.h"

namespace kivo::kivotelemetry {
namespace {

using fixture::Blob;
using fixture::MakeChannel;

constexpr int kSamples = 125;  // 12.5 s at 10 Hz; not a multiple of 8, so bit planes start mid-byte

// Plain arithmetic only, so the values do not depend on the maths library.
Bytes GoldenLap() {
  // Doubles, floats and 32-bit integers all occur, so the golden files cover each sample type that
  // MakeChannel takes.
  std::vector<double> time, latitude, longitude;
  std::vector<float> speed, throttle, brake, rpm, lap_distance, steering, lap_distance_abs;
  std::vector<std::int32_t> gear;
  for (int i = 0; i < kSamples; ++i) {
    double t = i / 10.0;
    time.push_back(t);
    // A curve that climbs from 30 to its peak of 70 at sample 100, then falls to about 67.7 at the
    // end.
    double v = 30 + 0.8 * i - 0.004 * i * i;
    speed.push_back(static_cast<float>(v));
    throttle.push_back(i < 60 ? 1.0f : (i < 80 ? 0.0f : static_cast<float>((i - 80) / 40.0)));
    // Brake starts at 1 at sample 60 and drops by 0.05 a sample to 0.05 at sample 79, just while
    // the throttle is 0.
    brake.push_back(i >= 60 && i < 80 ? static_cast<float>((80 - i) / 20.0) : 0.0f);
    // A sawtooth from 4000 to 5087.5. Odd steps end in .5, the largest error that rounding to
    // rpm's 0 decimals can make.
    rpm.push_back(static_cast<float>(4000 + 37.5 * (i % 30)));
    gear.push_back(2 + i / 30);
    lap_distance.push_back(static_cast<float>(i / 400.0));
    // This name has no entry in the format table, so the lap also holds a channel with the default
    // format.
    lap_distance_abs.push_back(static_cast<float>(i * 13.25));
    // The single NaN at sample 42 has to survive every packed form.
    steering.push_back(i == 42 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>((i % 20 - 10) / 100.0));
    latitude.push_back(50.437 + i * 0.0000123);
    longitude.push_back(5.971 - i * 0.0000087);
  }
  // The channel order is part of the golden bytes; reordering this list changes every file.
  return Blob({MakeChannel("time", time, 10), MakeChannel("speed", speed, 10), MakeChannel("throttle", throttle, 10),
               MakeChannel("brake", brake, 10), MakeChannel("rpm", rpm, 10), MakeChannel("gear", gear, 10),
               MakeChannel("lapDistance", lap_distance, 10), MakeChannel("lapDistanceAbs", lap_distance_abs, 10),
               MakeChannel("steeringAngle", steering, 10), MakeChannel("latitude", latitude, 10),
               MakeChannel("longitude", longitude, 10)});
}

std::string PathOf(const std::string& name) { return std::string(KIVO_SOURCE_DIR) + "/testdata/kivotelemetry/" + name; }

// A file that cannot be opened gives empty Bytes, so the comparison or the decoding fails rather
// than the read itself.
Bytes ReadFile(const std::string& name) {
  std::ifstream in(PathOf(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void CheckGolden(const std::string& name, const Bytes& bytes) {
  if (std::getenv("KIVO_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is closed at the end of this statement, so the read below sees the
    // complete file. The comparison runs in update mode too and shows a write that failed.
    std::ofstream(PathOf(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  EXPECT_EQ(ReadFile(name), bytes) << name << " differs from what the code writes";
}

TEST(GoldenTest, LapBlobsMatchTheirFilesByteForByte) {
  Bytes v1 = GoldenLap();
  Bytes v2 = *Pack(v1, 2);
  Bytes v3 = *Packed(v1);
  CheckGolden("lap-v1.bin", v1);
  CheckGolden("lap-v2.bin", v2);
  CheckGolden("lap-v3.bin", v3);
  // The .gz files pin the compressor's output as well: other, equally valid gzip bytes fail here
  // even when the blob inside is the same.
  CheckGolden("lap-v1.bin.gz", *Gzipped(v1));
  CheckGolden("lap-v2.bin.gz", *Gzipped(v2));
  CheckGolden("lap-v3.bin.gz", *Gzipped(v3));
  // Has a file of its own because rounded channels need not unpack to the exact samples of version
  // 1.
  CheckGolden("lap-v3-unpacked.bin", *Unpacked(v3));
}

TEST(GoldenTest, EveryFormDecodesToTheSameLap) {
  auto plain = DecodeTelemetry(ReadFile("lap-v1.bin"));
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->size(), 11u);
  EXPECT_EQ(plain->at("throttle").Values[0], 100);
  EXPECT_EQ(plain->at("gear").Values.back(), 6);
  for (const char* name : {"lap-v1.bin.gz", "lap-v2.bin", "lap-v2.bin.gz", "lap-v3.bin", "lap-v3.bin.gz"}) {
    auto decoded = DecodeTelemetry(ReadFile(name));
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().message();
    for (const auto& [channel, values] : *plain) {
      const auto& got = decoded->at(channel).Values;
      // Stops before the loop below could index past the shorter of the two.
      ASSERT_EQ(got.size(), values.Values.size()) << name << " " << channel;
      // Half a unit in the last stored decimal, scaled by Mul as the decoded value is: throttle
      // with Dps 2 and Mul 100 may be off by 0.5 / 100 * 100 = 0.5. The factor 1.0001 leaves room
      // for floating-point error when a value lies right at that limit.
      double tolerance = 0.5 / std::pow(10.0, FormatOf(channel).Dps) * FormatOf(channel).Mul * 1.0001;
      for (std::size_t i = 0; i < got.size(); ++i) {
        // NaN is never near anything, itself included, so it needs its own check.
        if (std::isnan(values.Values[i])) {
          EXPECT_TRUE(std::isnan(got[i])) << name << " " << channel << "[" << i << "]";
        } else {
          EXPECT_NEAR(got[i], values.Values[i], tolerance) << name << " " << channel << "[" << i << "]";
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivo::kivotelemetry
