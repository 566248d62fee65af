/*
 * Runs Manager against fake services, a fake clock and files in a scratch directory, with a
 * launcher that records instead of starting anything. Each Make builds a fresh manager over the
 * same directory, which is how the tests play a restart of the program. Tests with a wait run it
 * on a second thread and step the clock once that thread is asleep.
 */
#include "pkg/update/manager.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/testing/bounded_wait.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/update/testing/services.h"
#include "pkg/update/testing/signing.h"

namespace kivo::update {
namespace {

// The paths are spelled out rather than derived, so a change to those the manager asks for makes
// the tests fail.
constexpr std::string_view kMainPath = "projects/kivo-desktop-app/latest-versions";
constexpr std::string_view kDevPath = "projects/kivo-desktop-app/channels/dev/latest-versions";

// Holds what the managers of one test share: the directory, the clock, the log and the launcher's
// records.
class ManagerTest : public testing::ServicesTest {
 protected:
  // The note's date is a local date, so the time zone is fixed: noon on that day in UTC is written
  // as "2026-03-14" on every machine.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ServicesTest::SetUp();
    // A fatal failure in the base's SetUp only returns from that function, so it has to be checked
    // for here.
    if (HasFatalFailure()) return;
    clock_.SetWallTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours(12));
  }

  // Calling it again for the same path replaces the answer, which tests use to publish a new
  // version midway.
  void Serve(std::string_view path, const VersionInformation& latest, const VersionInformation& minimum) {
    services_->SetDefault(fake::Service::kUpdates, std::string(path), testing::Versions(latest, minimum));
  }

  std::unique_ptr<Manager> Make(VersionInformation version) {
    Options options{.Domains = *domains_, .Version = version};
    options.AppID = "kivo-desktop-app";
    options.CachePath = dir_.path().string();
    options.File = (dir_.path() / "release-line.json").string();
    options.AutoFile = (dir_.path() / "automatic-update.json").string();
    // Reads dev_offered_ when the look-up runs, not when the manager is made.
    options.Builds = [this](const Context&) -> Result<Builds> { return Builds{dev_offered_}; };
    options.SignedIn = [] { return true; };
    // The second value says that the first poll is done, so only sim_running_ decides whether the
    // update waits.
    options.SimRunning = [this] { return std::pair<bool, bool>{sim_running_.load(), true}; };
    options.Logger = logs_;
    options.Clock = &clock_;
    options.ShortClient = &*short_;
    options.Launcher = [this](const Context&, std::string_view line,
                              const VersionInformation& target) -> Result<Release> {
      // Recorded before the failure below, so a launch that fails is counted as well.
      launches_.push_back(std::string(line) + " " + target.ToString());
      if (launch_error_) return Fail(*launch_error_);
      return Release([this] { ++releases_; });
    };
    return std::make_unique<Manager>(std::move(options));
  }

  std::string ReadNote() const { return testing::ReadAll(dir_.path() / "automatic-update.json"); }

  base::testing::ScratchDir dir_{"kivo-manager"};
  base::FakeClock clock_;
  // Shared by all managers of a test, so message counts add up over its restarts.
  std::shared_ptr<base::CapturingLogger> logs_ = std::make_shared<base::CapturingLogger>();
  bool dev_offered_ = false;
  // Atomic because the test changes it while the automatic update polls it on another thread.
  std::atomic<bool> sim_running_ = false;
  std::vector<std::string> launches_;
  std::optional<Error> launch_error_;
  int releases_ = 0;
};

TEST_F(ManagerTest, StatusFollowsTheRule) {
  struct Case {
    VersionInformation build, latest, minimum;
    Status want;
  };
  // In the second row the build is below both versions and "required" wins. In the last, a dev
  // build counts as lower even than 0.0.0.0.
  const Case cases[] = {
      {{1, 2, 3, 4}, {1, 2, 3, 5}, {1, 0, 0, 0}, Status::kUpdateAvailable},
      {{1, 2, 3, 4}, {1, 2, 3, 5}, {1, 2, 3, 5}, Status::kUpdateRequired},
      {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, Status::kNoUpdate},
      {{.devBuild = true}, {0, 0, 0, 0}, {0, 0, 0, 0}, Status::kUpdateRequired},
  };
  for (const Case& c : cases) {
    Serve(kMainPath, c.latest, c.minimum);
    auto manager = Make(c.build);
    ASSERT_TRUE(manager->Check(Context()).has_value());
    const Info info = manager->Info();
    EXPECT_EQ(info.UpdateStatus, c.want) << c.build.ToString();
    // The target is given only when there is an update, so it is empty for the row where all
    // versions are equal.
    EXPECT_EQ(info.TargetVersion, c.want == Status::kNoUpdate ? "" : c.latest.ToString());
  }
  // Any status but 200 fails the check, with the code in its message, and leaves no update on
  // offer.
  services_->SetDefault(fake::Service::kUpdates, std::string(kMainPath), fake::Reply::Status(503));
  auto manager = Make({1, 2, 3, 4});
  auto failed = manager->Check(Context());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "update check returned status code 503");
  EXPECT_EQ(manager->Info().UpdateStatus, Status::kNoUpdate);
}

