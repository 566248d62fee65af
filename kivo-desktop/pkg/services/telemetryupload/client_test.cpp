// The upload service, its loop and passes against a real store and the
// stand-in member service.
#include "pkg/services/telemetryupload/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/bytes.h"
#include "pkg/base/file.h"
#include "pkg/login/tokens.h"
#include "pkg/services/telemetryupload/testing/sample_laps.h"
#include "pkg/services/telemetryupload/testing/upload_fixture.h"
#include "pkg/services/telemetryupload/upload_record.h"

namespace kivo::telemetryupload {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using fake::Service;

class ClientTest : public testing::UploadTest {};

Reply Held() {
  Reply r;
  r.hold_headers = true;
  return r;
}

std::string LedgerText(const std::filesystem::path& dir) {
  auto text = base::ReadFile(dir / kLedgerFileName);
  return text ? std::string(text->begin(), text->end()) : std::string();
}

TEST_F(ClientTest, UploadsEveryLapOnceAndResumesAtTheLapThatFailed) {
  const recording::StintInfo first =
      Record(3, {{1, 0, "race.sto", "Race", "{}", {1, 2}}, {2, 0, "lap.blap", "", "", {3}}});
  const recording::StintInfo second = Record(2);
  services_->Script(Service::kMember, std::string(testing::kLapPath), Reply::Status(200));
  services_->Script(Service::kMember, std::string(testing::kLapPath), Reply::Status(502));
  StartClient();
  ASSERT_TRUE(StatusBecomes("retrying", 1));
  EXPECT_NE(client_->GetStatus().Reason.find("502"), std::string::npos) << "the cause goes with the state";
  // Lap 2 of the first stint is to be retried; the second stint went on.
  EXPECT_EQ(LapsReceived(), 2u + 2u);
  EXPECT_EQ(FilesReceived(), 0u);
  EXPECT_TRUE(client_->Pending(first));
  EXPECT_FALSE(client_->Pending(second));
  const auto notes = log_->Find("Uploaded 1 lap with the setup");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(*base::FindAttr(notes[0], "stint"), base::AttrValue(first.ID));
  EXPECT_TRUE(log_->Has("Uploaded 2 laps"));
  EXPECT_EQ(log_->Find("Couldn't upload: trying again every few minutes").size(), 1u);

  client_->SignedIn();
  ASSERT_TRUE(StatusBecomes("upToDate", 0));
  EXPECT_EQ(LapsReceived(), 4u + 2u);
  EXPECT_EQ(FilesReceived(), 1u);
  EXPECT_TRUE(log_->Has("Uploaded 2 laps with the setup"));
  EXPECT_TRUE(log_->Has("Uploaded lap.blap"));
  EXPECT_NE(LedgerText(dir_.path()).find("\"done\": true"), std::string::npos);

  // In store order; only the lap without a confirmed send went twice.
  const auto sent = services_->Requests(Service::kMember, testing::kLapPath);
  std::vector<std::string> sessions;
  for (const auto& r : sent) {
    sessions.push_back(r.body.substr(133, r.body.size() > 133 ? first.SessionKey.size() : 0));
  }
  EXPECT_EQ(sessions, (std::vector<std::string>{first.SessionKey, first.SessionKey, second.SessionKey,
                                                second.SessionKey, first.SessionKey, first.SessionKey}));

  // A new client over the same ledger sends nothing again.
  client_->Stop();
  StartClient();
  ASSERT_TRUE(StatusBecomes("upToDate", 0));
  EXPECT_EQ(LapsReceived(), 6u);
}

TEST_F(ClientTest, AHoldMetDuringAPassStopsItUntilTheHoldEnds) {
  Record(2);
  Record(1);
  Record(1);
  services_->Script(Service::kMember, std::string(testing::kLapPath), Reply::Status(503, "", {{"Retry-After", "300"}}));
  StartClient();
  ASSERT_TRUE(StatusBecomes("retrying", 3));
  EXPECT_EQ(client_->GetStatus().Reason, kUploadsHeld.message());
  EXPECT_EQ(client_->GetStatus().Until, clock_.WallNow() + 300s) << "until when the service asked to wait";
  EXPECT_EQ(LapsReceived(), 1u);
  EXPECT_TRUE(log_->Has("Kivo asked for uploads to wait"));

  // Wake-ups while held send nothing: each recorded stint wakes the loop
  // and shows in the count.
  clock_.Advance(100s);
  Record(1);
  ASSERT_TRUE(StatusBecomes("retrying", 4));
  client_->SignedIn();
  clock_.Advance(190s);
  Record(1);
  ASSERT_TRUE(StatusBecomes("retrying", 5));
  EXPECT_EQ(LapsReceived(), 1u);

  // The hold's end wakes the loop, once the loop has armed its timer again
  // after the last wake-up (with the pass ticker, two timers).
  ASSERT_TRUE(clock_.WaitForTimers(2));
  clock_.Advance(8s);
  ASSERT_TRUE(StatusBecomes("upToDate", 0));
  EXPECT_EQ(client_->GetStatus(), (Status{.State = "upToDate", .Waiting = 0, .Reason = "", .Until = {}}))
      << "no cause is left over";
  EXPECT_EQ(LapsReceived(), 1u + 6u);
}

TEST_F(ClientTest, SignedOutWaitsAndASignInUploads) {
  Record(1);
  Record(1);
  SetUser("");
  StartClient();
  ASSERT_TRUE(StatusBecomes("signedOut", 2));
  Record(1);
  ASSERT_TRUE(StatusBecomes("signedOut", 3));
  EXPECT_EQ(log_->Find("Waiting for a sign-in to upload").size(), 1u);
  EXPECT_EQ(LapsReceived(), 0u);

  SetUser("user-1");
  client_->SignedIn();
  ASSERT_TRUE(StatusBecomes("upToDate", 0));
  EXPECT_EQ(LapsReceived(), 3u);
  const std::vector<std::pair<std::string, int>> want = {{"signedOut", 2}, {"signedOut", 3}, {"uploading", 3},
                                                         {"uploading", 2}, {"uploading", 1}, {"upToDate", 0}};
  // The status is set before its event goes out.
  ASSERT_TRUE(StatusEvents(want.size()));
  std::vector<std::pair<std::string, int>> states;
  for (const auto& e : emitter_->Named("telemetryUploadStatus")) states.emplace_back(e["state"], e["waiting"]);
  EXPECT_EQ(states, want);
  EXPECT_EQ(log_->Find("Waiting for a sign-in to upload").size(), 1u);
}

TEST_F(ClientTest, OnlyTheSignedInUsersStintsAreUploaded) {
  SetRecorder("user-2");
  const recording::StintInfo theirs = Record(1);
  SetRecorder("user-1");
  Record(1);
  SetUser("");
  StartClient();
  ASSERT_TRUE(StatusBecomes("signedOut", 2));
  SetUser("user-1");
  client_->SignedIn();
  ASSERT_TRUE(StatusBecomes("upToDate", 0));
  EXPECT_EQ(LapsReceived(), 1u);
  EXPECT_TRUE(client_->Pending(theirs));
}

TEST_F(ClientTest, RefusedStintsAreGivenUpAndDroppedLapsSkipped) {
  const recording::StintInfo refused = Record(3);
  const recording::StintInfo dropped = Record(2);
  const recording::StintInfo no_sim = Record(1, {}, true, "unknown-sim");
  services_->Script(Service::kMember, std::string(testing::kLapPath), Reply::Status(200));
  services_->Script(Service::kMember, std::string(testing::kLapPath), Reply::Status(403));
  services_->Script(Service::kMember, std::string(testing::kLapPath), Reply::Status(404));
  StartClient();
  ASSERT_TRUE(StatusBecomes("upToDate", 0));
  // Two laps of the refused stint, then both laps of the next (the first dropped).
  EXPECT_EQ(LapsReceived(), 4u);
  EXPECT_FALSE(client_->Pending(refused));
  EXPECT_FALSE(client_->Pending(dropped));
  EXPECT_FALSE(client_->Pending(no_sim));
  EXPECT_TRUE(log_->Has("Kivo doesn't take uploads from this account: this stint won't be uploaded"));
  EXPECT_EQ(log_->Find("Kivo refused an upload: it won't be sent again").size(), 1u);
  EXPECT_NE(LedgerText(dir_.path()).find(no_sim.ID), std::string::npos);
}

TEST_F(ClientTest, SwitchedOffCountsAndNotesRecordings) {
  Record(1);
  Record(1, {}, false);
  settings_.telemetry = false;
  StartClient();
  EXPECT_EQ(client_->GetStatus(), (Status{.State = "off", .Waiting = 1, .Reason = "", .Until = {}}));
  EXPECT_FALSE(client_->Uploading());

  Record(1);
  ASSERT_TRUE(StatusBecomes("off", 2));
  const auto notes = log_->Find("Recorded a stint");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(*base::FindAttr(notes[0], "activity"), base::AttrValue("recorded"));
  Record(1, {}, false);
  ASSERT_TRUE(
      Eventually([&] { return log_->Has("Recorded a stint without the car's position: it can't be uploaded"); }));
  SetRecorder("");
  Record(1);
  ASSERT_TRUE(Eventually([&] { return log_->Has("Recorded a stint while signed out: it won't be uploaded"); }));
  client_->SignedOut();
  EXPECT_EQ(client_->GetStatus(), (Status{.State = "off", .Waiting = 2, .Reason = "", .Until = {}}));
  EXPECT_EQ(LapsReceived(), 0u);
  // Only changes reach the window.
  EXPECT_EQ(emitter_->Named("telemetryUploadStatus").size(), 2u);
  const auto entries = client_->GetLogs();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].Kind, "recorded");
}

