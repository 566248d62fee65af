// The setup sync service against the stand-in member and sim-data services,
// in a fresh HOME; tags are read back with getfattr.
#include "pkg/services/setupsync/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "pkg/services/setupsync/testing/sync_fixture.h"

namespace kivo::setupsync {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using fake::Service;
using testing::File;

class ClientTest : public testing::SyncTest {
 protected:
  // Syncs with race.sto failing and quali.sto served: the message race.sto's
  // download failed with, once quali.sto is in place.
  std::optional<std::string> RaceFailureBesideQuali() {
    // Automatic sync is saved before the client starts, so the first file list it loads already
    // leads to a full queueing. Nothing else in this helper would queue the two files.
    if (!settings_->SetAutoSyncFiles(true)) return std::nullopt;
    StartClient();
    const auto quali = SetupsOf("bmwm4gt3", "Lime Rock Park") / "quali.sto";
    // Waits for both outcomes at once: quali.sto in place shows that the queue went on after the
    // failure, and the count of 1 shows that race.sto was not tried again in the meantime.
    if (!Eventually([&] { return Present(quali) && Starting("Couldn't download race.sto: ") == 1; }))
      return std::nullopt;
    // Takes the first record with the wider prefix, so it is race.sto's message only as long as
    // the caller serves quali.sto properly. A caller that lets both fail could get the wrong one.
    for (const auto& r : log_->Records())
      if (r.message.starts_with("Couldn't download")) return r.message;
    return std::nullopt;
  }
};

// Car 67 ("mx5 mx52016") and 132 ("bmwm4gt3") at track 1 ("Lime Rock Park").
nlohmann::json TwoCars() {
  // The third to fifth arguments are car, track and file type: 1 is a setup, 3 a lapfile and 4 a
  // replay. f5 matches f1 in car, track and type; its extra last argument makes it a file of
  // another sim. Tests count on these differences, so a changed entry also changes the numbers
  // they expect.
  return nlohmann::json::array({File("f1", "race.sto", 67, 1, 1), File("f2", "fast.blap", 67, 1, 3),
                                File("f3", "race.rpy", 67, 1, 4), File("f4", "quali.sto", 132, 1, 1),
                                File("f5", "other.sto", 67, 1, 1, 1)});
}

// Follows a first sync from the served list to tagged files on disk, then queues again to show
// that only missing files count. Of the five files listed, only f1 and f4 are served, because
// nothing else should be written.
TEST_F(ClientTest, DownloadsTaggedFilesWhereTheTemplatesPutThem) {
  ServeList(TwoCars());
  ServeFile("dp1", "s1", "f1", "setup one");
  ServeFile("dp1", "s1", "f4", "setup four");
  ASSERT_TRUE(settings_->SetAutoSyncFiles(true));
  StartClient();
  const auto race = SetupsOf("mx5 mx52016", "Lime Rock Park") / "race.sto";
  const auto quali = SetupsOf("bmwm4gt3", "Lime Rock Park") / "quali.sto";
  ASSERT_TRUE(Eventually([&] { return Present(race) && Present(quali); }));
  EXPECT_EQ(Content(race), "setup one");
  EXPECT_EQ(Content(quali), "setup four");
  // The tag holds the IDs that a folder template is filled from, not the finished path, so a later
  // template change can work out a new place for the file from the tag.
  EXPECT_EQ(Getfattr(race), R"({"fileId":"f1","fileType":1,"namingData":{"carId":67,"trackId":1,)"
                            R"("seasonName":"2026 Season 4"}})");
  // New cars get setups only; other sims' files are never written.
  const settings::FilterList rules = settings_->GetSetupSyncFilterList();
  // Five files name only two cars, so there are two rules. The rule made for car 67 turns on
  // setups alone, which is why its lapfile f2 and replay f3 are in the list but not on disk.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules.at(67), (settings::SetupSyncFilterRule{67, true, false, false}));
  EXPECT_EQ(FilesBelow(Documents() / "iRacing"),
            (std::vector<std::string>{"setups/bmwm4gt3/Tilv Academy/Lime Rock Park/quali.sto",
                                      "setups/mx5 mx52016/Tilv Academy/Lime Rock Park/race.sto"}));
  // Both new cars arrive with one list and are announced by one event, not one for each car.
  EXPECT_EQ(emitter_->Count("setupSyncCars"), 1u);
  EXPECT_TRUE(Eventually([&] { return !client_->IsDownloading(); }));
  const auto downloads = log_->Find("Downloading file 'race.sto'");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(*base::FindAttr(downloads[0], "activity"), base::AttrValue("download"));
  // The log shows the car's display name, while the folder on disk is named after its iRacing
  // path, "mx5 mx52016".
  EXPECT_EQ(*base::FindAttr(downloads[0], "car"), base::AttrValue("Mazda MX-5 Cup"));

  // Present files are not queued again; the other sim's file stays missing.
  ASSERT_TRUE(client_->SetAutoSyncFiles(true));
  const auto queued = log_->Find("Adding files to download queue");
  ASSERT_EQ(queued.size(), 2u);
  // The first queueing holds f1, f4 and f5: the rules drop f2 and f3, but they don't look at the
  // sim. By the second, f1 and f4 are present, so only f5 is left, giving 3 and then 1.
  EXPECT_EQ(*base::FindAttr(queued[0], "files"), base::AttrValue(3));
  EXPECT_EQ(*base::FindAttr(queued[1], "files"), base::AttrValue(1));
}

// Runs two kinds of failure side by side, a body that stops early and a 404, and checks that
// neither leaves a file that a later pass would take for a finished download.
TEST_F(ClientTest, ACutShortOrRefusedDownloadLeavesNothingThatCountsAsPresent) {
  ServeList(nlohmann::json::array({File("f1", "race.sto", 67, 1, 1), File("f4", "quali.sto", 132, 1, 1)}));
  Reply cut = Reply::Status(200, "half a set");
  cut.hold_body = true;
  // Script answers one request and then gives way to the default reply, so the ServeFile calls
  // further down decide what the second attempt gets.
  services_->Script(Service::kMember, "member/download-datapack-file/dp1/s1/f1", cut);
  services_->Script(Service::kMember, "member/download-datapack-file/dp1/s1/f4", Reply::Status(404, "no"));
  ASSERT_TRUE(settings_->SetAutoSyncFiles(true));
  StartClient();
  ASSERT_TRUE(services_->WaitForRequests(Service::kMember, "member/download-datapack-file/dp1/s1/f1", 1, 30s));
  services_->Release();
  ASSERT_TRUE(Eventually([&] { return Starting("Couldn't download quali.sto: Request to ") == 1; }));
  // Needs no wait of its own: one worker takes the files in turn, race.sto first, so its failure
  // is already logged when quali.sto's appears.
  EXPECT_EQ(Starting("Couldn't download race.sto: "), 1u);
  const auto folder = SetupsOf("mx5 mx52016", "Lime Rock Park");
  // The list must be wholly empty, so a partly written file under a temporary name would fail this
  // as well.
  EXPECT_EQ(FilesBelow(Documents() / "iRacing"), std::vector<std::string>{});

  // The next full queueing fetches both again.
  ServeFile("dp1", "s1", "f1", "whole set");
  ServeFile("dp1", "s1", "f4", "setup four");
  client_->ClearQueue();
  client_->AddAllFilesToQueue();
  ASSERT_TRUE(Eventually([&] { return Present(folder / "race.sto"); }));
  EXPECT_EQ(Content(folder / "race.sto"), "whole set");
  ASSERT_TRUE(Eventually([&] { return Present(SetupsOf("bmwm4gt3", "Lime Rock Park") / "quali.sto"); }));
  // Checks the folder again after the successful download, so a temporary file left beside
  // race.sto would show up here.
  EXPECT_EQ(FilesBelow(folder), std::vector<std::string>{"race.sto"});
}

// A setup answer of some 64 KB that inflates to 64 MiB.
TEST_F(ClientTest, AnAnswerThatInflatesPastTheLimitWritesNothing) {
  ServeList(nlohmann::json::array({File("f1", "race.sto", 67, 1, 1), File("f4", "quali.sto", 132, 1, 1)}));
  const std::vector<std::uint8_t> zeros(64 << 20, 0);
  auto bomb = base::Gzip(zeros);
  ASSERT_TRUE(bomb);
  // Set as the default and not scripted, so a repeated request would get the same oversized answer
  // instead of a good one that hides the failure.
  services_->SetDefault(Service::kMember, "member/download-datapack-file/dp1/s1/f1",
                        Reply::Status(200, std::string(bomb->begin(), bomb->end()), {{"Content-Encoding", "gzip"}}));
  ServeFile("dp1", "s1", "f4", "setup four");
  const auto failed = RaceFailureBesideQuali();
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("too large"), std::string::npos) << *failed;
  EXPECT_EQ(FilesBelow(Documents() / "iRacing"),
            std::vector<std::string>{"setups/bmwm4gt3/Tilv Academy/Lime Rock Park/quali.sto"});
  auto asked = services_->Requests(Service::kMember, "member/download-datapack-file/dp1/s1/f1");
  ASSERT_FALSE(asked.empty());
  // The client asks for an uncompressed body and this server compresses it anyway. The refusal
  // therefore can't depend on the server honouring the header.
  EXPECT_EQ(asked[0].Header("Accept-Encoding"), "identity");
}

