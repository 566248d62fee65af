// Starting and stopping an adapter's services in their fixed orders.
#include "pkg/games/game.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::games {
namespace {

using Log = std::vector<std::string>;

// One class for every service interface that starts and stops, logging calls.
template <class Interface>
class Logged : public Interface {
 public:
  Logged(Log& log, std::string name, bool implemented = true, bool fails = false)
      : log_(log), name_(std::move(name)), implemented_(implemented), fails_(fails) {}
  bool IsImplemented() const override { return implemented_; }
  Result<void> Start() override { return Step("start"); }
  Result<void> Stop() override { return Step("stop"); }

 protected:
  // Logs before failing, so the log lists every attempt, failed ones included.
  Result<void> Step(const char* verb) {
    log_.push_back(std::string(verb) + " " + name_);
    if (fails_) return Fail(std::string(verb) + " " + name_ + " failed");
    return {};
  }

 private:
  // A reference, so the log must outlive the service; the tests declare it before the services and
  // share it among them, which makes the order across services visible.
  Log& log_;
  std::string name_;
  bool implemented_;
  bool fails_;
};

// The extra override only returns an empty list; the tests here exercise Start, Stop and
// IsImplemented.
class Upload final : public Logged<TelemetryUploadService> {
 public:
  using Logged::Logged;
  Result<std::vector<kivotelemetry::Lap>> ManualTelemetryParse(const std::string&) override { return {}; }
};

class Stream final : public Logged<TelemetryStreamService> {
 public:
  using Logged::Logged;
  Result<void> ChangeFocusCar(int) override { return {}; }
  Result<void> RegisterGameHandler(GameHandler&) override { return {}; }
  Result<void> SetCamera(int, int) override { return {}; }
};

TEST(Services, StartAndStopInTheirOrders) {
  Log log;
  // The third slot is one that neither StartServices nor StopServices hands on, so a null there
  // changes nothing in the log.
  Services services{std::make_shared<Upload>(log, "upload"), std::make_shared<Stream>(log, "stream"), nullptr,
                    std::make_shared<Logged<LiveService>>(log, "live"),
                    std::make_shared<Logged<RecorderService>>(log, "recorder")};
  auto started = StartServices(services);
  EXPECT_TRUE(started.failures.empty());
  EXPECT_FALSE(started.summary.has_value());
  auto stopped = StopServices(services);
  EXPECT_FALSE(stopped.summary.has_value());
  EXPECT_EQ(log, (Log{"start upload", "start stream", "start live", "start recorder", "stop live", "stop recorder",
                      "stop upload", "stop stream"}));
}

// Upload and live fail both ways here, with a healthy service after each of them, so a loop that
// gave up at the first error would show in the log.
TEST(Services, FailuresAreGatheredAndNeverStopTheOthers) {
  Log log;
  Services services{std::make_shared<Upload>(log, "upload", true, true), std::make_shared<Stream>(log, "stream"),
                    nullptr, std::make_shared<Logged<LiveService>>(log, "live", true, true),
                    std::make_shared<Logged<RecorderService>>(log, "recorder")};
  auto started = StartServices(services);
  ASSERT_EQ(started.failures.size(), 2u);
  EXPECT_EQ(started.failures[0].message(), "start upload failed");
  EXPECT_EQ(started.failures[1].message(), "start live failed");
  ASSERT_TRUE(started.summary.has_value());
  EXPECT_EQ(started.summary->message(), "Error starting 2 services");
  auto stopped = StopServices(services);
  // The failures follow the stop order, so live now comes ahead of upload, the other way round
  // from the start above.
  ASSERT_EQ(stopped.failures.size(), 2u);
  EXPECT_EQ(stopped.failures[0].message(), "stop live failed");
  EXPECT_EQ(stopped.failures[1].message(), "stop upload failed");
  EXPECT_EQ(stopped.summary->message(), "Error stopping 2 services");
  // Four starts and four stops: no service was skipped because another one failed.
  EXPECT_EQ(log.size(), 8u);
}

TEST(Services, UnimplementedAndEmptySlotsAreLeftAlone) {
  Log log;
  // Live is unimplemented but would fail if called, so the single failure below, from recorder,
  // proves that it was passed over and not merely tolerated.
  Services services{nullptr, nullptr, nullptr, std::make_shared<Logged<LiveService>>(log, "live", false, true),
                    std::make_shared<Logged<RecorderService>>(log, "recorder", true, true)};
  auto started = StartServices(services);
  ASSERT_EQ(started.failures.size(), 1u);
  EXPECT_EQ(started.summary->message(), "Error starting 1 services");
  EXPECT_EQ(log, (Log{"start recorder"}));
  // With all slots empty there is nothing to call, which counts as success: no failures and no
  // summary.
  EXPECT_FALSE(StartServices(Services{}).summary.has_value());
}

}  // namespace
}  // namespace kivo::games