TEST_F(ClientTest, UploadsOnWithoutAStoreAreUpToDate) {
  StartClient(false);
  EXPECT_EQ(client_->GetStatus(), (Status{.State = "upToDate", .Waiting = 0, .Reason = "", .Until = {}}));
  EXPECT_FALSE(client_->Uploading());
}

TEST_F(ClientTest, TheUploadSwitch) {
  Record(1);
  StartClient();
  ASSERT_TRUE(StatusBecomes("upToDate", 0));
  ASSERT_TRUE(client_->SetUploadTelemetry(true));
  EXPECT_FALSE(log_->Has("Uploads turned on"));

  ASSERT_TRUE(client_->SetUploadTelemetry(false));
  EXPECT_FALSE(client_->Uploading());
  EXPECT_EQ(client_->GetStatus(), (Status{.State = "off", .Waiting = 0, .Reason = "", .Until = {}}));
  EXPECT_TRUE(log_->Has("Uploads turned off"));

  settings_.fail = true;
  EXPECT_FALSE(client_->SetUploadTelemetry(true));
  EXPECT_FALSE(client_->Uploading());
  EXPECT_FALSE(client_->SetUploadSetups(true));
  EXPECT_FALSE(log_->Has("Setups will be uploaded with the laps"));
  settings_.fail = false;

  Record(1);
  ASSERT_TRUE(client_->SetUploadTelemetry(true));
  EXPECT_TRUE(log_->Has("Uploads turned on"));
  ASSERT_TRUE(StatusBecomes("upToDate", 0));
  EXPECT_EQ(LapsReceived(), 2u);

  ASSERT_TRUE(client_->SetUploadSetups(false));
  ASSERT_TRUE(client_->SetUploadSetups(false));
  EXPECT_EQ(log_->Find("Setups won't be uploaded").size(), 2u);
  ASSERT_TRUE(client_->SetUploadLapfiles(true));
  EXPECT_TRUE(log_->Has("Lapfiles will be uploaded with the laps"));
}