// A download whose body never ends: the read limit fails it and the queue
// moves on; Stop cancels one in flight instead of waiting for it.
TEST_F(ClientTest, AHeldDownloadEndsAtTheReadLimitAndStopCancelsOne) {
  // Must be set before the client is made, as must the second value further down for the second
  // client. One second keeps the first half of the test short.
  transport_options_.read_limit = 1s;
  ServeList(nlohmann::json::array({File("f1", "race.sto", 67, 1, 1), File("f4", "quali.sto", 132, 1, 1)}));
  Reply held = Reply::Status(200, "half a set");
  held.hold_body = true;
  services_->SetDefault(Service::kMember, "member/download-datapack-file/dp1/s1/f1", held);
  ServeFile("dp1", "s1", "f4", "setup four");
  const auto failed = RaceFailureBesideQuali();
  ASSERT_TRUE(failed);
  // The held body delivers ten bytes and then nothing, which is below 1024 bytes in the one-second
  // window, so the message names the rate and the window along with the address.
  EXPECT_TRUE(failed->ends_with("/dp1/s1/f1: under 1024 bytes a second for 1s")) << *failed;
  client_->Stop();

  // With an hour's limit the read limit can't end the second transfer while the test runs, so if
  // Stop returns within 20 seconds it is because it cancelled the transfer.
  transport_options_.read_limit = std::chrono::hours(1);
  auto stalled = NewClient(user_);
  ASSERT_TRUE(stalled);
  stalled->Start();
  // The count covers both clients: the first made request one, so the second request shows that
  // the new client's transfer has begun. Stopping earlier could miss the case under test.
  ASSERT_TRUE(services_->WaitForRequests(Service::kMember, "member/download-datapack-file/dp1/s1/f1", 2, 30s));
  // Stop runs on a thread of its own so that a hang shows as a failed check. The result is kept
  // and the held reply released before the check, because the future's destructor waits for the
  // thread and would otherwise block on a Stop that never returns.
  auto stop = std::async(std::launch::async, [&] { stalled->Stop(); });
  const bool stopped = stop.wait_for(20s) == std::future_status::ready;
  services_->Release();
  EXPECT_TRUE(stopped);
}

