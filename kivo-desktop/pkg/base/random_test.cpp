/*
 * Checks that random bytes fill their buffers and that their hex form has the right length and
 * alphabet, without repeats between calls.
 */
#include "pkg/base/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace kivo::base {
namespace {

TEST(SecureRandomTest, FillsBuffersAndDiffers) {
  // Both start as zeros, so buffers left unfilled would compare equal below.
  std::array<std::uint8_t, 64> a{};
  std::array<std::uint8_t, 64> b{};
  ASSERT_TRUE(SecureRandom(a).has_value());
  ASSERT_TRUE(SecureRandom(b).has_value());
  EXPECT_NE(a, b);
  // An empty span succeeds without a draw, as the loop never runs.
  EXPECT_TRUE(SecureRandom(std::span<std::uint8_t>()).has_value());
}

TEST(RandomHexTest, LengthAlphabetAndUniqueness) {
  EXPECT_EQ(RandomHex(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string hex = RandomHex(16);
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(hex);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace kivo::base
