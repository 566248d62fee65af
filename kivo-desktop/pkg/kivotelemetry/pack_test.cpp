/*
 * Checks telemetry packing from both ends: small blobs against bytes worked out by hand, and
 * larger ones by unpacking them and comparing with the input. Blobs come from the fixture helpers
 * as version 1, go through Pack or Packed, and return through Unpacked; tests that need an odd or
 * damaged blob overwrite header bytes in between. Header offsets are written as 7 for the blob
 * header, plus 70 for each earlier channel, plus the field's place in its own header. Random data
 * uses fixed seeds, so a failure repeats.
 */
#include "pkg/kivotelemetry/pack.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "pkg/kivotelemetry/decode.h"
#include "pkg/kivotelemetry/endian.h"
#include "pkg/kivotelemetry/fixture.h"

namespace kivo::kivotelemetry {
namespace {

using fixture::Blob;
using fixture::MakeChannel;

constexpr std::size_t kFirstSamples = 7 + 70;  // where a one-channel blob's samples start

std::uint16_t DataTypeOf(const Bytes& blob, std::size_t channel) {
  return detail::Load<std::uint16_t>(blob.data() + 7 + 70 * channel + 12, std::endian::big);
}

// Fits one-channel blobs only; with a second channel the result would begin with that channel's
// header.
Bytes SamplesOf(const Bytes& blob) { return Bytes(blob.begin() + kFirstSamples, blob.end()); }

TEST(PackTest, BytePlanesOfSuccessiveDifferences) {
  Bytes blob = Blob({MakeChannel<std::int32_t>("gear", {1, 3, 2})});
  for (int version : {2, 3}) {
    auto packed = Pack(blob, version);
    ASSERT_TRUE(packed);
    EXPECT_EQ((*packed)[0], version);
    EXPECT_EQ(DataTypeOf(*packed, 0), kDataTypeInt);
    // The differences are 1, 2 and -1, and -1 is 0xFFFFFFFF. The low bytes 01 02 FF come first,
    // then three planes of 00 00 FF. Version 3 gives the same bytes because an integer channel
    // never takes the decimal step.
    EXPECT_EQ(SamplesOf(*packed), (Bytes{0x01, 0x02, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF}));
  }
}

TEST(PackTest, DecimalsAsBitPlanesOfZigzaggedSecondDifferences) {
  Bytes blob = Blob({MakeChannel<float>("speed", {1.0f, 1.5f, 2.0f})});
  auto packed = Packed(blob);
  ASSERT_TRUE(packed);
  EXPECT_EQ(DataTypeOf(*packed, 0), kDataTypeDecimal);
  // At 3 decimals the integers are 1000, 1500 and 2000. Their second differences, starting from
  // zeros, are 1000, -500 and 0, which zigzag to 2000, 999 and 0. Bits 0, 1 and 2 of those are
  // each 0,1,0 across the samples, and with the least significant bit first that fills the first
  // byte as 0x92.
  EXPECT_EQ(SamplesOf(*packed), (Bytes{0x92, 0x10, 0x6D, 0x5B, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Compares from the channel count up to the DataType field; the version byte before that range
  // and the DataType after it are the ones meant to change.
  EXPECT_EQ(Bytes(packed->begin() + 1, packed->begin() + kFirstSamples - 70 + 12),
            Bytes(blob.begin() + 1, blob.begin() + kFirstSamples - 70 + 12))
      << "nothing else in the headers changes";

  auto v2 = Pack(blob, 2);
  ASSERT_TRUE(v2);
  EXPECT_EQ(DataTypeOf(*v2, 0), kDataTypeFloat) << "version 2 has no decimal step";

  auto back = Unpacked(*packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, blob) << "these values are exact at 3 decimals";
}

// The bit stream written bit by bit, as the layout describes it: bit b of
// z[k] is stream bit b*N + k, least significant bit first in each byte.
template <class U>
Bytes NaiveBitPlanes(const std::vector<std::int64_t>& m) {
  constexpr unsigned kWidth = 8 * sizeof(U);
  const std::size_t n = m.size();
  Bytes out(n * sizeof(U));
  U m1 = 0, m2 = 0;
  for (std::size_t k = 0; k < n; ++k) {
    U mk = static_cast<U>(m[k]);
    // Unsigned arithmetic wraps, so a negative second difference is kept modulo the width of U and
    // no step can overflow a signed type.
    U e = static_cast<U>(mk - static_cast<U>(2 * m1) + m2);
    m2 = m1;
    m1 = mk;
    // Zigzag puts the sign in bit 0, so 0, -1, 1, -2 become 0, 1, 2, 3 and small differences of
    // either sign leave the high planes zero.
    U z = static_cast<U>((e << 1) ^ (static_cast<U>(0) - (e >> (kWidth - 1))));
    for (unsigned b = 0; b < kWidth; ++b) {
      std::size_t bit = b * n + k;
      if ((z >> b) & 1) out[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  }
  return out;
}

// Every sample count, so the eight-at-a-time path meets every bit offset
// and every tail length; rpm carries no decimals and latitude nine.
TEST(PackTest, DecimalBitPlanesMatchTheLayoutForEverySampleCount) {
  std::mt19937 rng(17);
  for (std::size_t n = 1; n <= 70; ++n) {
    std::vector<float> rpm;
    std::vector<double> latitude;
    std::vector<std::int64_t> rpm_m, latitude_m;
    for (std::size_t i = 0; i < n; ++i) {
      // Dropping every third value by 2500 forces large second differences of both signs. The
      // results stay between 500 and 7999, whole numbers that a float holds exactly.
      std::int64_t r = 3000 + static_cast<std::int64_t>(rng() % 5000) - (i % 3 == 0 ? 2500 : 0);
      rpm.push_back(static_cast<float>(r));
      rpm_m.push_back(r);
      // About 51.5 billion does not fit in 32 bits, so this channel needs the 64-bit planes.
      std::int64_t nano = 51'500'000'000 + static_cast<std::int64_t>(rng() % 2'000'000) - 1'000'000;
      latitude.push_back(static_cast<double>(nano) / 1e9);
      latitude_m.push_back(nano);
    }
    Bytes blob = Blob({MakeChannel("rpm", rpm), MakeChannel("latitude", latitude)});
    Bytes packed = *Packed(blob);
    ASSERT_EQ(DataTypeOf(packed, 0), kDataTypeDecimal) << n;
    ASSERT_EQ(DataTypeOf(packed, 1), kDataTypeDecimal) << n;
    // The samples follow two 70-byte headers, with all of rpm before latitude.
    const std::size_t rpm_at = 7 + 140;
    const std::size_t latitude_at = rpm_at + 4 * n;
    EXPECT_EQ(Bytes(packed.begin() + rpm_at, packed.begin() + latitude_at), NaiveBitPlanes<std::uint32_t>(rpm_m)) << n;
    EXPECT_EQ(Bytes(packed.begin() + latitude_at, packed.end()), NaiveBitPlanes<std::uint64_t>(latitude_m)) << n;
    EXPECT_EQ(*Unpacked(packed), blob) << n;
  }
}

TEST(PackTest, NaNFallsBackToBytePlanesAndComesBackExactly) {
  float nan_with_payload;
  // A quiet NaN with extra bits set, so a decoder that merely produced some NaN would not match.
  // The range test in EncodeDecimals rejects NaN, and byte planes work on the raw bits, which
  // keeps them.
  std::uint32_t bits = 0x7FC01234;
  std::memcpy(&nan_with_payload, &bits, 4);
  Bytes blob = Blob({MakeChannel<float>("speed", {1.0f, nan_with_payload, 2.0f})});
  auto packed = Packed(blob);
  ASSERT_TRUE(packed);
  EXPECT_EQ(DataTypeOf(*packed, 0), kDataTypeFloat);
  EXPECT_EQ(*Unpacked(*packed), blob);
}

TEST(PackTest, ChannelsStoredAsBytePlanesComeBackExactly) {
  const float inf = std::numeric_limits<float>::infinity();
  for (const Bytes& blob : {
           // The integer speed stops at the DataType check, while the infinite and the oversized
           // one stop at the range test. EncodeDecimals writes its output only after all samples
           // have passed, so the fallback to byte planes starts from an untouched copy.
           Blob({MakeChannel<double>("time", {0.1, 0.2})}), Blob({MakeChannel<float>("absActive", {0, 1})}),
           Blob({MakeChannel<float>("gear", {1, 2})}), Blob({MakeChannel<float>("notInTheCatalogue", {1, 2})}),
           Blob({MakeChannel<std::int32_t>("speed", {1, 2})}), Blob({MakeChannel<float>("speed", {1, inf})}),
           Blob({MakeChannel<float>("speed", {3e6f})}),  // 3e9 at 3 decimals: beyond 32 bits
       }) {
    auto packed = Packed(blob);
    ASSERT_TRUE(packed);
    EXPECT_NE(DataTypeOf(*packed, 0), kDataTypeDecimal);
    EXPECT_EQ(*Unpacked(*packed), blob);
  }
  // Values with more decimals than the channel carries are still decimals: rounding is the allowed loss.
  EXPECT_EQ(DataTypeOf(*Packed(Blob({MakeChannel<float>("speed", {0.1234f})})), 0), kDataTypeDecimal);
}

TEST(PackTest, ScalingThatCannotBeUndoneIsNeverDecimal) {
  for (std::size_t field : {20u, 22u}) {  // Mul, Scale
    Bytes blob = Blob({MakeChannel<float>("speed", {1, 2})});
    detail::Store<std::uint16_t>(blob.data() + 7 + field, 0, std::endian::big);
    EXPECT_EQ(DataTypeOf(*Packed(blob), 0), kDataTypeFloat) << field;
  }
  Bytes many_decimals = Blob({MakeChannel<float>("speed", {0})});
  // The table of powers ends at 10^22, so 23 is the first Dps without an entry.
  detail::Store<std::uint16_t>(many_decimals.data() + 7 + 24, 23, std::endian::big);
  EXPECT_EQ(DataTypeOf(*Packed(many_decimals), 0), kDataTypeFloat);
}

TEST(PackTest, UnpackingADecimalChannelWithoutScalingFails) {
  Bytes blob = Blob({MakeChannel<float>("speed", {1, 2})});
  Bytes packed = *Packed(blob);
  ASSERT_EQ(DataTypeOf(packed, 0), kDataTypeDecimal);
  // Mul is cleared after packing, so DataType still says decimal while the scaling has become
  // impossible to undo.
  detail::Store<std::uint16_t>(packed.data() + 7 + 20, 0, std::endian::big);
  auto result = Unpacked(packed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "channel \"speed\" is decimal, but its scaling can't be undone");

  // Replaces the first letter of the name, at offset 26 of the header, to show that the message
  // escapes a quote inside a name.
  packed.data()[7 + 26] = '"';
  EXPECT_EQ(Unpacked(packed).error().message(), "channel \"\\\"peed\" is decimal, but its scaling can't be undone");

  // Marked as version 2, the same bytes are read as byte planes whatever DataType says, so the
  // zero Mul no longer matters.
  Bytes v2 = packed;
  v2[0] = 2;
  EXPECT_TRUE(Unpacked(v2)) << "only version 3 has decimal channels";
}

TEST(PackTest, VersionErrors) {
  Bytes blob = Blob({MakeChannel<float>("speed", {1})});
  // Six bytes of value 1 carry the right version but are one short of the 7-byte header.
  EXPECT_EQ(Packed(Bytes(6, 1)).error().message(), "not version 1 telemetry");
  Bytes v2 = blob;
  v2[0] = 2;
  EXPECT_EQ(Packed(v2).error().message(), "not version 1 telemetry");
  EXPECT_EQ(Pack(blob, 4).error().message(), "unknown telemetry version 4");
  // The length is checked before the version, so a short blob gets this message whatever its first
  // byte is.
  EXPECT_EQ(Unpacked(Bytes(6, 2)).error().message(), "telemetry too short for its header");
  Bytes v4 = blob;
  v4[0] = 4;
  EXPECT_EQ(Unpacked(v4).error().message(), "unknown telemetry version 4");
  Bytes v0 = blob;
  v0[0] = 0;
  EXPECT_EQ(Unpacked(v0).error().message(), "unknown telemetry version 0");
  EXPECT_EQ(*Unpacked(blob), blob) << "version 1 comes back as the same bytes";
}

TEST(PackTest, BlocksOutsideTheRulesAreLeftAsTheyAre) {
  Bytes blob = Blob({MakeChannel<float>("speed", {1, 2, 3}), MakeChannel<float>("rpm", {}),
                     MakeChannel<float>("brake", {0.5f, 0.25f})});
  // speed claims more samples than the blob holds; brake's samples are 2 bytes wide; rpm has none.
  detail::Store<std::uint32_t>(blob.data() + 7 + 8, 1000, std::endian::big);
  // Sets DataLen in the third header; FindBlocks accepts only widths 4 and 8.
  detail::Store<std::uint16_t>(blob.data() + 7 + 140 + 14, 2, std::endian::big);
  for (int version : {2, 3}) {
    Bytes packed = *Pack(blob, version);
    Bytes expected = blob;
    expected[0] = static_cast<std::uint8_t>(version);
    EXPECT_EQ(packed, expected);
    Bytes unpacked = *Unpacked(packed);
    EXPECT_EQ(unpacked, blob);
  }
  // Headers past the end of the blob end the search without harm.
  Bytes cut = Blob({MakeChannel<float>("speed", {1})});
  // The blob is 7 + 70 + 4 = 81 bytes, and a second header would have to end at 147, so the search
  // stops after the first despite the claimed 500.
  detail::Store<std::uint16_t>(cut.data() + 1, 500, std::endian::big);
  EXPECT_TRUE(Packed(cut));
  EXPECT_TRUE(Unpacked(*Packed(cut)));
}

// Headers at fixed positions that all point at one run of samples would have
// each pass over it again; such a blob is refused in both directions.
TEST(PackTest, SharedSamplesAreRefused) {
  std::vector<ChannelWithData> channels(3, MakeChannel<float>("speed", std::vector<float>(50, 2.0f)));
  Bytes blob = Blob(channels);
  for (std::size_t k = 1; k < 3; ++k) {
    // Points DataPtr of the second and third channels at the first one's samples, right behind the
    // three headers.
    detail::Store<std::uint32_t>(blob.data() + 7 + 70 * k + 4, 7 + 70 * 3, std::endian::big);
  }
  // Sharing is harmless while the total still fits the blob.
  EXPECT_TRUE(Packed(blob));
  // Each channel counts 70 + 200 = 270 bytes. At full size the three make 810, exactly what
  // follows the blob header, so they pass. After the cut only 410 remain, and the second channel
  // brings the count to 540.
  blob.resize(7 + 70 * 3 + 50 * 4);
  const std::string refused = "channel speed takes more bytes than the telemetry holds";
  EXPECT_EQ(Packed(blob).error().message(), refused);
  Bytes v2 = blob;
  v2[0] = 2;
  EXPECT_EQ(Unpacked(v2).error().message(), refused);
}

// Random laps: version 2 comes back bit for bit; version 3 comes back with
// decimal channels rounded to their decimals, which packs to the same bytes again.
TEST(PackTest, RandomLapsRoundTrip) {
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0, 1);
  for (int lap = 0; lap < 40; ++lap) {
    std::size_t n = rng() % 300;
    std::vector<float> speed, brake, wild;
    std::vector<double> lat, time;
    std::vector<std::int32_t> gear;
    double v = 50;
    for (std::size_t i = 0; i < n; ++i) {
      v += noise(rng);
      speed.push_back(static_cast<float>(v));
      brake.push_back(static_cast<float>(std::fabs(std::sin(i * 0.1))));
      // Random bit patterns include NaNs, infinities and subnormals, which plain random numbers
      // would hardly ever give.
      std::uint32_t bits = static_cast<std::uint32_t>(rng());
      float w;
      std::memcpy(&w, &bits, 4);
      wild.push_back(w);
      lat.push_back(51.5 + i * 1e-6 + noise(rng) * 1e-7);
      time.push_back(i / 60.0);
      gear.push_back(static_cast<std::int32_t>(rng() % 7) - 1);
    }
    Bytes blob = Blob({MakeChannel("speed", speed), MakeChannel("brake", brake), MakeChannel("yaw", wild),
                       MakeChannel("latitude", lat), MakeChannel("time", time), MakeChannel("gear", gear)});
    Bytes v2 = *Pack(blob, 2);
    ASSERT_EQ(v2.size(), blob.size());
    EXPECT_EQ(*Unpacked(v2), blob);

    Bytes v3 = *Packed(blob);
    ASSERT_EQ(v3.size(), blob.size());
    Bytes back = *Unpacked(v3);
    // Holds because EncodeDecimals accepts a channel only if its decoded values round back to the
    // same integers, and byte planes lose nothing.
    EXPECT_EQ(*Packed(back), v3) << "decimal values decode and re-encode to themselves";
    auto original = *DecodeTelemetry(blob);
    auto restored = *DecodeTelemetry(back);
    EXPECT_EQ(restored.at("time").Values, original.at("time").Values);
    EXPECT_EQ(restored.at("gear").Values, original.at("gear").Values);
    for (std::size_t i = 0; i < n; ++i) {
      // Rounding to 3 decimals moves a value by at most half of 0.001; the small extra term leaves
      // room for float precision. Latitude has the same bound at nine decimals.
      EXPECT_NEAR(restored.at("speed").Values[i], original.at("speed").Values[i], 0.0005 + 1e-5);
      EXPECT_NEAR(restored.at("latitude").Values[i], original.at("latitude").Values[i], 0.5e-9 + 1e-15);
    }
  }
}

// Packing and unpacking keep the size: whatever they make of damaged bytes
// is a blob of the version asked for, as long as its input, or a refusal.
void ExpectSameSizeOrRefused(const Result<Bytes>& made, std::size_t size, std::uint8_t version) {
  if (!made) return;
  // Stops this helper before the first byte is looked at; the calling test carries on with its
  // next blob.
  ASSERT_EQ(made->size(), size);
  if (size > 0) {
    EXPECT_EQ((*made)[0], version);
  }
}

TEST(PackTest, DamagedPackedBlobsNeverReadOutside) {
  std::vector<float> speed(50);
  for (std::size_t i = 0; i < speed.size(); ++i) speed[i] = static_cast<float>(i) * 0.5f;
  Bytes packed = *Packed(Blob({MakeChannel("speed", speed), MakeChannel<double>("latitude", {1, 2, 3})}));
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    Bytes mutated = packed;
    for (int flips = 0; flips < 3; ++flips) mutated[rng() % mutated.size()] = static_cast<std::uint8_t>(rng());
    // Forces a packed version, 2 or 3, so the damage reaches the header search and the decoders
    // instead of ending at the version check.
    mutated[0] = static_cast<std::uint8_t>(2 + rng() % 2);
    ExpectSameSizeOrRefused(Unpacked(mutated), mutated.size(), 1);
    // The same damaged headers now go through the packing side, whose result must carry version 3.
    mutated[0] = 1;
    ExpectSameSizeOrRefused(Packed(mutated), mutated.size(), 3);
  }
  // Tries each shorter prefix, cutting through the blob header, the channel headers and the
  // samples in turn; those under 7 bytes are refused.
  for (std::size_t n = 0; n < packed.size(); ++n) ExpectSameSizeOrRefused(Unpacked(std::span(packed).first(n)), n, 1);
}

}  // namespace
}  // namespace kivo::kivotelemetry