// The member service sends one setup 2 KiB a second, above the rate under
// which the read limit ends a transfer, so only the file's own deadline ends
// it: meanwhile the status says a file is being downloaded; past the
// deadline (62 s for a setup whose answer names no length, on the fake
// clock) the queue goes on to the next file, and the slow one is fetched
// again at the next queueing.
TEST_F(ClientTest, ASlowFileRunsIntoItsDeadlineAndTheQueueGoesOn) {
  ServeList(nlohmann::json::array({File("f1", "race.sto", 67, 1, 1), File("f4", "quali.sto", 132, 1, 1)}));
  // 512 KiB at 2048 bytes a second takes 256 seconds of real time, far longer than the test needs,
  // so the transfer can't finish by itself before the fake clock is moved.
  Reply slow = Reply::Status(200, std::string(512 << 10, 's'));
  slow.send_rate = 2048;
  services_->Script(Service::kMember, "member/download-datapack-file/dp1/s1/f1", slow);
  ServeFile("dp1", "s1", "f4", "setup four");
  ASSERT_TRUE(settings_->SetAutoSyncFiles(true));
  StartClient();
  ASSERT_TRUE(services_->WaitForRequests(Service::kMember, "member/download-datapack-file/dp1/s1/f1", 1, 30s));
  EXPECT_TRUE(client_->IsDownloading()) << "race.sto is being downloaded";
  const auto race = SetupsOf("mx5 mx52016", "Lime Rock Park") / "race.sto";
  const auto quali = SetupsOf("bmwm4gt3", "Lime Rock Park") / "quali.sto";
  // race.sto still occupies the only worker, so quali.sto can't have been fetched yet. This makes
  // its later arrival proof that the deadline freed the queue.
  EXPECT_FALSE(Present(quali));

  // 1 MiB at the floor rate of 32 KiB a second is 32 seconds, and the 30-second allowance makes
  // 62. The log message below writes the same span as 1m2s.
  const base::Duration allowed = FileDeadline(DownloadPace{}, std::uint64_t{1} << 20);
  EXPECT_EQ(allowed, 62s);
  // The deadline runs on the fake clock while the bytes are sent in real time. The clock may only
  // move once the request has been seen, or the jump would come before race.sto's deadline was
  // set.
  sync_clock_.Advance(allowed);
  ASSERT_TRUE(Eventually([&] { return Present(quali); })) << log_->AllText();
  EXPECT_EQ(Starting("Couldn't download race.sto: it took longer than 1m2s, the most a file of its size is given"), 1u)
      << log_->AllText();
  EXPECT_FALSE(Present(race));
  EXPECT_TRUE(Eventually([&] { return !client_->IsDownloading(); }));

  ServeFile("dp1", "s1", "f1", "whole set");
  // The timed-out file was not put back by the worker. It is picked up here because it is still
  // missing on disk, and the scripted slow reply has been used up.
  client_->AddAllFilesToQueue();
  ASSERT_TRUE(Eventually([&] { return Present(race); }));
  EXPECT_EQ(Content(race), "whole set");
}

