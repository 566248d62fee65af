// A telemetry file chosen in the dialog, through the real iRacing adapter's
// converter into the store, and from there to the member service.
#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "pkg/games/iracing/converter.h"
#include "pkg/games/iracing/iracing.h"
#include "pkg/live/hub.h"
#include "pkg/services/telemetryupload/bindings.h"
#include "pkg/services/telemetryupload/testing/upload_fixture.h"
#include "pkg/services/telemetryupload/upload_record.h"

namespace kivo::telemetryupload {
namespace {

const std::string kIbt = KIVO_FIXTURES_DIR "/iracing/redbullring-w13-offline.ibt";
const std::string kNotTelemetry = KIVO_FIXTURES_DIR "/iracing/not-telemetry.ibt";

// Adds a real iRacing adapter to the upload fixture, so that a chosen file is converted and stored
// as it would be in use. importer_ is filled by ImportingClient, not by SetUp.
class ImportTest : public testing::UploadTest {
 protected:
  void TearDown() override {
    // The adapter uses the log and the store of the base fixture, so it is stopped before the base
    // tears down. A test that never made an importer has nothing to stop.
    if (importer_) importer_->Stop();
    UploadTest::TearDown();
  }
  // A client that imports through the real iRacing adapter; with
  // `look_up_ids` both look ids up at the services, else the adapter looks
  // none up.
  std::shared_ptr<Client> ImportingClient(bool look_up_ids = false) {
    games::HandlerOptions handler_options;
    handler_options.clock = &games_clock_;
    importer_.emplace(log_, std::move(handler_options));
    iracing::Options options;
    const httpclient::Client* lookups = nullptr;
    if (look_up_ids) {
      // The client is kept in lookups_ because the adapter and the upload client both hold a bare
      // pointer to it after this function returns.
      options.client = &lookups_.emplace(TrustingTransport(), std::chrono::seconds(30));
      options.id_cache = &id_cache_;
      lookups = options.client;
    }
    importer_->AddGame(
        iracing::NewIracing(log_, nullptr, nullptr, live::NewHub(), store_, *domains_, std::move(options)));
    return NewTelemetryUploadClient({.Logger = log_,
                                     .UserDetails = user_,
                                     .Games = &*importer_,
                                     .Domains = *domains_,
                                     .Recordings = store_,
                                     .SignedIn = [] { return std::string("user-1"); },
                                     .CacheDir = dir_.path(),
                                     .Settings = &settings_,
                                     .Clock = &clock_,
                                     .Transfer = &*transfer_,
                                     .Lookups = lookups});
  }