TEST_F(ManagerTest, MovingToAnOfferedLine) {
  Serve(kMainPath, {1, 2, 3, 4}, {1, 0, 0, 0});
  // The dev line's latest is below the build, so moving there is a step down, which only a move
  // offers.
  Serve(kDevPath, {1, 2, 3, 2}, {1, 0, 0, 0});
  dev_offered_ = true;
  auto manager = Make({1, 2, 3, 4});
  int changes = 0;
  manager->OnChange([&] { ++changes; });
  // The account does have the dev line, but without a sign-in the manager hasn't looked it up, so
  // the move is refused.
  auto refused = manager->SetLine(Context(), "dev");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "this account isn't offered that line");
  EXPECT_EQ(manager->Info().Lines, std::vector<std::string>{"main"});

  manager->SignedIn();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The look-up runs on the refresh task, so its result is polled for, with a deadline that keeps
  // a failure from hanging the test.
  while (manager->Info().Lines.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(manager->Info().Lines, (std::vector<std::string>{"main", "dev"}));
  ASSERT_TRUE(manager->SetLine(Context(), "dev").has_value());
  const Info info = manager->Info();
  EXPECT_EQ(info.Line, "dev");
  EXPECT_EQ(info.UpdateStatus, Status::kUpdateAvailable);
  EXPECT_TRUE(info.Older);
  // The exact text matters: the next manager in this test reads its line and moving flag from this
  // file.
  EXPECT_EQ(testing::ReadAll(dir_.path() / "release-line.json"), R"({"line":"dev","moving":true})");
  EXPECT_EQ(
      base::EncodeJson(info),
      R"({"version":"1.2.3.4","updateStatus":1,"targetVersion":"1.2.3.2","older":true,"line":"dev","lines":["main","dev"],"autoUpdate":""})");
  EXPECT_GT(changes, 0);

  // The build reaches the line's latest: the move ends.
  auto arrived = Make({1, 2, 3, 2});
  // Known before any check, so it comes from the file.
  EXPECT_EQ(arrived->Info().Line, "dev");
  ASSERT_TRUE(arrived->Check(Context()).has_value());
  EXPECT_EQ(arrived->Info().UpdateStatus, Status::kNoUpdate);
  // The flag is cleared on disk too, so a later start doesn't take up the move again.
  EXPECT_EQ(testing::ReadAll(dir_.path() / "release-line.json"), R"({"line":"dev","moving":false})");
}

// A move the next start wouldn't find is refused with the reason, and the
// program stays on the line it had.
TEST_F(ManagerTest, AMoveThatCantBeSavedIsRefused) {
  Serve(kMainPath, {1, 2, 3, 4}, {1, 0, 0, 0});
  Serve(kDevPath, {1, 2, 3, 2}, {1, 0, 0, 0});
  dev_offered_ = true;
  auto manager = Make({1, 2, 3, 4});
  manager->SignedIn();
  const auto deadline = std::chrono::steady_clock::now() + base::testing::kWaitLimit;
  while (manager->Info().Lines.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(manager->Info().Lines.size(), 2U);
  // A file can't take the place of a directory, so this makes the save fail.
  std::filesystem::create_directory(dir_.path() / "release-line.json");

  auto refused = manager->SetLine(Context(), "dev");
  ASSERT_FALSE(refused.has_value());
  // Only the start is compared, since the rest is the underlying error's own text.
  EXPECT_TRUE(refused.error().message().starts_with("the release line couldn't be saved: "))
      << refused.error().message();
  // The save comes before the change in memory, so the failed one leaves the line as it was.
  EXPECT_EQ(manager->Info().Line, "main");

  std::filesystem::remove(dir_.path() / "release-line.json");
  // With the directory gone the same call succeeds, so the refusal left nothing behind that blocks
  // a retry.
  ASSERT_TRUE(manager->SetLine(Context(), "dev").has_value());
  EXPECT_EQ(Make({1, 2, 3, 4})->Info().Line, "dev") << "kept for the next start";
}

TEST_F(ManagerTest, UpdateStartsTheLauncherThenQuitsThenReleases) {
  Serve(kMainPath, {1, 2, 3, 4}, {1, 0, 0, 0});
  auto manager = Make({1, 2, 3, 4});
  // Build and latest are equal, so it is refused before the launcher is called; the single launch
  // recorded below confirms that.
  auto none = manager->Update(Context(), [] {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "No update available");

  // No Check is needed after this: Update makes its own and finds the new version.
  Serve(kMainPath, {1, 2, 3, 5}, {1, 0, 0, 0});
  std::vector<std::string> order;
  // Notes how many releases had happened when quit ran; "quit 0" with one release at the end
  // proves that quit came first.
  ASSERT_TRUE(manager->Update(Context(), [&] { order.push_back("quit " + std::to_string(releases_)); }).has_value());
  EXPECT_EQ(launches_, std::vector<std::string>{"main 1.2.3.5"});
  EXPECT_EQ(order, std::vector<std::string>{"quit 0"});
  EXPECT_EQ(releases_, 1);
}

TEST_F(ManagerTest, AnUpdaterThatDidNotStartLeavesTheProgramRunning) {
  Serve(kMainPath, {1, 2, 3, 5}, {1, 0, 0, 0});
  auto manager = Make({1, 2, 3, 4});
  // The launcher's error has to reach the caller unchanged, with neither quit nor a release
  // called.
  launch_error_ = Error("could not start the updater: the updater didn't get administrator rights");
  auto started = manager->Update(Context(), [] { FAIL() << "quit"; });
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), launch_error_->message());
  EXPECT_EQ(launches_.size(), 1u);
  EXPECT_EQ(releases_, 0);
}

