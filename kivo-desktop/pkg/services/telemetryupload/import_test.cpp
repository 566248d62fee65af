// A telemetry file chosen in the dialog, through the real iRacing adapter's
// converter into the store, and from there to the member service.
#include <gtest/gtest.h>

#include "pkg/games/iracing/iracing.h"
#include "pkg/live/hub.h"
#include "pkg/services/telemetryupload/bindings.h"
#include "pkg/services/telemetryupload/testing/upload_fixture.h"
#include "pkg/services/telemetryupload/upload_record.h"

namespace kivo::telemetryupload {
namespace {

const std::string kIbt = KIVO_FIXTURES_DIR "/iracing/redbullring-w13-offline.ibt";
const std::string kNotTelemetry = KIVO_FIXTURES_DIR "/iracing/not-telemetry.ibt";

class ImportTest : public testing::UploadTest {};

TEST_F(ImportTest, AChosenFileReachesTheRecorderAndItsLapsTheMemberService) {
  std::optional<httpclient::Client> lookups;
  lookups.emplace(TrustingTransport(), std::chrono::seconds(30));
  simdata::IdCache cache;
  iracing::Options options;
  options.client = &*lookups;
  options.id_cache = &cache;
  auto adapter = iracing::NewIracing(log_, nullptr, nullptr, live::NewHub(), store_, *domains_, std::move(options));
  games::HandlerOptions handler_options;
  handler_options.clock = &games_clock_;
  games::GameHandler handler(log_, std::move(handler_options));
  handler.AddGame(adapter);
  auto client = NewTelemetryUploadClient({.Logger = log_,
                                          .UserDetails = user_,
                                          .Games = &handler,
                                          .Domains = *domains_,
                                          .Recordings = store_,
                                          .SignedIn = [] { return std::string("user-1"); },
                                          .CacheDir = dir_.path(),
                                          .Settings = &settings_,
                                          .Clock = &clock_,
                                          .Transfer = &*transfer_,
                                          .Lookups = &*lookups});
  client->Start();
  ASSERT_TRUE(Eventually([&] { return client->GetStatus() == Status{"upToDate", 0}; }));

  std::string chosen = kIbt;
  Bindings bindings(*client, [&chosen](const OpenFileDialogOptions&) -> Result<std::string> { return chosen; });
  const Bindings::Added added = bindings.AddIracingTelemetryFile();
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
    return LapsReceived() > 0 && client->GetStatus() == Status{"upToDate", 0};
  })) << client->GetStatus().State
      << "\n"
      << log_->AllText();
  for (const auto& request : services_->Requests(fake::Service::kMember, testing::kLapPath)) {
    EXPECT_EQ(request.Header("content-type"), std::string(kContentType));
    EXPECT_GT(request.body.size(), 133u);
  }
  EXPECT_TRUE(log_->Has("Recorded a stint"));

  chosen = kNotTelemetry;
  const Bindings::Added refused = bindings.AddIracingTelemetryFile();
  EXPECT_TRUE(refused.Added);
  EXPECT_FALSE(refused.Error);
  const auto warned = log_->Find("Couldn't add the laps from not-telemetry.ibt");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(base::FindAttr(warned[0], "activity"), nullptr);

  client->Stop();
  handler.Stop();
}

}  // namespace
}  // namespace kivo::telemetryupload
