/*
 * Checks how single values are stored and read back, then how whole blocks are laid out. The value
 * tests go through putValue into an empty vector and compare the raw bytes, so size and content
 * are both covered. The block tests read at fixed byte offsets, which pins the layout
 * independently of the encoder's own arithmetic.
 */
#include "pkg/recording/block.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace kivo::recording {
namespace {

using channels::Type;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Starting from an empty vector makes the result's size the number of bytes the value took.
std::vector<std::uint8_t> Put(Type type, double v) {
  std::vector<std::uint8_t> out;
  putValue(out, type, v);
  return out;
}

template <class T>
T As(const std::vector<std::uint8_t>& bytes) {
  // A wrong size is reported but doesn't stop the test, so the copy below is limited to the bytes
  // that exist.
  EXPECT_EQ(bytes.size(), sizeof(T));
  T v{};
  std::memcpy(&v, bytes.data(), std::min(bytes.size(), sizeof(T)));
  return v;
}

TEST(PutValue, Bool) {
  // Negative zero compares equal to 0 and gives 0, while -0.5 gives 1 because it isn't truncated
  // first.
  struct Case {
    double in;
    std::uint8_t out;
  } cases[] = {{0, 0}, {kNaN, 0}, {-0.5, 1}, {kInf, 1}, {-kInf, 1}, {1, 1}, {-0.0, 0}};
  for (const auto& c : cases) EXPECT_EQ(As<std::uint8_t>(Put(Type::kBool, c.in)), c.out) << c.in;
}

TEST(PutValue, Integers) {
  // The range is tested before truncation: 2147483647.9 is below 2^31 and truncates to the
  // maximum, while 2147483648.0 is out of range and gives the minimum.
  struct Case32 {
    double in;
    std::int32_t out;
  } cases32[] = {{2.9, 2},
                 {-2.9, -2},
                 {kNaN, 0},
                 {3e9, INT32_MIN},
                 {-3e9, INT32_MIN},
                 {kInf, INT32_MIN},
                 {2147483647.9, INT32_MAX},
                 {2147483648.0, INT32_MIN},
                 {-2147483648.0, INT32_MIN}};
  for (const auto& c : cases32) EXPECT_EQ(As<std::int32_t>(Put(Type::kI32, c.in)), c.out) << c.in;
  // 9223372036854774784 is 2^63 - 1024, the largest double below 2^63; the next double is 2^63
  // itself, already out of range.
  struct Case64 {
    double in;
    std::int64_t out;
  } cases64[] = {{1e19, INT64_MIN},
                 {-1e19, INT64_MIN},
                 {kNaN, 0},
                 {-7.5, -7},
                 {9223372036854775808.0, INT64_MIN},
                 {9223372036854774784.0, 9223372036854774784LL}};
  for (const auto& c : cases64) EXPECT_EQ(As<std::int64_t>(Put(Type::kI64, c.in)), c.out) << c.in;
}

TEST(PutValue, FloatsRoundToF32AndOverflowToInfinity) {
  EXPECT_EQ(As<float>(Put(Type::kF32, 0.1)), 0.1f);
  EXPECT_TRUE(std::isnan(As<float>(Put(Type::kF32, kNaN))));
  EXPECT_EQ(As<float>(Put(Type::kF32, 1e39)), std::numeric_limits<float>::infinity());
  EXPECT_EQ(As<float>(Put(Type::kF32, -1e39)), -std::numeric_limits<float>::infinity());
  // Just above the largest f32, but rounding to it.
  EXPECT_EQ(As<float>(Put(Type::kF32, 0x1.fffffefp127)), std::numeric_limits<float>::max());
  EXPECT_EQ(As<double>(Put(Type::kF64, 0.1)), 0.1);
  // A code without a type must add no bytes, not even padding.
  EXPECT_TRUE(Put(static_cast<Type>(9), 1.0).empty());
}

TEST(GetValue, ReadsBackEachType) {
  // Each value is exact in its type, so equality holds after the round trip; 0.1 is paired with
  // f64 because f32 would change it.
  for (auto [type, v] :
       {std::pair{Type::kBool, 1.0}, {Type::kI32, -5.0}, {Type::kI64, 1e15}, {Type::kF32, 0.5}, {Type::kF64, 0.1}}) {
    auto bytes = Put(type, v);
    EXPECT_EQ(getValue(bytes.data(), type), v);
  }
  std::uint8_t zero[8] = {};
  EXPECT_TRUE(std::isnan(getValue(zero, static_cast<Type>(0))));
}

TEST(EncodeBlock, LayoutOfFourChannelsAndThreeSamples) {
  std::vector<ChannelInfo> chans = {
      {"throttle", Type::kF32}, {"gear", Type::kI32}, {"absActive", Type::kBool}, {"latitude", Type::kF64}};
  std::vector<double> times = {1.0, 1.5, 2.0};
  std::vector<std::vector<double>> cols = {{0.25, 0.5, 1}, {1, 2, 3}, {0, 1, 0}, {48.1, 48.2, 48.3}};
  auto block = EncodeBlock(chans, times, cols);
  // 8 bytes of head plus 3 samples of 8 + 4 + 4 + 1 + 8 = 25 bytes each.
  ASSERT_EQ(block.size(), 83u);
  EXPECT_EQ(blockSize(chans, 3), 83u);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "BLK1");
  std::uint32_t count;
  std::memcpy(&count, block.data() + 4, 4);
  EXPECT_EQ(count, 3u);
  double last;
  // Times start at byte 8, so the third is at 8 + 2 * 8 = 24.
  std::memcpy(&last, block.data() + 8 * 3, 8);
  EXPECT_EQ(last, 2.0);
  // Columns: f32 at 32, i32 at 44, bool at 56, f64 at 59.
  EXPECT_EQ(getValue(block.data() + 32 + 4, Type::kF32), 0.5);
  EXPECT_EQ(getValue(block.data() + 44 + 8, Type::kI32), 3);
  EXPECT_EQ(getValue(block.data() + 56 + 1, Type::kBool), 1);
  // Columns follow each other without padding, so the three bool bytes leave the doubles
  // unaligned; getValue copies them out instead of casting the pointer.
  EXPECT_EQ(getValue(block.data() + 59 + 16, Type::kF64), 48.3);
}

TEST(EncodeBlock, EmptyAndShortColumns) {
  std::vector<ChannelInfo> chans = {{"speed", Type::kF32}};
  auto empty = EncodeBlock(chans, {}, {});
  EXPECT_EQ(empty, (std::vector<std::uint8_t>{'B', 'L', 'K', '1', 0, 0, 0, 0}));
  std::vector<double> times = {1, 2};
  auto block = EncodeBlock(chans, times, {});
  // The missing column still takes its 2 * 4 bytes after the head and the 16 bytes of times, so
  // its first value is at 24.
  ASSERT_EQ(block.size(), 8u + 16 + 8);
  EXPECT_TRUE(std::isnan(getValue(block.data() + 24, Type::kF32)));
}

}  // namespace
}  // namespace kivo::recording
