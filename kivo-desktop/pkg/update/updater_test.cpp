#include "pkg/update/updater.h"

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/mutex.h"
#include "pkg/base/testing/bounded_wait.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/update/command_line.h"
#include "pkg/update/testing/services.h"
#include "pkg/update/testing/signing.h"

namespace kivo::update {
namespace {

using testing::Fixture;
using testing::Pki;

// Records each start; fails the way a refused elevation does when told to.
class RecordingElevator final : public Elevator {
 public:
  // Holds copies, so a test can still compare the program's bytes and parameters after the release
  // has closed the updater file.
  struct Call {
    std::string program;
    std::string parameters;
    std::string folder;
  };

  // A refusal returns before anything is recorded, so Calls() lists accepted starts only.
  Result<void> StartElevated(const LockedFile& program, std::string_view parameters,
                             const std::string& folder) override {
    std::lock_guard lock(mu_);
    if (refuse_) return Fail("the user refused");
    calls_.push_back({std::string(reinterpret_cast<const char*>(program.Content().data()), program.Content().size()),
                      std::string(parameters), folder});
    return {};
  }
  // Returns a copy taken under the lock, as a launch may be running on another thread.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }

 private:
  // Mutable, so that the const Calls() can lock it.
  mutable base::Mutex mu_;
  bool refuse_ KIVO_GUARDED_BY(mu_) = false;
  std::vector<Call> calls_ KIVO_GUARDED_BY(mu_);
};

class UpdaterTest : public testing::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // code below would go on to dereference clients that may not have been made.
    if (HasFatalFailure()) return;
    // The other two each differ from this one in a single property: old_ in the version, foreign_
    // in the signer. A test that uses one of them therefore exercises one check.
    good_ = Pki::Get().Signed(Fixture("0.1.1.23"), "Kivo Works");
    old_ = Pki::Get().Signed(Fixture("0.1.1.22"), "Kivo Works");
    foreign_ = Pki::Get().Signed(Fixture("0.1.1.23"), "Other Works");
    ServeUpdater("0.1.1.23", good_);
    // Built last, because it takes the domains and clients that the base SetUp prepares. Signer
    // keeps its default, so these tests rely on that being the "Kivo Works" used for signing
    // above.
    launcher_.emplace(*domains_, "kivo-desktop-app", cache_.path() / "cache",
                      UpdaterOptions{.ShortClient = &*short_,
                                     .TransferClient = &*transfer_,
                                     .Trust = {Pki::Get().TrustedCaPem()},
                                     .Elevate = elevator_,
                                     .ExePath = [] { return Result<std::filesystem::path>("/opt/Kivo App/kivo.exe"); }},
                      logs_);
  }

  // Must stay in step with the cache path given to the launcher and the file name it uses there.
  std::filesystem::path UpdaterPath() const { return cache_.path() / "cache" / "updater.exe"; }
  void PlaceUpdater(const std::string& content) {
    std::filesystem::create_directories(UpdaterPath().parent_path());
    testing::WriteAll(UpdaterPath(), content);
  }

  base::testing::ScratchDir cache_{"kivo-updater"};
  std::shared_ptr<base::CapturingLogger> logs_ = std::make_shared<base::CapturingLogger>();
  std::shared_ptr<RecordingElevator> elevator_ = std::make_shared<RecordingElevator>();
  std::optional<UpdaterLauncher> launcher_;
  std::string good_, old_, foreign_;
};

TEST_F(UpdaterTest, DownloadsVerifiesAndStartsAMissingUpdater) {
  auto release = launcher_->Launch(Context(), "main", {1, 2, 3, 5});
  ASSERT_TRUE(release.has_value()) << release.error().message();
  (*release)();
  ASSERT_EQ(elevator_->Calls().size(), 1u);
  // Copied out, since Calls() returns a temporary vector that is gone after this statement.
  const auto call = elevator_->Calls()[0];
  EXPECT_EQ(call.program, good_);
  EXPECT_EQ(call.folder, "/opt/Kivo App");
  // The folder is the parent of what ExePath returned. Its space makes the whole argument quoted,
  // and the "main" line adds no --targetVersion.
  EXPECT_EQ(call.parameters, R"(--appId=kivo-desktop-app "--installDir=/opt/Kivo App")");
  // Splitting yields two arguments, not three: the quotes keep "/opt/Kivo App" in one piece.
  EXPECT_EQ(SplitCommandLine(call.parameters).size(), 2u);
  EXPECT_EQ(testing::ReadAll(UpdaterPath()), good_);
  EXPECT_FALSE(std::filesystem::exists(UpdaterPath().parent_path() / "updater.download"));
  EXPECT_TRUE(logs_->Has("Starting the updater"));
}

TEST_F(UpdaterTest, ReusesACurrentVerifiedUpdater) {
  PlaceUpdater(good_);
  auto release = launcher_->Launch(Context(), "main", {1, 2, 3, 5});
  ASSERT_TRUE(release.has_value()) << release.error().message();
  (*release)();
  // The cached file has the version the service names as latest and the right signer, so it is
  // started without a download.
  EXPECT_EQ(Downloads("0.1.1.23"), 0u);
  EXPECT_EQ(elevator_->Calls().size(), 1u);
}