// A setups folder of 64 KiB in settings.json (one past the settings file's
// own bound sets the whole file aside): at start it goes back to the default
// with a warning that quotes only its start, and the other settings stay;
// typed in, even one of 64 MiB is refused at once with the reason.
TEST_F(ClientTest, AHugeFolderTemplateIsRefusedWhereItIsReadAndWhereItIsSet) {
  const std::string stored = "Mine/" + std::string(64 << 10, 'a');
  const std::string huge = "Mine/" + std::string(64 << 20, 'a');
  // This rule and the lapfile folder are stored first so that the test can tell a reset of one
  // setting from the loss of the whole file.
  ASSERT_TRUE(settings_->SetSetupSyncFilterListRule(67, {67, true, true, false}));
  ASSERT_TRUE(settings_->SetSetupSyncLapfilePath("Laps/{{.CarName}}"));
  // The settings handler stores the long text without complaint; the length is checked when the
  // client loads its templates, which is the first half of what is tested.
  ASSERT_TRUE(settings_->SetSetupSyncSetupPath(stored));
  StartClient();
  EXPECT_EQ(client_->GetFolder(FolderId::kSetups), "Tilv Academy/{{.TrackName}}");
  const auto warned = [&] {
    for (const auto& r : log_->Records())
      if (r.message.starts_with("Your setups folder was set to Mine/")) return r.message;
    return std::string();
  }();
  // The size limit alone would also pass for the empty string returned when no warning was logged;
  // the check of the ending is what rules that out.
  ASSERT_LT(warned.size(), 400u);
  EXPECT_TRUE(warned.ends_with("The folder is too long: setup sync takes at most 1024 characters.")) << warned;
  // A second handler reads the file from disk, so the default must have been saved and not just
  // used in memory. The other two settings are read the same way.
  auto reread = settings::NewSettingsHandler(paths_, log_, nullptr);
  ASSERT_TRUE(reread) << reread.error().message();
  EXPECT_EQ((*reread)->GetSetupSyncSetupPath(), "Tilv Academy/{{.TrackName}}");
  EXPECT_EQ((*reread)->GetSetupSyncLapfilePath(), "Laps/{{.CarName}}");
  EXPECT_EQ((*reread)->GetSetupSyncFilterList().at(67), (settings::SetupSyncFilterRule{67, true, true, false}));

  auto typed = client_->SetFolder(FolderId::kSetups, huge);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), "The folder is too long: setup sync takes at most 1024 characters.");
  // The example goes through the length check too, so the window can't be made to expand a text
  // that SetFolder would refuse.
  EXPECT_FALSE(client_->GetFolderExample(FolderId::kSetups, huge));
  EXPECT_EQ(settings_->GetSetupSyncSetupPath(), "Tilv Academy/{{.TrackName}}");
}

