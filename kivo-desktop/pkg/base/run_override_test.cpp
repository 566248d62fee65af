/*
 * Sets one environment variable to good and bad values and checks what NumberOverride returns or
 * how it ends the process.
 */
#include "pkg/base/run_override.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace kivo::base {
namespace {

constexpr const char* kName = "KIVO_TEST_NUMBER_OVERRIDE";

TEST(NumberOverride, TakesAWholeNumberInItsRangeAndNothingWhenUnset) {
  // The variable may already be set where the tests are run.
  unsetenv(kName);
  EXPECT_EQ(NumberOverride(kName, 1, 10, "out of range"), std::nullopt);
  for (const char* text : {"1", "7", "10"}) {
    setenv(kName, text, 1);
    EXPECT_EQ(NumberOverride(kName, 1, 10, "out of range"), std::stoul(text)) << text;
  }
  unsetenv(kName);
}

TEST(NumberOverride, AnyOtherValueStopsTheRunWithTheReason) {
  for (const char* text : {"", "0", "11", "-1", "5s", " 5", "x", "99999999999"}) {
    setenv(kName, text, 1);
    // EXPECT_EXIT makes the call in a child process, so the loop here goes on.
    EXPECT_EXIT(NumberOverride(kName, 1, 10, "not from 1 to 10"), testing::ExitedWithCode(2),
                "KIVO_TEST_NUMBER_OVERRIDE: not from 1 to 10")
        << '"' << text << '"';
  }
  unsetenv(kName);
}

}  // namespace
}  // namespace kivo::base