TEST_F(UpdaterTest, ReplacesAnOlderUpdater) {
  PlaceUpdater(old_);
  auto release = launcher_->Launch(Context(), "main", {1, 2, 3, 5});
  ASSERT_TRUE(release.has_value()) << release.error().message();
  (*release)();
  EXPECT_EQ(Downloads("0.1.1.23"), 1u);
  EXPECT_EQ(elevator_->Calls().at(0).program, good_);
}

TEST_F(UpdaterTest, AnUpdaterThatIsNotOursIsDownloadedAgain) {
  std::string tampered = good_;
  // Flips one bit a third of the way in. The size and the signer's name stay the same, but the
  // content no longer matches its signature.
  tampered[tampered.size() / 3] ^= 0x20;
  for (const std::string& placed : {foreign_, tampered}) {
    // Without this, the second turn could pass on the log line left by the first.
    logs_->Clear();
    PlaceUpdater(placed);
    auto release = launcher_->Launch(Context(), "main", {1, 2, 3, 5});
    ASSERT_TRUE(release.has_value()) << release.error().message();
    (*release)();
    EXPECT_TRUE(logs_->Has("The updater isn't Kivo's: downloading it again"));
    EXPECT_EQ(testing::ReadAll(UpdaterPath()), good_);
  }
  // The count spans both turns of the loop: one download for each bad file.
  EXPECT_EQ(Downloads("0.1.1.23"), 2u);
  EXPECT_EQ(elevator_->Calls().size(), 2u);
}

TEST_F(UpdaterTest, ADownloadSignedByAnotherOrganisationIsNeverStarted) {
  ServeUpdater("0.1.1.23", foreign_);
  auto release = launcher_->Launch(Context(), "main", {1, 2, 3, 5});
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error().message(),
            R"(the updater isn't one of Kivo's builds: it's signed by "Other Works", not Kivo Works)");
  // One launch fetches the file twice before it gives up, so a refused download is tried once
  // more.
  EXPECT_EQ(Downloads("0.1.1.23"), 2u);
  EXPECT_TRUE(elevator_->Calls().empty());
  // Neither the final file nor the temporary one may stay behind, or a refused program would be
  // left in the cache.
  EXPECT_FALSE(std::filesystem::exists(UpdaterPath()));
  EXPECT_FALSE(std::filesystem::exists(UpdaterPath().parent_path() / "updater.download"));
}

TEST_F(UpdaterTest, DamagedDownloadsAreRefused) {
  // One copy has four bytes after the signed file, the other lacks its last 100 bytes.
  std::string appended = good_ + "tail";
  std::string truncated = good_.substr(0, good_.size() - 100);
  for (const std::string& served : {appended, truncated}) {
    ServeUpdater("0.1.1.23", served);
    auto release = launcher_->Launch(Context(), "main", {1, 2, 3, 5});
    ASSERT_FALSE(release.has_value());
    // Only the start of the message is compared, because the reason after it depends on the kind
    // of damage.
    EXPECT_TRUE(
        release.error().message().starts_with("the updater isn't one of Kivo's builds: it isn't validly signed: "))
        << release.error().message();
  }
  EXPECT_TRUE(elevator_->Calls().empty());
}

TEST_F(UpdaterTest, AFailedVersionCheckAndDownloadFailTheLaunch) {
  PlaceUpdater(good_);
  // The cached updater is good, yet the launch still fails with the service's 500 when the latest
  // version can't be read.
  services_->SetDefault(fake::Service::kUpdates, std::string(testing::kLatestUpdaterPath), fake::Reply::Status(500));
  auto release = launcher_->Launch(Context(), "main", {1, 2, 3, 5});
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error().message(),
            "the update isn't available right now (the updates service answered 500). Please try again later");

  ServeUpdater("0.1.1.23", good_);
  // The version answer works again by now, so the 404 comes from the file itself. Removing the
  // cached copy below forces the launch to ask for it.
  services_->SetDefault(fake::Service::kUpdates, testing::UpdaterFilePath("0.1.1.23"), fake::Reply::Status(404));
  std::filesystem::remove(UpdaterPath());
  release = launcher_->Launch(Context(), "main", {1, 2, 3, 5});
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error().message(),
            "the update isn't available right now (the updates service answered 404). Please try again later");
  EXPECT_TRUE(elevator_->Calls().empty());
}

TEST_F(UpdaterTest, AnotherLineNeedsAnUpdaterThatTakesATargetVersion) {
  ServeUpdater("0.1.1.22", old_);
  auto release = launcher_->Launch(Context(), "dev", {1, 2, 3, 2});
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error().message(), "the updater can't install a dev build: it's older than 0.1.1.23");
  EXPECT_TRUE(elevator_->Calls().empty());

  // The failed launch let go of the file, so the next one can run.
  ServeUpdater("0.1.1.23", good_);
  release = launcher_->Launch(Context(), "dev", {1, 2, 3, 2});
  ASSERT_TRUE(release.has_value()) << release.error().message();
  (*release)();
  ASSERT_EQ(elevator_->Calls().size(), 1u);
  EXPECT_TRUE(elevator_->Calls()[0].parameters.ends_with(" --targetVersion=1.2.3.2"))
      << elevator_->Calls()[0].parameters;
}

