// The recorder's file list and task: busy files wait and are logged once,
// vanished files are dropped quietly, the file being written when the
// recorder stops is converted in the final drain.
#include "pkg/games/iracing/recorder.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "pkg/base/mutex.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/games/iracing/testing/ibt_builder.h"

namespace kivo::iracing {
namespace {

using testing::Row;
using testing::SessionText;

// Gives each test its own scratch directory, store, converter and capturing logger, so a test can
// check both what was stored and what was logged.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = recording::Store::Open(dir_.path() / "store", {});
    // A fatal failure in SetUp keeps the test body from running, so the tests use store_ without
    // checking it.
    ASSERT_TRUE(store.has_value());
    store_ = *store;
    converter_ = std::make_shared<IbtConverter>(store_, std::filesystem::path(), logger_, base::RealClock());
  }
  // Writes a two-row telemetry file into the scratch directory. The default session text will do,
  // because the key a stint is stored under comes from the test.
  std::filesystem::path File(std::string_view name) {
    auto path = dir_.path() / name;
    testing::WriteIbt(path, SessionText{}, {Row{1, 0}, Row{2, 0}});
    return path;
  }

  // Declared first and so destroyed last: the store and converter below work inside this
  // directory.
  base::testing::ScratchDir dir_{"kivo-iracing-recorder"};
  std::shared_ptr<base::CapturingLogger> logger_ = std::make_shared<base::CapturingLogger>();
  std::shared_ptr<recording::Store> store_;
  std::shared_ptr<IbtConverter> converter_;
};

TEST_F(RecorderTest, BusyFilesWaitAndAreLoggedOnce) {
  const auto path = File("busy.ibt");
  IbtFiles files(*converter_, *logger_);
  {
    // Plays the sim: a second descriptor on the file takes the exclusive lock and holds it until
    // this block ends, which is what lets the ConvertFinished after the block succeed.
    base::File sim = base::File::Adopt(::open(path.c_str(), O_RDWR | O_CLOEXEC), path.string());
    auto locked = sim.TryLock(base::File::Lock::kExclusive);
    ASSERT_TRUE(locked.has_value() && *locked);
    files.Finished(path.string(), "key");
    // Reporting a path that already waits changes nothing: there is still one log line, and the
    // stint is later found under "key", the first one given.
    files.Finished(path.string(), "other key");
    EXPECT_EQ(logger_->Find("Will record iRacing's telemetry file once it's free").size(), 1u);
    files.ConvertFinished();
    // The second try meets the same lock but must not add a second "isn't free yet" line.
    files.ConvertFinished();
    EXPECT_EQ(files.Waiting(), 1u);
    EXPECT_EQ(logger_->Find("iRacing's telemetry file isn't free yet").size(), 1u);
  }
  files.ConvertFinished();
  EXPECT_EQ(files.Waiting(), 0u);
  EXPECT_TRUE(logger_->Has("Recorded iRacing's telemetry file"));
  EXPECT_EQ(store_->Stints("iracing", "key", 0).size(), 1u);
  // Converted once per run.
  files.Finished(path.string(), "key");
  // A path already handled is turned away by Finished itself, so nothing waits even without
  // another ConvertFinished.
  EXPECT_EQ(files.Waiting(), 0u);
}

TEST_F(RecorderTest, VanishedAndBrokenFilesAreDropped) {
  IbtFiles files(*converter_, *logger_);
  // A missing file and a directory are both refused when queued, before any try to convert them.
  files.Finished((dir_.path() / "never.ibt").string(), "key");
  files.Finished(dir_.path().string(), "key");
  EXPECT_EQ(files.Waiting(), 0u);

  // This file exists when queued and vanishes before the first try, so ConvertFinished has to drop
  // it, unlike the missing one above.
  const auto gone = File("gone.ibt");
  files.Finished(gone.string(), "key");
  std::filesystem::remove(gone);
  const auto text = dir_.path() / "text.ibt";
  ASSERT_TRUE(base::WriteFileAtomic(text, "not telemetry at all", "text.tmp").has_value());
  files.Finished(text.string(), "key");
  // Queueing logs too; clearing here leaves only what ConvertFinished says.
  logger_->Clear();
  files.ConvertFinished();
  EXPECT_EQ(files.Waiting(), 0u);
  auto records = logger_->Records();
  // Two files were dropped but one record is expected: the broken file is reported, the vanished
  // one is not.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Could not record iRacing's telemetry file");
  EXPECT_EQ(*base::FindAttr(records[0], "file"), base::AttrValue(text.string()));
}