TEST_F(ManagerTest, AutomaticUpdateWaitsForTheSimsAndNotesTheTry) {
  Serve(kMainPath, {1, 2, 3, 6}, {1, 2, 3, 5});
  auto manager = Make({1, 2, 3, 4});
  // UpdateAutomatically decides on a stored status, so without this check it would find nothing to
  // do.
  ASSERT_TRUE(manager->Check(Context()).has_value());
  sim_running_ = true;
  std::atomic<bool> quit = false;
  auto root = WithCancel(Context());
  base::testing::Thread automatic([&] { manager->UpdateAutomatically(root.ctx, [&] { quit = true; }); }, root.cancel);
  // Returns once the update's thread sleeps on the fake clock; advancing before that could miss
  // its timer.
  ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(30)));
  EXPECT_EQ(manager->Info().AutoUpdate, "waiting");
  // Five seconds is the manager's poll interval. The sim still runs, so this wakes one poll, which
  // goes back to sleep without a launch.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(30)));
  EXPECT_TRUE(launches_.empty());
  // Set before the clock moves, so that the next poll already sees the sims closed.
  sim_running_ = false;
  clock_.Advance(std::chrono::seconds(5));
  automatic.Join("the automatic update once the sims closed");
  EXPECT_TRUE(quit);
  EXPECT_EQ(launches_, std::vector<std::string>{"main 1.2.3.6"});
  EXPECT_EQ(ReadNote(), R"({"from":"1.2.3.4","to":"1.2.3.6","date":"2026-03-14"})");
  EXPECT_TRUE(logs_->Has("The sims have closed: updating automatically"));

  // The same version on the same day does not try again; the next day it does.
  auto again = Make({1, 2, 3, 4});
  ASSERT_TRUE(again->Check(Context()).has_value());
  // The first manager's note has the same version and date, so this call ends without a launch.
  again->UpdateAutomatically(Context(), [] {});
  EXPECT_EQ(again->Info().AutoUpdate, "triedToday");
  EXPECT_EQ(logs_->Find("Below the minimum version, but not updating automatically again today").size(), 1u);
  // The local date becomes 2026-03-15, which no longer matches the note.
  clock_.SetWallTime(clock_.WallNow() + std::chrono::hours(24));
  again->UpdateAutomatically(Context(), [] {});
  EXPECT_EQ(launches_.size(), 2u);
}

// A build that tries nothing tells of no try, at this start or the next.
TEST_F(ManagerTest, ADevBuildNeverStartsTheUpdaterNorSaysItTried) {
  Serve(kMainPath, {1, 2, 3, 6}, {1, 2, 3, 5});
  // The second round is the next start: had the first left a note, its state would be "triedToday"
  // instead of empty.
  for (int start = 0; start < 2; ++start) {
    auto manager = Make({.devBuild = true});
    ASSERT_TRUE(manager->Check(Context()).has_value());
    manager->UpdateAutomatically(Context(), [] { FAIL() << "quit"; });
    EXPECT_TRUE(launches_.empty());
    EXPECT_EQ(manager->Info().AutoUpdate, "") << start;
  }
  // One message per round shows that the update got as far as the launch both times and was
  // stopped there, not refused earlier.
  EXPECT_EQ(logs_->Find("A dev build doesn't start the updater: it would have installed this").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "automatic-update.json"));
}

TEST_F(ManagerTest, ClosingTheProgramEndsTheWaitSilently) {
  Serve(kMainPath, {1, 2, 3, 6}, {1, 2, 3, 5});
  auto manager = Make({1, 2, 3, 4});
  ASSERT_TRUE(manager->Check(Context()).has_value());
  sim_running_ = true;
  auto root = WithCancel(Context());
  base::testing::Thread automatic([&] { manager->UpdateAutomatically(root.ctx, [] {}); });
  // Makes sure that the cancel below meets the thread inside its wait.
  ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(30)));
  // The clock isn't advanced, so only the cancelled context can end the sleep.
  root.cancel();
  automatic.Join("the automatic update's wait, cancelled");
  EXPECT_TRUE(launches_.empty());
  // The note is written after the wait, so a program closed while waiting can still update on its
  // next start that day.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "automatic-update.json"));
}

}  // namespace
}  // namespace kivo::update
