#include "pkg/kivotelemetry/decode.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "pkg/kivotelemetry/endian.h"
#include "pkg/kivotelemetry/fixture.h"
#include "pkg/kivotelemetry/gzip.h"
#include "pkg/kivotelemetry/pack.h"

namespace kivo::kivotelemetry {
namespace {

using fixture::Blob;
using fixture::MakeChannel;

std::string ErrorOf(const Bytes& blob) {
  auto result = DecodeTelemetry(blob);
  return result ? "no error" : result.error().message();
}

void PutU16(Bytes& blob, std::size_t at, std::uint16_t v) { detail::Store(blob.data() + at, v, std::endian::big); }
void PutU32(Bytes& blob, std::size_t at, std::uint32_t v) { detail::Store(blob.data() + at, v, std::endian::big); }

Bytes ThreeChannels() {
  return Blob({MakeChannel<float>("speed", {1.5f, 2.5f}, 10), MakeChannel<std::int32_t>("gear", {-1, 0, 3}, 10),
               MakeChannel<double>("latitude", {51.5, -0.25}, 10)});
}

TEST(DecodeTest, DecodesEachSampleKindWithItsScaling) {
  Bytes blob = Blob({MakeChannel<float>("throttle", {0.25f, 1.0f}, 60), MakeChannel<std::int32_t>("gear", {-1, 4}),
                     MakeChannel<double>("latitude", {51.123456789}), MakeChannel<float>("lapDistance", {})});
  // throttle: Mul 100, and Scale 0 reads as 1; gear gets a Shift of 2.
  PutU16(blob, 7 + 22, 0);
  PutU16(blob, 7 + 70 + 18, 2);
  auto decoded = DecodeTelemetry(blob);
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->size(), 4u);
  const DecodedChannel& throttle = decoded->at("throttle");
  EXPECT_EQ(throttle.Unit, "%");
  EXPECT_EQ(throttle.Freq, 60);
  EXPECT_EQ(throttle.Values, (std::vector<double>{25, 100}));
  EXPECT_EQ(decoded->at("gear").Values, (std::vector<double>{1, 6}));
  EXPECT_EQ(decoded->at("latitude").Values, (std::vector<double>{51.123456789}));
  EXPECT_TRUE(decoded->at("lapDistance").Values.empty());
}

TEST(DecodeTest, AcceptsGzippedAndPackedForms) {
  Bytes blob = ThreeChannels();
  auto plain = DecodeTelemetry(blob);
  ASSERT_TRUE(plain);
  for (int version : {2, 3}) {
    Bytes packed = *Pack(blob, version);
    for (const Bytes& form : {packed, *Gzipped(packed)}) {
      auto decoded = DecodeTelemetry(form);
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(decoded->at("gear").Values, plain->at("gear").Values);
      EXPECT_EQ(decoded->at("speed").Values, plain->at("speed").Values);
      EXPECT_EQ(decoded->at("latitude").Values, plain->at("latitude").Values);
    }
  }
}

TEST(DecodeTest, LaterChannelOfTheSameNameWins) {
  auto decoded = DecodeTelemetry(Blob({MakeChannel<float>("speed", {1}), MakeChannel<float>("speed", {2, 3})}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->at("speed").Values, (std::vector<double>{2, 3}));
}

TEST(DecodeTest, FollowsTheNextAddrChain) {
  Bytes blob = ThreeChannels();
  // Two channels, and the first header points straight at the third: the second is never read.
  PutU16(blob, 1, 2);
  PutU32(blob, 7, 7 + 140);
  auto decoded = DecodeTelemetry(blob);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->size(), 2u);
  EXPECT_TRUE(decoded->contains("latitude"));
  EXPECT_FALSE(decoded->contains("gear"));
}

// `count` headers at their fixed positions, all over the same samples.
Bytes SharedSamples(std::uint16_t count, std::size_t samples) {
  Bytes blob = Blob(std::vector<ChannelWithData>(count, MakeChannel<float>("speed", {})));
  const std::uint32_t data = static_cast<std::uint32_t>(blob.size());
  for (std::size_t k = 0; k < count; ++k) {
    PutU32(blob, 7 + 70 * k + 4, data);
    PutU32(blob, 7 + 70 * k + 8, static_cast<std::uint32_t>(samples));
  }
  blob.resize(data + samples * 4);
  return blob;
}

// Headers over shared samples, or a chain that comes back to a header, would
// make a small blob cost far more than its size; both are refused.
TEST(DecodeTest, RefusesMoreWorkThanTheBlobHolds) {
  Bytes shared = SharedSamples(2, 100);
  EXPECT_EQ(ErrorOf(shared), "channel speed takes more bytes than the telemetry holds");

  // A few kilobytes of gzip that would ask for 65,535 channels of 40,000 values each.
  Bytes bomb = SharedSamples(65535, 40000);
  EXPECT_EQ(ErrorOf(*Gzipped(bomb)), "channel speed takes more bytes than the telemetry holds");
  bomb[0] = 3;
  EXPECT_EQ(ErrorOf(*Gzipped(bomb)), "channel speed takes more bytes than the telemetry holds");

  // One header that is its own successor, asked for 65,535 times.
  Bytes loop = Blob({MakeChannel<float>("speed", std::vector<float>(250, 1.5f))});
  PutU16(loop, 1, 65535);
  PutU32(loop, 7, 7);
  EXPECT_EQ(ErrorOf(loop), "channel 1's header comes round again");
  // A longer loop: the third header leads back to the second.
  Bytes three = ThreeChannels();
  PutU16(three, 1, 4);
  PutU32(three, 7 + 140, 7 + 70);
  EXPECT_EQ(ErrorOf(three), "channel 3's header comes round again");
}

TEST(DecodeTest, Errors) {
  Bytes blob = ThreeChannels();
  EXPECT_EQ(ErrorOf(Bytes(6, 1)), "telemetry too short for its header");
  Bytes v4 = blob;
  v4[0] = 4;
  EXPECT_EQ(ErrorOf(v4), "unknown telemetry version 4");

  Bytes two = Blob({MakeChannel<float>("speed", {}), MakeChannel<float>("rpm", {})});
  PutU32(two, 7, static_cast<std::uint32_t>(two.size() - 69));
  EXPECT_EQ(ErrorOf(two), "channel 1's header is outside the telemetry");

  Bytes short_type = blob;
  PutU16(short_type, 7 + 14, 2);
  EXPECT_EQ(ErrorOf(short_type), "channel speed has an unknown data type 7 (2 bytes)");
  Bytes int8 = blob;
  PutU16(int8, 7 + 70 + 14, 8);
  PutU32(int8, 7 + 70 + 8, 1);
  EXPECT_EQ(ErrorOf(int8), "channel gear has an unknown data type 5 (8 bytes)");

  Bytes beyond = blob;
  PutU32(beyond, 7 + 8, 100);
  EXPECT_EQ(ErrorOf(beyond), "channel speed's samples are outside the telemetry");
  // 0x40000000 samples of 4 bytes wrap to 0 in 32 bits; the check must not.
  Bytes wrapping = blob;
  PutU32(wrapping, 7 + 8, 0x40000000);
  EXPECT_EQ(ErrorOf(wrapping), "channel speed's samples are outside the telemetry");
  Bytes far_pointer = blob;
  PutU32(far_pointer, 7 + 4, 0xFFFFFFFF);
  EXPECT_EQ(ErrorOf(far_pointer), "channel speed's samples are outside the telemetry");

  Bytes gzip_garbage = {0x1F, 0x8B, 0, 0, 0};
  EXPECT_TRUE(ErrorOf(gzip_garbage).starts_with("gzip: "));
}

// Whatever the damage, decoding answers with channels or an error and never
// reads outside the blob (the sanitizers watch).
TEST(DecodeTest, TruncatedAndMutatedBlobsNeverReadOutside) {
  Bytes blob = ThreeChannels();
  for (std::size_t n = 0; n < blob.size(); ++n) {
    EXPECT_FALSE(DecodeTelemetry(std::span(blob).first(n))) << "cut to " << n << " bytes";
  }
  std::mt19937 rng(3);
  for (const Bytes& base : {blob, *Pack(blob, 3)}) {
    for (int i = 0; i < 3000; ++i) {
      Bytes mutated = base;
      for (int flips = 0; flips < 3; ++flips) mutated[rng() % mutated.size()] = static_cast<std::uint8_t>(rng());
      (void)DecodeTelemetry(mutated);  // an answer or an error: both are right here
    }
  }
}

}  // namespace
}  // namespace kivo::kivotelemetry