TEST_F(ClientTest, TurningUploadsOffWaitsForTheRequestInFlight) {
  Record(2);
  services_->Script(Service::kMember, std::string(testing::kLapPath), Held());
  StartClient();
  ASSERT_TRUE(services_->WaitForRequests(Service::kMember, testing::kLapPath, 1, 30s));
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    services_->Release();
  });
  ASSERT_TRUE(client_->SetUploadTelemetry(false));
  release.join();
  EXPECT_EQ(client_->GetStatus().State, "off");
  EXPECT_EQ(LapsReceived(), 1u);
}

TEST_F(ClientTest, LiveLapsFollowTheSwitches) {
  StartClient(false);
  ASSERT_EQ(iracing_->lap_callbacks.size(), 1u);
  ASSERT_EQ(iracing_->files_callbacks.size(), 1u);
  auto later = std::make_shared<testing::UploadGame>("lmu", "Le Mans Ultimate", 3);
  games_->AddGame(later);
  ASSERT_EQ(later->lap_callbacks.size(), 1u);

  settings_.setups = false;
  kivotelemetry::Lap named = testing::FullLap();
  named.CarName = "Kivo GT3 #12";
  named.TrackName = "Kivo Test Ring";
  later->lap_callbacks[0](named);
  ASSERT_EQ(LapsReceived(), 1u);
  // The activity list names the car and track, as it does for a stint's laps.
  const auto notes = log_->Find("Uploaded 1 lap");
  ASSERT_EQ(notes.size(), 1u);
  for (const auto& [key, value] : {std::pair{"car", "Kivo GT3 #12"}, {"track", "Kivo Test Ring"}}) {
    const base::AttrValue* found = base::FindAttr(notes[0], key);
    ASSERT_TRUE(found) << key;
    EXPECT_EQ(*found, base::AttrValue(value)) << key;
  }
  const std::string body = services_->Requests(Service::kMember, testing::kLapPath)[0].body;
  EXPECT_EQ(static_cast<std::uint8_t>(body[127]) << 8 | static_cast<std::uint8_t>(body[128]), 0);  // NumFiles

  services_->Script(Service::kMember, std::string(testing::kLapPath), Reply::Status(500));
  later->lap_callbacks[0](testing::FullLap());
  EXPECT_TRUE(log_->Has("Couldn't upload a lap yet: it will be sent later"));

  settings_.lapfiles = false;
  later->files_callbacks[0]("key", 3, 1, 2, {testing::Lapfile(), {"notes.txt", "", 0, 0, "", {1}}});
  ASSERT_EQ(FilesReceived(), 1u);
  EXPECT_TRUE(log_->Has("Uploaded notes.txt"));

  settings_.telemetry = false;
  later->lap_callbacks[0](testing::FullLap());
  EXPECT_EQ(LapsReceived(), 2u);
}

