#include "pkg/services/telemetryupload/kept_laps.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"
#include "pkg/services/telemetryupload/delivery.h"

namespace kivo::telemetryupload {
namespace {

kivotelemetry::Bytes Record(std::string_view text) { return {text.begin(), text.end()}; }

TEST(KeptLaps, SendsOldestFirstDropsTheGivenUpAndStopsAtAFailure) {
  base::testing::ScratchDir dir;
  base::FakeClock clock;
  KeptLaps kept(dir.path() / "live-laps", clock);
  for (std::string_view name : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(kept.Keep(Record(name)));
    clock.SetWallTime(clock.WallNow() + std::chrono::seconds(1));
  }
  ASSERT_EQ(kept.Count(), 4u);

  std::vector<std::string> tried;
  auto send = [&](const kivotelemetry::Bytes& record) -> Result<void> {
    tried.emplace_back(record.begin(), record.end());
    if (tried.back() == "b") return Fail(Error(kUploadDropped));
    if (tried.back() == "c") return Fail("connection refused");
    return {};
  };
  auto first = kept.SendAll(send, [] { return true; });
  EXPECT_EQ(first.Count, 1);
  ASSERT_TRUE(first.Failure);
  EXPECT_EQ(first.Failure->message(), "connection refused");
  EXPECT_EQ(tried, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(kept.Count(), 2u);

  tried.clear();
  EXPECT_EQ(kept.SendAll(send, [] { return false; }).Count, 0);
  EXPECT_TRUE(tried.empty());
  auto second = kept.SendAll([&](const kivotelemetry::Bytes&) -> Result<void> { return {}; }, [] { return true; });
  EXPECT_EQ(second.Count, 2);
  EXPECT_FALSE(second.Failure);
  EXPECT_EQ(kept.Count(), 0u);
}

}  // namespace
}  // namespace kivo::telemetryupload