// A file's time: the size its answer declares (else its kind's) at the floor
// rate, plus the time to connect, up to the ceiling.
TEST(FileDeadlineTest, GrowsWithTheSizeUpToTheCeiling) {
  const DownloadPace pace;
  struct Case {
    std::uint64_t bytes;
    base::Duration allowed;
  };
  // At 32 KiB a second, 20 KiB adds 625 ms and 16 MiB adds 512 s to the 30 s allowance. 512 MiB
  // would need 16384 s and is cut to the hour. The last size, about 9.2e15 bytes, would need some
  // 2.8e11 s, too many for a 64-bit count of nanoseconds, so it shows that the ceiling holds
  // without overflow.
  const Case cases[] = {
      {0, 30s},
      {20 << 10, 30s + 625ms},
      {std::uint64_t{1} << 20, 62s},
      {std::uint64_t{16} << 20, 30s + 512s},
      {std::uint64_t{512} << 20, std::chrono::hours(1)},
      {std::numeric_limits<std::uint64_t>::max() / 2000, std::chrono::hours(1)},
  };
  for (const Case& c : cases) EXPECT_EQ(FileDeadline(pace, c.bytes), c.allowed) << c.bytes;
}

TEST_F(ClientTest, AHostileFileListWritesNothingOutsideTheBaseFolders) {
  // Car 67 has ".." as its iRacing path and track 1 has it as its display name; both become parts
  // of a folder. Car 68 has it only as its display name, which the setups path doesn't use, so
  // e.sto can still be saved for that car.
  services_->SetDefault(Service::kSimdata, "get-all-metadata",
                        Reply::Json(200, {{"cars",
                                           {{"67", {{"id", 67}, {"displayName", "Car"}, {"iracingPath", ".."}}},
                                            {"68", {{"id", 68}, {"displayName", ".."}, {"iracingPath", "car68"}}}}},
                                          {"tracks",
                                           {{"1", {{"id", 1}, {"displayName", ".."}, {"iracingPath", "t"}}},
                                            {"2", {{"id", 2}, {"displayName", "Track"}, {"iracingPath", "t2"}}}}},
                                          {"sims", nlohmann::json::object()}}));
  ServeList(nlohmann::json::array({
      File("f1", "a.sto", 67, 2, 1),                // car path ".."
      File("f2", "b.sto", 68, 1, 1),                // track name ".."
      File("f3", "../../evil.sto", 68, 2, 1),       // display name climbs
      File("..", "c.sto", 68, 2, 1),                // file id ".."
      File("f5", "d.sto", 68, 2, 1, 2, "..", "x"),  // datapack id ".."
      File("f6", "e.sto", 68, 2, 1),
  }));
  ServeFile("dp1", "s1", "f6", "ok");
  ASSERT_TRUE(settings_->SetAutoSyncFiles(true));
  StartClient();
  // Only f6 has a usable path and address; the others never reach the network.
  ASSERT_TRUE(Eventually([&] { return Present(Documents() / "iRacing/setups/car68/Tilv Academy/Track/e.sto"); }));
  // d.sto has a usable folder but no usable address, so it fails at the download step, not when
  // its path is worked out. c.sto fails there too and comes earlier in the list, so it needs no
  // wait.
  ASSERT_TRUE(Eventually([&] { return Starting("Couldn't download d.sto: ") == 1; }));
  EXPECT_EQ(Starting("Couldn't download c.sto: "), 1u);
  // Path problems are gathered into a single message instead of one for each file.
  EXPECT_EQ(Starting("Couldn't work out where to save some setups: "), 1u);
  // Scans the whole home folder, not just the iRacing one, so a file that climbed a few levels up
  // would be listed. The settings file is the one other file expected.
  EXPECT_EQ(FilesBelow(dir_.path() / "home"),
            (std::vector<std::string>{".local/share/Kivo Works/kivo-desktop-app/settings.json",
                                      "Documents/iRacing/setups/car68/Tilv Academy/Track/e.sto"}));
  for (const auto& r : services_->Requests()) {
    // Sim-data requests and the file list are skipped, which leaves the downloads: each must stay
    // under the download prefix and hold no parent step.
    if (r.service != Service::kMember || r.path == testing::kListPath) continue;
    EXPECT_TRUE(r.path.starts_with(testing::kDownloadPrefix)) << r.path;
    EXPECT_EQ(r.path.find("/../"), std::string::npos) << r.path;
  }
}