// The game's hand-over task waits in the lap callback: shutdown must not wait
// for an answer that never comes.
TEST_F(ClientTest, StopEndsALiveLapUploadThatGetsNoAnswer) {
  StartClient(false);
  services_->Script(Service::kMember, std::string(testing::kLapPath), Held());
  auto lap = std::async(std::launch::async, [&] { iracing_->lap_callbacks[0](testing::FullLap()); });
  const bool asked = services_->WaitForRequests(Service::kMember, testing::kLapPath, 1, 30s);
  auto stop = std::async(std::launch::async, [&] { client_->Stop(); });
  const bool stopped = stop.wait_for(20s) == std::future_status::ready;
  const bool lap_ended = lap.wait_for(20s) == std::future_status::ready;
  services_->Release();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(lap_ended);
  iracing_->lap_callbacks[0](testing::FullLap());
  EXPECT_EQ(LapsReceived(), 1u);
}

TEST_F(ClientTest, LiveLapsThatCouldNotGoAreKeptAndSentOnceAfterASignIn) {
  SetUser("");
  StartClient();
  ASSERT_TRUE(StatusBecomes("signedOut", 0));
  auto lmu = std::make_shared<testing::UploadGame>("lmu", "Le Mans Ultimate", 3);
  games_->AddGame(lmu);
  ASSERT_EQ(lmu->lap_callbacks.size(), 1u);
  lmu->lap_callbacks[0](testing::FullLap());
  EXPECT_EQ(LapsReceived(), 0u);

  // Signed in now, but the member service fails the lap: kept as well.
  SetUser("user-1");
  services_->Script(Service::kMember, std::string(testing::kLapPath), Reply::Status(502));
  lmu->lap_callbacks[0](testing::FullLap());
  ASSERT_EQ(LapsReceived(), 1u);
  EXPECT_EQ(log_->Find("Couldn't upload a lap yet: it will be sent later").size(), 2u);
  EXPECT_FALSE(log_->Has("Failed to upload telemetry"));
  const std::string record = services_->Requests(Service::kMember, testing::kLapPath)[0].body;

  // A restart keeps them; the sign-in sends each once.
  client_->Stop();
  SetUser("");
  StartClient();
  ASSERT_TRUE(StatusBecomes("signedOut", 0));
  SetUser("user-1");
  client_->SignedIn();
  ASSERT_TRUE(StatusBecomes("upToDate", 0));
  const auto sent = services_->Requests(Service::kMember, testing::kLapPath);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].body, record);
  EXPECT_EQ(sent[2].body, record);
  EXPECT_EQ(KeptLaps(dir_.path() / kKeptLapsFolder, clock_).Count(), 0u);
  const auto entries = client_->GetLogs();
  EXPECT_TRUE(
      std::ranges::any_of(entries, [](const auto& e) { return e.Kind == "laps" && e.Msg == "Uploaded 2 laps"; }));

  // A lap sent at once shows in the activity as well; nothing kept goes again.
  lmu->lap_callbacks.back()(testing::FullLap());
  EXPECT_EQ(LapsReceived(), 4u);
  EXPECT_TRUE(log_->Has("Uploaded 1 lap with the setup"));
  client_->Stop();
  StartClient();
  ASSERT_TRUE(StatusBecomes("upToDate", 0));
  EXPECT_EQ(LapsReceived(), 4u);
}

