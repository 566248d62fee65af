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

TEST(GzipTest, RoundTripsAnySize) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{300000}}) {
    Bytes plain = Sample(n);
    auto packed = Gzipped(plain);
    ASSERT_TRUE(packed);
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ((*packed)[0], 0x1F);
    EXPECT_EQ((*packed)[1], 0x8B);
    auto back = Uncompressed(*packed);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain) << n;
  }
}

TEST(GzipTest, PlainBytesComeBackUnchanged) {
  for (const Bytes& plain : {Bytes{}, Bytes{0x1F}, Bytes{0x01, 0x02, 0x03}, Bytes{0x8B, 0x1F}}) {
    auto back = Uncompressed(plain);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
  }
}

TEST(GzipTest, ConcatenatedMembersReadAsOneStream) {
  Bytes a = Sample(5000);
  Bytes b = {'t', 'a', 'i', 'l'};
  Bytes joined = *Gzipped(a);
  Bytes second = *Gzipped(b);
  joined.insert(joined.end(), second.begin(), second.end());
  auto back = Uncompressed(joined);
  ASSERT_TRUE(back) << back.error().message();
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(*back, a);
}

TEST(GzipTest, DamagedStreamsFail) {
  Bytes good = *Gzipped(Sample(20000));
  Bytes not_gzip = {0x1F, 0x8B, 0x01, 0x02, 0x03};
  Bytes truncated(good.begin(), good.begin() + good.size() / 2);
  Bytes no_trailer(good.begin(), good.end() - 4);
  Bytes corrupt = good;
  corrupt[good.size() / 2] ^= 0xFF;
  Bytes bad_crc = good;
  bad_crc[good.size() - 6] ^= 0x01;
  Bytes trailing = good;
  trailing.push_back(0x00);
  for (const Bytes* bytes : {&not_gzip, &truncated, &no_trailer, &corrupt, &bad_crc, &trailing}) {
    auto result = Uncompressed(*bytes);
    ASSERT_FALSE(result) << bytes->size();
    EXPECT_TRUE(result.error().message().starts_with("gzip: ")) << result.error().message();
  }
}

}  // namespace
}  // namespace kivo::kivotelemetry