TEST_F(ClientTest, ChangingATemplateMovesSyncedFilesButNeverAUsersOwn) {
  ServeList(nlohmann::json::array({File("f1", "race.sto", 67, 1, 1), File("f4", "quali.sto", 132, 1, 1)}));
  ServeFile("dp1", "s1", "f1", "setup one");
  ServeFile("dp1", "s1", "f4", "setup four");
  ASSERT_TRUE(settings_->SetAutoSyncFiles(true));
  StartClient();
  ASSERT_TRUE(Eventually([&] {
    return Present(SetupsOf("mx5 mx52016", "Lime Rock Park") / "race.sto") &&
           Present(SetupsOf("bmwm4gt3", "Lime Rock Park") / "quali.sto");
  }));
  // This is exactly where the new template puts the bmwm4gt3 car's quali.sto, so the move meets a
  // file in its way. The file carries no tag, which marks it as the user's.
  const auto mine = Documents() / "iRacing/setups/bmwm4gt3/Mine/Lime Rock Park/quali.sto";
  std::filesystem::create_directories(mine.parent_path());
  std::ofstream(mine) << "the user's own";

  auto saved = client_->SetFolder(FolderId::kSetups, "Mine\\{{.TrackName}}");
  // A file that can't be moved is logged and left behind; it doesn't fail the call, and the new
  // template is still saved.
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(settings_->GetSetupSyncSetupPath(), *saved);
  EXPECT_EQ(Content(mine), "the user's own");
  EXPECT_TRUE(log_->Has("Failed to move file"));
  EXPECT_EQ(FilesBelow(Documents() / "iRacing/setups"),
            (std::vector<std::string>{"bmwm4gt3/Mine/Lime Rock Park/quali.sto",
                                      "bmwm4gt3/Tilv Academy/Lime Rock Park/quali.sto",
                                      "mx5 mx52016/Mine/Lime Rock Park/race.sto"}));
  // The tag must travel with the file. Without it the next template change would no longer
  // recognise race.sto as a synced file and would leave it where it is.
  EXPECT_NE(Getfattr(Documents() / "iRacing/setups/mx5 mx52016/Mine/Lime Rock Park/race.sto"), "");

  // A text that fails its check changes nothing.
  EXPECT_FALSE(client_->SetFolder(FolderId::kSetups, "C:\\elsewhere\\{{.TrackName}}"));
  EXPECT_EQ(settings_->GetSetupSyncSetupPath(), *saved);
}

TEST_F(ClientTest, TheDrivenCarAndTrackComeFirstEvenWithoutAutoSync) {
  ServeList(TwoCars());
  ServeFile("dp1", "s1", "f4", "setup four");
  StartClient();
  // The session must wait for the file list: the priority files are picked from it, so an earlier
  // join would find nothing to queue.
  ASSERT_TRUE(Logged("Received metadata"));
  iracing_->EnterSession(132, 1);
  const auto quali = SetupsOf("bmwm4gt3", "Lime Rock Park") / "quali.sto";
  ASSERT_TRUE(Eventually([&] { return Present(quali); }));
  // f1 is at the same track but belongs to car 67, so car and track must both match.
  EXPECT_EQ(services_->Requests(Service::kMember, "member/download-datapack-file/dp1/s1/f1").size(), 0u);
}

