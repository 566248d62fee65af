#include "pkg/kivotelemetry/gzip.h"

#include <random>

#include <gtest/gtest.h>

namespace kivo::kivotelemetry {
namespace {

Bytes Sample(std::size_t n) {
  std::mt19937 rng(1);
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 7 == 0 ? rng() : i / 64);
  return out;
}

// The stream itself (sizes, members, damage) is tested with base's gzip.
TEST(GzipTest, RoundTripsAndPassesTheGzipErrorOn) {
  Bytes plain = Sample(300000);
  auto packed = Gzipped(plain);
  ASSERT_TRUE(packed);
  EXPECT_EQ((*packed)[0], 0x1F);
  EXPECT_EQ((*packed)[1], 0x8B);
  auto back = Uncompressed(*packed);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, plain);

  auto damaged = Uncompressed(Bytes{0x1F, 0x8B, 0x01, 0x02, 0x03});
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().message().starts_with("gzip: ")) << damaged.error().message();
}

TEST(GzipTest, PlainBytesComeBackUnchanged) {
  for (const Bytes& plain : {Bytes{}, Bytes{0x1F}, Bytes{0x01, 0x02, 0x03}, Bytes{0x8B, 0x1F}}) {
    auto back = Uncompressed(plain);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
  }
}

// A downloaded blob is outside input: a small stream must not make the reader
// ask for unbounded memory. Members of 1 MiB of zeros (about 1 KB each) reach
// the limit exactly, and one more passes it.
TEST(GzipTest, OutputIsCappedForLapBlobs) {
  const Bytes member = *Gzipped(Bytes(1 << 20, 0));
  const std::size_t members = kMaxUncompressedLap >> 20;
  Bytes stream;
  for (std::size_t i = 0; i < members; ++i) stream.insert(stream.end(), member.begin(), member.end());
  auto atLimit = Uncompressed(stream);
  ASSERT_TRUE(atLimit) << atLimit.error().message();
  EXPECT_EQ(atLimit->size(), kMaxUncompressedLap);

  stream.insert(stream.end(), member.begin(), member.end());
  ASSERT_LT(stream.size(), 100000u);
  auto beyond = Uncompressed(stream);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "gzip: output exceeds the limit of 67108864 bytes");
}

}  // namespace
}  // namespace kivo::kivotelemetry