  simdata::IdCache id_cache_;
  std::optional<games::GameHandler> importer_;
};

TEST_F(ImportTest, AChosenFileReachesTheRecorderAndItsLapsTheMemberService) {
  auto client = ImportingClient(true);
  client->Start();
  // Waits until the loop is idle with nothing to send, so that the uploads seen later can only
  // come from the import.
  ASSERT_TRUE(Eventually(
      [&] { return client->GetStatus() == Status{.State = "upToDate", .Waiting = 0, .Reason = "", .Until = {}}; }));

  std::string chosen = kIbt;
  // The dialog function captures the path by reference, so assigning to chosen later makes the
  // same bindings pick another file.
  Bindings bindings(*client, [&chosen](const OpenFileDialogOptions&) -> Result<std::string> { return chosen; });
  const Bindings::Added added = bindings.AddIracingTelemetryFile();
  // Added is also true for the failed picks further down, so Error has to be checked to know
  // whether laps were added.
  EXPECT_TRUE(added.Added);
  ASSERT_TRUE(added.Error) << added.Error.error().message();
  const auto imported = log_->Find("Added the laps from redbullring-w13-offline.ibt");
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(*base::FindAttr(imported[0], "activity"), base::AttrValue("imported"));
  const std::vector<recording::StintInfo> stints = store_->AllStints();
  ASSERT_FALSE(stints.empty());
  EXPECT_TRUE(stints[0].SessionKey.starts_with("import-")) << stints[0].SessionKey;

  // The store's event wakes the loop, which uploads the converted laps.
  ASSERT_TRUE(Eventually([&] {
    // The status alone proves nothing, as it was already "upToDate" before the import; a received
    // lap shows that the loop has run.
    return LapsReceived() > 0 &&
           client->GetStatus() == Status{.State = "upToDate", .Waiting = 0, .Reason = "", .Until = {}};
  })) << client->GetStatus().State
      << "\n"
      << log_->AllText();
  for (const auto& request : services_->Requests(fake::Service::kMember, testing::kLapPath)) {
    EXPECT_EQ(request.Header("content-type"), std::string(kContentType));
    EXPECT_GT(request.body.size(), 133u);
  }
  EXPECT_TRUE(log_->Has("Recorded a stint"));

  // The same file again adds nothing, says so, and sends nothing again.
  const std::size_t sent = LapsReceived();
  const Bindings::Added again = bindings.AddIracingTelemetryFile();
  EXPECT_TRUE(again.Added);
  // The second pick is reported as an error that carries the message for the user, although
  // nothing went wrong in reading the file.
  ASSERT_FALSE(again.Error);
  EXPECT_EQ(again.Error.error().message(), "The stints of redbullring-w13-offline.ibt are in the recordings already");
  EXPECT_EQ(log_->Find("The stints of redbullring-w13-offline.ibt are in the recordings already").size(), 1u);
  EXPECT_EQ(log_->Find("Added the laps from redbullring-w13-offline.ibt").size(), 1u);
  EXPECT_EQ(store_->AllStints().size(), stints.size());
  ASSERT_TRUE(Eventually(
      [&] { return client->GetStatus() == Status{.State = "upToDate", .Waiting = 0, .Reason = "", .Until = {}}; }));
  // Checked only after the loop reports that nothing is waiting, against the count taken before
  // the second pick.
  EXPECT_EQ(LapsReceived(), sent);

  chosen = kNotTelemetry;
  const Bindings::Added refused = bindings.AddIracingTelemetryFile();
  EXPECT_TRUE(refused.Added);
  EXPECT_FALSE(refused.Error);
  const auto warned = log_->Find("Couldn't add the laps from not-telemetry.ibt");
  ASSERT_EQ(warned.size(), 1u);
  // Unlike the "imported" entry above, this warning carries no activity attribute.
  EXPECT_EQ(base::FindAttr(warned[0], "activity"), nullptr);

  // Of the tests here only this one starts the upload loop, so it also stops it, before the
  // fixture is torn down.
  client->Stop();
}

// The sim's own file, recorded while it was driven: picking it adds nothing,
// and says its stints are in the recordings, not that it was imported.
TEST_F(ImportTest, TheRecordersOwnFileIsInTheRecordingsAlready) {
  // Converts straight into the store under a "local-" session key, where an import uses an
  // "import-" one. The stints must be recognized as the same although the keys differ.
  ASSERT_TRUE(iracing::IbtConverter(store_, {}, log_, clock_).Convert(kIbt, "local-20240518-143000"));
  const std::size_t recorded = store_->AllStints().size();
  ASSERT_GT(recorded, 0u);
  // The client isn't started: adding a file works without the upload loop, and this test is only
  // about the store and the messages.
  auto client = ImportingClient();
  Bindings bindings(*client, [](const OpenFileDialogOptions&) -> Result<std::string> { return kIbt; });
  const Bindings::Added added = bindings.AddIracingTelemetryFile();
  EXPECT_TRUE(added.Added);
  ASSERT_FALSE(added.Error);
  const std::string said = "The stints of redbullring-w13-offline.ibt are in the recordings already";
  EXPECT_EQ(added.Error.error().message(), said);
  EXPECT_EQ(log_->Find(said).size(), 1u);
  // Searches the whole log, so neither a message nor an attribute may call the file imported.
  EXPECT_EQ(log_->AllText().find("imported"), std::string::npos) << log_->AllText();
  EXPECT_EQ(store_->AllStints().size(), recorded);
}

// The real telemetry file damaged two ways: cut where its first record
// begins, and with a record length of 0x7ffffff0 in its header. Neither adds
// a stint, so neither may say it added laps: each fails with why.
TEST_F(ImportTest, AFileThatAddsNoStintFailsWithTheReason) {
  auto client = ImportingClient();
  auto whole = base::ReadFile(kIbt);
  ASSERT_TRUE(whole) << whole.error().message();
  constexpr std::size_t kBufLenAt = 36, kFirstRecordAt = 53764;
  // The header stores the offset of the first record at byte 52, lowest byte first: 04 d2 00 00 is
  // 0xd204, or 53764. The explicit length of 4 is needed because the literal contains zero bytes.
  // If the fixture is ever replaced, this fails before the cases below can mislead.
  ASSERT_EQ(whole->substr(52, 4), std::string("\x04\xd2\x00\x00", 4)) << "the fixture's first record is at 53764";
  std::string long_records = *whole;
  // Also lowest byte first: f0 ff ff 7f is 0x7ffffff0, the 2147483632 bytes named in the expected
  // message. Only these four bytes change, so the file keeps its size.
  long_records.replace(kBufLenAt, 4, std::string("\xf0\xff\xff\x7f", 4));
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // The cut file keeps bytes 0 to 53763, which leaves the whole header and not one byte of a
  // record. The reasons are compared word for word, so a change to the converter's texts has to be
  // made here too.
  const Case cases[] = {
      {"cut.ibt", whole->substr(0, kFirstRecordAt),
       "it holds no laps to add: the file ends where its first record should begin, so it was cut short (copy it "
       "again from iRacing's telemetry folder)"},
      {"long-records.ibt", long_records,
       "it holds no laps to add: its header gives each record 2147483632 bytes, more than the 418080 bytes that "
       "follow it, so the file is damaged (pick another file of the session)"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir_.path() / c.name).string();
    ASSERT_TRUE(base::WriteFileAtomic(path, c.bytes, std::string(c.name) + ".tmp"));
    Bindings bindings(*client, [&path](const OpenFileDialogOptions&) -> Result<std::string> { return path; });
    const Bindings::Added added = bindings.AddIracingTelemetryFile();
    EXPECT_TRUE(added.Added) << c.name;
    ASSERT_FALSE(added.Error) << c.name;
    EXPECT_EQ(added.Error.error().message(), c.reason) << c.name;
    EXPECT_TRUE(log_->Find(std::string("Added the laps from ") + c.name).empty()) << c.name;
    // The log isn't cleared between the cases; the file name in the message keeps their counts
    // apart.
    EXPECT_EQ(log_->Find(std::string("Couldn't add the laps from ") + c.name).size(), 1u) << c.name;
  }
  // Checked once after both cases, since neither file may leave even a partial stint behind.
  EXPECT_TRUE(store_->AllStints().empty());
}

}  // namespace
}  // namespace kivo::telemetryupload