TEST_F(RecorderTest, StoppingConvertsTheCurrentFile) {
  const auto path = File("current.ibt");
  auto info = std::make_shared<irsdk::SessionInfo>();
  info->WeekendInfo.TelemetryOptions.TelemetryDiskFile = path.string();
  // A nonzero subsession id becomes the key as it stands, so the stint can be looked up under
  // "77".
  info->WeekendInfo.SubSessionID = 77;
  SessionKeys keys(base::RealClock());
  // Counted on the recorder's task while the test thread waits, hence the atomic and the promise.
  std::atomic<int> looks = 0;
  std::promise<void> third_look;
  auto session = [&]() -> Result<SessionInfoPtr> {
    // Exactly the third look, since setting a promise twice throws.
    if (++looks == 3) third_look.set_value();
    return info;
  };
  Recorder recorder(session, keys, converter_, logger_, base::RealClock());
  ASSERT_TRUE(recorder.Start().has_value());
  EXPECT_EQ(recorder.Start().error().message(), "iRacing recorder already running");
  // By its third look at the session the recorder has been through two ticks.
  ASSERT_EQ(third_look.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The file is free, yet nothing is recorded while the session info still names it; only Stop
  // makes it count as finished.
  EXPECT_TRUE(store_->AllStints().empty());
  ASSERT_TRUE(recorder.Stop().has_value());
  EXPECT_EQ(store_->Stints("iracing", "77", 0).size(), 1u);
  EXPECT_TRUE(recorder.Stop().has_value());
}

TEST_F(RecorderTest, ADrainThatEndsWhileTheSimHoldsTheFileSaysJustThat) {
  const auto path = File("held.ibt");
  base::File sim = base::File::Adopt(::open(path.c_str(), O_RDWR | O_CLOEXEC), path.string());
  auto locked = sim.TryLock(base::File::Lock::kExclusive);
  ASSERT_TRUE(locked.has_value() && *locked);
  IbtFiles files(*converter_, *logger_);
  files.Finished(path.string(), "key");
  // The lock lasts to the end of the test, so the 50 ms limit has to run out and the path comes
  // back with its key.
  EXPECT_EQ(files.Drain(base::RealClock(), std::chrono::milliseconds(50)),
            (std::map<std::string, std::string>{{path.string(), "key"}}));
  EXPECT_EQ(files.Waiting(), 0u);
  auto stopped = logger_->Find("Stopped waiting for iRacing's telemetry file: the sim still holds it");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, base::Level::kInfo);
  EXPECT_TRUE(logger_->Find("iRacing's telemetry file wasn't freed: not recorded").empty());
}

// A sim paused while it writes: the recorder stops with the file still held,
// and the sim finishes it before the next run first looks.
TEST_F(RecorderTest, AFileStillHeldAtStopIsRecordedByTheNextRun) {
  const auto path = File("paused.ibt");
  auto driving = std::make_shared<irsdk::SessionInfo>();
  driving->WeekendInfo.TelemetryOptions.TelemetryDiskFile = path.string();
  driving->WeekendInfo.SubSessionID = 78;
  // Keeps subsession 78 but will name no file, so the second run can know the path only from what
  // the first run held over.
  auto parked = std::make_shared<irsdk::SessionInfo>(*driving);
  parked->WeekendInfo.TelemetryOptions.TelemetryDiskFile.clear();
  base::Mutex mu;
  SessionInfoPtr shown = driving;
  SessionKeys keys(base::RealClock());
  Recorder recorder(
      [&]() -> Result<SessionInfoPtr> {
        std::lock_guard lock(mu);
        return shown;
      },
      keys, converter_, logger_, base::RealClock());
  {
    base::File sim = base::File::Adopt(::open(path.c_str(), O_RDWR | O_CLOEXEC), path.string());
    auto locked = sim.TryLock(base::File::Lock::kExclusive);
    ASSERT_TRUE(locked.has_value() && *locked);
    ASSERT_TRUE(recorder.Start().has_value());
    // Two ticks, one second in all, let the run see the file's name before it is stopped.
    std::this_thread::sleep_for(kRecorderTick * 2);
    ASSERT_TRUE(recorder.Stop().has_value());
    EXPECT_TRUE(store_->AllStints().empty());
  }
  {
    // The lock went with the block above, so by now the file is both free and no longer named.
    std::lock_guard lock(mu);
    shown = parked;
  }
  ASSERT_TRUE(recorder.Start().has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls with a bound of 30 s, so that a recorder that never converts fails the test instead of
  // hanging it.
  while (store_->Stints("iracing", "78", 0).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(recorder.Stop().has_value());
  EXPECT_EQ(store_->Stints("iracing", "78", 0).size(), 1u);
}

}  // namespace
}  // namespace kivo::iracing