// The stint name a lap upload record carries.
std::string StintNameOf(std::string_view record) {
  auto head = kivotelemetry::ReadHeader(base::AsBytes(record));
  if (!head) return {};
  return std::string(record.substr(kivotelemetry::kHeaderSize + head->SessionIdLen, head->StintNameLen));
}

// The account whose ID token the request carried.
std::string AccountOf(const fake::RecordedRequest& request) {
  std::string token = request.Header("Authorization").value_or("");
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  auto claims = login::DecodeJwtClaims(token);
  return claims ? claims->value("user_id", "") : "";
}

kivotelemetry::Lap LapNamed(std::string name) {
  kivotelemetry::Lap lap = testing::FullLap();
  lap.StintName = std::move(name);
  return lap;
}

class KeptLiveLapsTest : public ClientTest {
 protected:
  void SignInAs(const std::string& account) {
    ASSERT_TRUE(user_->SignOut(Context()));
    SetUser("");
    client_->SignedOut();
    if (account.empty()) return;
    services_->SetAccount({.local_id = account});
    ASSERT_TRUE(user_->SignIn({.LocalId = account,
                               .Email = "",
                               .DisplayName = "",
                               .PhotoUrl = "",
                               .IdToken = "",
                               .RefreshToken = services_->IssueRefreshToken(),
                               .ExpiresIn = ""}));
    SetUser(user_->UserID());
    client_->SignedIn();
  }
  std::shared_ptr<testing::UploadGame> lmu_ = std::make_shared<testing::UploadGame>("lmu", "Le Mans Ultimate", 3);
};

TEST_F(KeptLiveLapsTest, KeptLapsGoOnlyToTheAccountTheyWereDrivenUnder) {
  StartClient();
  games_->AddGame(lmu_);
  ASSERT_TRUE(StatusBecomes("upToDate", 0));
  services_->Script(Service::kMember, std::string(testing::kLapPath), Reply::Status(502));
  lmu_->lap_callbacks[0](LapNamed("first's"));
  ASSERT_EQ(LapsReceived(), 1u);

  SignInAs("");
  ASSERT_TRUE(StatusBecomes("signedOut", 0));
  lmu_->lap_callbacks[0](LapNamed("signed out"));

  // The next account takes the lap driven signed out, not the first's.
  SignInAs("user-2");
  ASSERT_TRUE(Eventually([&] { return LapsReceived() >= 2; }));
  SignInAs("user-1");
  ASSERT_TRUE(Eventually([&] { return LapsReceived() >= 3; }));
  SignInAs("user-2");
  ASSERT_TRUE(StatusBecomes("upToDate", 0));
  client_->Stop();

  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& r : services_->Requests(Service::kMember, testing::kLapPath)) {
    sent.emplace_back(StintNameOf(r.body), AccountOf(r));
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"first's", "user-1"}, {"signed out", "user-2"}, {"first's", "user-1"}};
  EXPECT_EQ(sent, want);
}

