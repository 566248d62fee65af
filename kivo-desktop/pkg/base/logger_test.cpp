/*
 * Logs through WithAttrs onto a CapturingLogger and reads the records back, then pins how each
 * kind of AttrValue is written as text and as JSON. The logger tests keep the capture beside the
 * logger wrapped around it, since messages go in through the wrapper and records are read from the
 * capture.
 */
#include "pkg/base/logger.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace kivo::base {
namespace {

TEST(LoggerTest, CapturesAboveTheMinimumWithAttributesInOrder) {
  auto capture = std::make_shared<CapturingLogger>(Level::kInfo);
  auto logger = WithAttrs(capture, {{"service", "setup_sync"}});
  // Below the kInfo minimum, so it leaves no record and the Warn is the only one found.
  logger->Debug("Hidden");
  logger->Warn("Could not check for updates", {{"error", "boom"}, {"retryIn", 30}});

  auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::kWarn);
  // The wrapper's attribute comes first, then the call's two: service, error, retryIn.
  ASSERT_EQ(records[0].attrs.size(), 3u);
  EXPECT_EQ(records[0].attrs[0].first, "service");
  EXPECT_EQ(*FindAttr(records[0], "retryIn"), 30);
  EXPECT_EQ(FindAttr(records[0], "missing"), nullptr);
  EXPECT_NE(capture->AllText().find("boom"), std::string::npos);
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
}

TEST(LoggerTest, RecordsTakeTheTimeOfTheOutputsClock) {
  FakeClock clock;
  auto capture = std::make_shared<CapturingLogger>(Level::kDebug, clock);
  auto logger = WithAttrs(capture, {{"service", "laps"}});
  logger->Info("First");
  clock.Advance(std::chrono::milliseconds(1500));
  logger->Info("Second");
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].time, clock.WallNow() - std::chrono::milliseconds(1500));
  EXPECT_EQ(records[1].time, clock.WallNow());
}

TEST(AttrValueTest, KindsTextAndJson) {
  struct Case {
    AttrValue value;
    std::string text;
    std::string json;
  };
  // Text and JSON differ only for strings, which JSON quotes and escapes. NaN has no JSON number,
  // so it becomes null. The largest 64-bit unsigned value must not pass through a signed or
  // floating type, and 0.1f must not show the digits of its widening to double.
  const std::vector<Case> cases = {
      {nullptr, "null", "null"},
      {"tr\"ack", "tr\"ack", R"("tr\"ack")"},
      {std::string_view("sv"), "sv", R"("sv")"},
      {true, "true", "true"},
      {-3, "-3", "-3"},
      {std::size_t{7}, "7", "7"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615", "18446744073709551615"},
      {0.1f, "0.1", "0.1"},
      {0.1, "0.1", "0.1"},
      {1e21, "1e+21", "1e+21"},
      {std::nan(""), "null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToText(c.value), c.text) << c.value;
    EXPECT_EQ(DumpJson(ToJson(c.value)), c.json) << c.value;
  }
  EXPECT_EQ(AttrValue(3u), AttrValue(3));
  // Equal numbers of different signedness match, but an integer and a floating value do not.
  EXPECT_NE(AttrValue(3), AttrValue(3.0));
  EXPECT_NE(AttrValue("3"), AttrValue(3));
}

}  // namespace
}  // namespace kivo::base
