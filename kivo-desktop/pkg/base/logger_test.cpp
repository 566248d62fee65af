#include "pkg/base/logger.h"

#include <gtest/gtest.h>

namespace kivo::base {
namespace {

TEST(LoggerTest, CapturesAboveTheMinimumWithAttributesInOrder) {
  auto capture = std::make_shared<CapturingLogger>(Level::kInfo);
  auto logger = WithAttrs(capture, {{"service", "setup_sync"}});
  logger->Debug("Hidden");
  logger->Warn("Could not check for updates", {{"error", "boom"}, {"retryIn", 30}});

  auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::kWarn);
  ASSERT_EQ(records[0].attrs.size(), 3u);
  EXPECT_EQ(records[0].attrs[0].first, "service");
  EXPECT_EQ(*FindAttr(records[0], "retryIn"), 30);
  EXPECT_EQ(FindAttr(records[0], "missing"), nullptr);
  EXPECT_NE(capture->AllText().find("boom"), std::string::npos);
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
}

}  // namespace
}  // namespace kivo::base