TEST_F(ClientTest, TheFileListIsRetriedOnItsSchedule) {
  // Three scripted refusals are used up in order before the served list is reached, which gives
  // one failure for each expected wait.
  for (int i = 0; i < 3; ++i) services_->Script(Service::kMember, std::string(testing::kListPath), Reply::Status(503));
  ServeList(TwoCars());
  StartClient();
  for (const char* wait : {"1m0s", "2m0s", "5m0s"}) {
    SCOPED_TRACE(wait);
    // The timer must exist before the clock moves. An advance made too early would pass unnoticed,
    // and the retry would then wait for time that never comes.
    ASSERT_TRUE(sync_clock_.WaitForTimers(1, 30s));
    const auto warned = log_->Find("Could not get the list of files: trying again later");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(*base::FindAttr(warned.back(), "retryIn"), base::AttrValue(wait));
    // 30 minutes is longer than any of the three waits, so one jump always sets off the pending
    // retry.
    sync_clock_.Advance(30min);
  }
  ASSERT_TRUE(Logged("Got the list of files"));
  EXPECT_EQ(log_->Find("Could not get the list of files: trying again later").size(), 3u);
  EXPECT_EQ(services_->Requests(Service::kMember, testing::kListPath).size(), 4u);

  // A refusal is not retried; a sign-in loads again.
  services_->Script(Service::kMember, std::string(testing::kListPath), Reply::Status(404));
  client_->SignedIn();
  ASSERT_TRUE(Logged("Could not get the list of files"));
  // A 404 leaves no timer behind, so moving the clock could not bring another attempt; only the
  // sign-in that follows does.
  EXPECT_EQ(sync_clock_.PendingTimers(), 0u);
  client_->SignedIn();
  ASSERT_TRUE(Logged("Received metadata", 2));
}

TEST_F(ClientTest, SignedOutWaitsQuietlyAndDropsAListFetchedMeanwhile) {
  auto signed_out = NewClient(nullptr);
  ASSERT_TRUE(signed_out);
  // A client without a user starts both tasks and stays idle. Being signed out is not logged as a
  // failure to get the list.
  signed_out->Start();
  ASSERT_TRUE(Logged("Starting setup sync download process"));
  signed_out->Stop();
  EXPECT_FALSE(log_->Has("Could not get the list of files"));
  log_->Clear();

  ServeList(TwoCars());
  ASSERT_TRUE(settings_->SetAutoSyncFiles(true));
  Reply slow = Reply::Json(200, TwoCars());
  // Holding the reply headers keeps the list request open, so the sign-out falls in the middle of
  // the fetch.
  slow.hold_headers = true;
  services_->Script(Service::kMember, std::string(testing::kListPath), slow);
  StartClient();
  ASSERT_TRUE(services_->WaitForRequests(Service::kMember, testing::kListPath, 1, 30s));
  client_->SignedOut();
  services_->Release();
  // The request for the racing week shows that the fetch carried on after the list had arrived.
  // The result must therefore be dropped when it is about to be stored, not by chance because the
  // request ended.
  ASSERT_TRUE(services_->WaitForRequests(Service::kSimdata, "racing-week", 1, 30s));
  // Stop waits for both tasks, so once it returns neither can still log or request something, and
  // the two checks that nothing happened are final.
  client_->Stop();
  EXPECT_FALSE(log_->Has("Received metadata"));
  EXPECT_TRUE(services_->Requests(Service::kMember, "member/download-datapack-file/dp1/s1/f1").empty());
}

