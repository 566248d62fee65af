/*
 * Round-trips data through Gzip and Gunzip and checks where Gunzip must refuse: output past the
 * limit, a wrong size in the trailer, and damaged or cut streams. The inputs are generated, so the
 * same plain bytes are packed on each run, and the faulty streams come mainly from editing good
 * ones.
 */
#include "pkg/base/gzip.h"

#include <random>

#include <gtest/gtest.h>

namespace kivo::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixed seed repeats the data. One byte in seven is random and the rest change every 64
// positions, so the result packs, but not to almost nothing.
Bytes Sample(std::size_t n) {
  std::mt19937 rng(1);
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 7 == 0 ? rng() : i / 64);
  return out;
}

// A gzip member ends with its plain length in four bytes, lowest first; this overwrites them.
void SetTrailerSize(Bytes& gz, std::uint32_t size) {
  for (int i = 0; i < 4; ++i) gz[gz.size() - 4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
}

TEST(GunzipTest, RoundTripsAnySizeWithinTheLimit) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{300000}}) {
    Bytes plain = Sample(n);
    auto packed = Gzip(plain);
    ASSERT_TRUE(packed);
    EXPECT_TRUE(IsGzip(*packed));
    auto back = Gunzip(*packed, n);  // a limit of exactly the size is enough
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain) << n;
  }
}

TEST(GunzipTest, OutputBeyondTheLimitIsRefused) {
  const Bytes zeros(1 << 20, 0);
  const Bytes packed = *Gzip(zeros);
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, zeros.size() - 1}) {
    auto result = Gunzip(packed, limit);
    ASSERT_FALSE(result) << limit;
    EXPECT_EQ(result.error().message(), fmt::format("gzip: output exceeds the limit of {} bytes", limit));
  }
}

// The trailer only sizes the output; a wrong one is never trusted.
TEST(GunzipTest, ATrailerSizeThatLiesIsCaughtByTheLengthCheck) {
  const Bytes plain = Sample(200000);
  for (std::uint32_t claimed : {0u, 1u, 100000u, 4000000000u}) {
    Bytes packed = *Gzip(plain);
    SetTrailerSize(packed, claimed);
    // zlib checks the length too: the stream is damaged, but no claim is trusted
    // beyond the limit or what the input can hold.
    auto result = Gunzip(packed, 1 << 20);
    ASSERT_FALSE(result) << claimed;
    EXPECT_EQ(result.error().message(), "gzip: incorrect length check");
  }
}

TEST(GunzipTest, ConcatenatedMembersReadAsOneStream) {
  Bytes a = Sample(5000);
  Bytes b = {'t', 'a', 'i', 'l'};
  Bytes joined = *Gzip(a);
  Bytes second = *Gzip(b);
  joined.insert(joined.end(), second.begin(), second.end());
  a.insert(a.end(), b.begin(), b.end());
  // The last trailer says 4, so the output starts at 4 bytes and has to grow to 5004, the limit.
  auto back = Gunzip(joined, a.size());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, a);
  EXPECT_FALSE(Gunzip(joined, a.size() - 1));
}

TEST(GunzipTest, DamagedStreamsFail) {
  Bytes good = *Gzip(Sample(20000));
  Bytes not_gzip = {0x1F, 0x8B, 0x01, 0x02, 0x03};
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes no_trailer(good.begin(), good.end() - 4);
  Bytes corrupt = good;
  corrupt[good.size() / 2] ^= 0xFF;
  Bytes bad_crc = good;
  // The last eight bytes are the CRC and then the length, so this flips a bit in the CRC.
  bad_crc[good.size() - 6] ^= 0x01;
  Bytes trailing = good;
  // A byte after a complete member must begin another member, and a lone zero does not.
  trailing.push_back(0x00);
  for (const Bytes* bytes : {&not_gzip, &truncated, &no_trailer, &corrupt, &bad_crc, &trailing}) {
    auto result = Gunzip(*bytes, 1 << 20);
    ASSERT_FALSE(result) << bytes->size();
    EXPECT_TRUE(result.error().message().starts_with("gzip: ")) << result.error().message();
  }
}

}  // namespace
}  // namespace kivo::base
