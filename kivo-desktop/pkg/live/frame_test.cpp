/*
 * Checks that the valid bit, not the stored number, decides whether a channel has a value, and
 * that ids beyond the catalogue change nothing.
 */
#include "pkg/live/frame.h"

#include <gtest/gtest.h>

namespace kivo::live {
namespace {

TEST(FrameTest, GetSeesOnlyValuesWhoseBitIsSet) {
  Frame frame;
  frame.Values[channels::kRpm.value] = 7000;
  EXPECT_EQ(frame.Get(channels::kRpm), std::nullopt) << "a filled slot without its bit is no value";

  frame.Set(channels::kRpm, 6500);
  frame.Set(channels::kFogLevel, 0.25f);
  EXPECT_EQ(frame.Get(channels::kRpm), 6500.0f);
  EXPECT_EQ(frame.Get(channels::kFogLevel), 0.25f);
  EXPECT_EQ(frame.Valid[0], std::uint64_t{1} << 6);
  EXPECT_EQ(frame.Valid[1], std::uint64_t{1} << 2) << "id 66 is bit 2 of the second word";
  EXPECT_EQ(frame.Get(channels::kSpeed), std::nullopt);
}

TEST(FrameTest, IdsOutsideTheCatalogueAreIgnored) {
  Frame frame;
  // 67 and 127 would still fit the two mask words, so only the catalogue check in Set keeps their
  // bits clear.
  for (int id : {-1, 67, 127, 128}) {
    frame.Set(channels::ID{id}, 1);
    EXPECT_EQ(frame.Get(channels::ID{id}), std::nullopt) << id;
  }
  EXPECT_EQ(frame.Valid[0], 0u);
  EXPECT_EQ(frame.Valid[1], 0u) << "bits 67..127 stay clear";
}

}  // namespace
}  // namespace kivo::live