TEST_F(UpdaterTest, ARefusedElevationIsAnError) {
  elevator_->Refuse();
  auto release = launcher_->Launch(Context(), "main", {1, 2, 3, 5});
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error().message(), "could not start the updater: the user refused");
  // The file was released: another launch gets as far as the start again.
  EXPECT_EQ(launcher_->Launch(Context(), "main", {1, 2, 3, 5}).error().message(),
            "could not start the updater: the user refused");
}

TEST_F(UpdaterTest, TheVerifiedWindowsUpdaterIsNeverHandedToPkexec) {
  const auto bin = cache_.path() / "bin";
  std::filesystem::create_directories(bin);
  testing::WriteAll(bin / "pkexec", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
  // The script needs the execute bit. Otherwise "ran" could be missing just because the script
  // couldn't run.
  std::filesystem::permissions(bin / "pkexec", std::filesystem::perms::owner_all);
  UpdaterLauncher launcher(*domains_, "kivo-desktop-app", cache_.path() / "cache",
                           UpdaterOptions{.ShortClient = &*short_,
                                          .TransferClient = &*transfer_,
                                          .Trust = {Pki::Get().TrustedCaPem()},
                                          .Elevate = PkexecElevator(bin.string(), logs_),
                                          .ExePath = [] { return Result<std::filesystem::path>("/opt/kivo/kivo"); }},
                           logs_);
  auto release = launcher.Launch(Context(), "main", {1, 2, 3, 5});
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error().message(),
            "could not start the updater: the updater is a Windows program, which can't run on this system");
  EXPECT_FALSE(std::filesystem::exists(bin / "ran"));
  // Getting the same error again, not "an update is already being started", shows that the failed
  // start let go of the launcher.
  EXPECT_EQ(launcher.Launch(Context(), "main", {1, 2, 3, 5}).error().message(), release.error().message());
}

TEST_F(UpdaterTest, OneLaunchAtATime) {
  fake::Reply held = fake::Reply::Status(200, good_);
  // The reply waits before its headers until Release(), which keeps the first launch in the middle
  // of its download.
  held.hold_headers = true;
  services_->Script(fake::Service::kUpdates, testing::UpdaterFilePath("0.1.1.23"), held);
  // Starts as an error, so the check on it below fails if the thread never stores a result.
  Result<Release> first = Fail("not run");
  base::testing::Thread manual(
      [&] {
        first = launcher_->Launch(Context(), "main", {1, 2, 3, 5});
      },
      [this] { services_->Release(); });
  // Once the request has arrived, the first launch is certainly under way. Without this wait
  // either launch could be the one that is turned away.
  ASSERT_TRUE(services_->WaitForRequests(fake::Service::kUpdates, testing::UpdaterFilePath("0.1.1.23"), 1,
                                         std::chrono::seconds(30)));
  auto second = launcher_->Launch(Context(), "main", {1, 2, 3, 5});
  services_->Release();
  manual.Join("the first launch");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "an update is already being started");
  ASSERT_TRUE(first.has_value()) << first.error().message();

  // Until the release, the started updater's file is held and no launch runs.
  EXPECT_FALSE(launcher_->Launch(Context(), "main", {1, 2, 3, 5}).has_value());
  (*first)();
  auto third = launcher_->Launch(Context(), "main", {1, 2, 3, 5});
  ASSERT_TRUE(third.has_value()) << third.error().message();
  (*third)();
  // The first and third launches started an updater; the two made while the launcher was busy
  // recorded nothing.
  EXPECT_EQ(elevator_->Calls().size(), 2u);
}

// Shutdown cancels the context: a download the service holds ends with it,
// and the next launch is not blocked.
TEST_F(UpdaterTest, CancellingTheContextEndsAHeldDownload) {
  fake::Reply held = fake::Reply::Status(200, good_);
  held.hold_headers = true;
  services_->Script(fake::Service::kUpdates, testing::UpdaterFilePath("0.1.1.23"), held);
  auto stop = WithCancel(Context());
  auto update = std::async(std::launch::async, [&] { return launcher_->Launch(stop.ctx, "main", {1, 2, 3, 5}); });
  // Kept in a variable and asserted only after the cancel and the release. The future from
  // std::async waits for its task when destroyed, so an early return here could hang on the held
  // download.
  const bool asked = services_->WaitForRequests(fake::Service::kUpdates, testing::UpdaterFilePath("0.1.1.23"), 1,
                                                std::chrono::seconds(30));
  stop.cancel();
  // Well inside the transfer's own limits, which would end it anyway.
  const bool ended = update.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Comes after the timed wait, so that `ended` reflects the cancel alone and not a reply that was
  // let through.
  services_->Release();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(update.get().has_value());
  EXPECT_TRUE(elevator_->Calls().empty());
  auto again = launcher_->Launch(Context(), "main", {1, 2, 3, 5});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  (*again)();
}

}  // namespace
}  // namespace kivo::update