// Whatever lies in the folder is outside input: only whole laps go out.
TEST_F(KeptLiveLapsTest, FilesThatAreNotLapsAreSetAsideOnceAndNeverSent) {
  const std::filesystem::path kept = dir_.path() / kKeptLapsFolder;
  const std::filesystem::path theirs = kept / "u-757365722d32";  // user-2's
  std::filesystem::create_directories(theirs);
  auto write = [](const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  kivotelemetry::Bytes good;
  ASSERT_TRUE(ParseLap(good, LapNamed("good"), *base::NullLogger()));
  const std::string good_text(good.begin(), good.end());
  write(kept / "5-good.lap", good_text);
  write(theirs / "6-theirs.lap", good_text);
  write(dir_.path() / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");

  std::string random(4096, '\0');
  std::mt19937 bits(7);
  for (char& c : random) c = static_cast<char>(bits());
  const struct {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
  } bad[] = {
      {"1-sparse.lap",
       [](const std::filesystem::path& p) {
         std::ofstream(p).close();
         std::filesystem::resize_file(p, std::uintmax_t{3} << 29);  // 1.5 GiB of holes
       }},
      {"2-link-to-a-key.lap",
       [&](const std::filesystem::path& p) { std::filesystem::create_symlink(dir_.path() / "id_ed25519", p); }},
      {"3-random.lap", [&](const std::filesystem::path& p) { write(p, random); }},
      {"4-empty.lap", [&](const std::filesystem::path& p) { write(p, ""); }},
      {"4-pipe.lap", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"4-cut-short.lap", [&](const std::filesystem::path& p) { write(p, good_text.substr(0, good.size() - 9)); }},
  };
  for (const auto& c : bad) c.make(kept / c.name);

  StartClient();
  ASSERT_TRUE(StatusBecomes("upToDate", 0));
  const auto sent = services_->Requests(Service::kMember, testing::kLapPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, good_text);
  EXPECT_EQ(AccountOf(sent[0]), "user-1");
  const auto warnings = log_->Find("Set aside a kept lap that isn't one: it won't be sent");
  EXPECT_EQ(warnings.size(), std::size(bad));
  // Refused before a read: neither the huge file nor the key behind the link is read.
  const std::map<std::string, std::string> refused = {{"1-sparse.lap", "more than a lap can be"},
                                                      {"2-link-to-a-key.lap", "not followed"}};
  std::size_t seen = 0;
  for (const auto& w : warnings) {
    std::map<std::string, std::string> attrs;
    for (const auto& [key, value] : w.attrs) attrs[key] = base::ToText(value);
    if (!refused.contains(attrs["file"])) continue;
    ++seen;
    EXPECT_THAT(attrs["error"], ::testing::HasSubstr(refused.at(attrs["file"])));
  }
  EXPECT_EQ(seen, refused.size());
  for (const auto& c : bad) {
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::symlink_status(kept / kRejectedLapsFolder / c.name, ec).type() !=
                std::filesystem::file_type::not_found)
        << c.name << " is set aside";
  }
  EXPECT_TRUE(std::filesystem::exists(theirs / "6-theirs.lap")) << "kept for its own account";

  // Set aside for good: a new run neither sends nor warns again.
  client_->Stop();
  StartClient();
  ASSERT_TRUE(StatusBecomes("upToDate", 0));
  EXPECT_EQ(LapsReceived(), 1u);
  EXPECT_EQ(log_->Find("Set aside a kept lap that isn't one: it won't be sent").size(), std::size(bad));
}

TEST(LapsUploaded, Texts) {
  EXPECT_EQ(LapsUploaded(1, false), "Uploaded 1 lap");
  EXPECT_EQ(LapsUploaded(3, true), "Uploaded 3 laps with the setup");
}

}  // namespace
}  // namespace kivo::telemetryupload