TEST_F(ClientTest, TheOneShotDownloadTakesOnlyA200AsSimData) {
  ServeList(nlohmann::json::array({File("f1", "race.sto", 67, 1, 1), File("f4", "quali.sto", 132, 1, 1)}));
  services_->Script(Service::kSimdata, "get-all-metadata", Reply::Json(503, nlohmann::json::object()));
  client_ = NewClient(user_);
  ASSERT_TRUE(client_);
  // The client was never started: Download does its pass on the calling thread and needs neither
  // the file-list task nor the worker.
  auto done = client_->Download(Context());
  ASSERT_FALSE(done);
  // The 503 comes with a valid, empty JSON object. Judged by the body alone it would pass as sim
  // data without cars or tracks, so the status has to decide.
  EXPECT_NE(done.error().message().find("503"), std::string::npos);
  EXPECT_TRUE(log_->Has("Failed to get simdata"));
  EXPECT_FALSE(log_->Has("No more files to sync"));

  ServeFile("dp1", "s1", "f1", "setup one");
  ServeFile("dp1", "s1", "f4", "setup four");
  ASSERT_TRUE(client_->Download(Context()));
  EXPECT_TRUE(log_->Has("Finished syncing"));
  EXPECT_TRUE(Present(SetupsOf("mx5 mx52016", "Lime Rock Park") / "race.sto"));
  // A third pass finds both files in place and ends with the message that the failed first pass
  // must not log.
  ASSERT_TRUE(client_->Download(Context()));
  EXPECT_TRUE(log_->Has("No more files to sync"));
}

TEST(WorthRetrying, ByStatus) {
  // An error without a status means that no answer came, which may pass, so it is retried. With a
  // status, server errors, 408 and 429 are retried and the other refusals are final.
  EXPECT_TRUE(WorthRetrying(Error("connection refused")));
  for (int code : {500, 503, 408, 429}) EXPECT_TRUE(WorthRetrying(requests::MakeStatusError("u", code))) << code;
  for (int code : {400, 401, 403, 404}) EXPECT_FALSE(WorthRetrying(requests::MakeStatusError("u", code))) << code;
  // The status must still be found under the added text. If wrapping hid it, the 404 would look
  // like an error without a status and be retried.
  EXPECT_FALSE(WorthRetrying(Wrap(requests::MakeStatusError("u", 404), "getting the files")));
}

TEST(SeasonNames, ById) {
  EXPECT_EQ(SeasonNameOfId(1), "2025 S4");
  EXPECT_EQ(SeasonNameOfId(5), "2026 S4");
  // An ID past the last known season gives a fixed text instead of failing.
  EXPECT_EQ(SeasonNameOfId(6), "Unknown Season");
  // Zero seconds are written out, in the same form as the retry waits in the log, such as 1m0s.
  EXPECT_EQ(DurationText(30min), "30m0s");
  EXPECT_EQ(DurationText(90s), "1m30s");
}

// Joining a session without automatic sync fetches only what the rules ask
// for: a car whose setups are off, or another car or track, brings nothing.
TEST_F(ClientTest, JoiningASessionFetchesOnlyWhatTheRulesAskFor) {
  ServeList(TwoCars());
  ServeFile("dp1", "s1", "f1", "setup one");
  ServeFile("dp1", "s1", "f4", "setup four");
  // Stored before the client sees its first list, so car 132 already has a rule and must not be
  // given the one for new cars, which would turn its setups on.
  ASSERT_TRUE(settings_->SetSetupSyncFilterListRule(132, {132, false, false, false}).has_value());
  StartClient();
  ASSERT_TRUE(Logged("Received metadata"));
  iracing_->EnterSession(132, 1);    // its setups are off
  iracing_->EnterSession(161, 403);  // a car and track without files
  iracing_->EnterSession(67, 1);
  const auto race = SetupsOf("mx5 mx52016", "Lime Rock Park") / "race.sto";
  ASSERT_TRUE(Eventually([&] { return Present(race); }));
  // An idle worker means that nothing else is queued, so the counts below can't miss a request
  // that is still to come.
  EXPECT_TRUE(Eventually([&] { return !client_->IsDownloading(); }));
  EXPECT_EQ(FilesBelow(Documents() / "iRacing"),
            (std::vector<std::string>{"setups/mx5 mx52016/Tilv Academy/Lime Rock Park/race.sto"}));
  // Each file is held back for its own reason: f2 and f3 are a lapfile and a replay, which a new
  // car's rule leaves off, f4 has its setups turned off, and f5 belongs to another sim.
  for (const char* file : {"f2", "f3", "f4", "f5"})
    EXPECT_EQ(services_->Requests(Service::kMember, std::string("member/download-datapack-file/dp1/s1/") + file).size(),
              0u)
        << file;
}

}  // namespace
}  // namespace kivo::setupsync
