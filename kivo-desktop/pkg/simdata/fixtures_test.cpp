// The stand-in services' own sim-data files answer every request of this
// component, as the demo makes them.
#include <gtest/gtest.h>

#include "fake-services/fake_services.h"
#include "fake-services/testing/fake_services_test.h"
#include "pkg/base/file.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/simdata/lookups.h"
#include "pkg/simdata/track_layouts.h"

namespace kivo::simdata {
namespace {

using namespace std::chrono_literals;

// Passes the request straight to the client and adds no credentials, which gives TrackLayouts the
// sender it needs without a login.
class Unauthenticated final : public Authenticated {
 public:
  Result<httpclient::ResponseHead> SendAuthenticated(const httpclient::Client& client, httpclient::Request request,
                                                     httpclient::BodySink& sink) const override {
    return client.Do(request, sink);
  }
};

class SimdataFixtures : public fake::testing::FakeServicesTest {
 protected:
  fake::Options ServicesOptions() override {
    fake::Options options;
    options.fixtures_dir = KIVO_SOURCE_DIR "/tools/fake-services/fixtures";
    return options;
  }
};

TEST_F(SimdataFixtures, AnswerEveryLookUp) {
  const domains::Manager& domains = *domains_;
  httpclient::Client client(TrustingTransport(), 30s);

  auto metadata = Bindings(domains, &client).GetAllMetadata();
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  EXPECT_FALSE(metadata->Cars.empty());
  IdCache cache;
  // The cache is new and empty, so this look-up has to go to the service.
  auto ids = StandardisedIds(Context(), domains, 2, "67", "1", client, cache);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_NE(ids->car, 0);
  EXPECT_NE(ids->track, 0);
  auto season = GetCurrentSeason(domains, client);
  ASSERT_TRUE(season.has_value()) << season.error().message();
  // value_or(0) turns a failed request into 0, so one comparison covers both a failure and a
  // missing id.
  EXPECT_NE(GetCurrentSeasonId(domains, client).value_or(0), 0);

  base::testing::ScratchDir dir("layouts");
  TrackLayouts layouts(std::make_shared<Unauthenticated>(), domains.SimdataFunc(), dir.path(), client);
  // Uses the track id looked up above, so the id-lookup and layout fixtures have to agree with
  // each other.
  auto layout = layouts.Get(Context(), 2, ids->track);
  // Layout and error are separate optionals, so a layout being present does not rule out an error;
  // both are checked.
  ASSERT_TRUE(layout.layout.has_value());
  EXPECT_FALSE(layout.error.has_value()) << layout.error->message();
  EXPECT_FALSE(layout.layout->Sections.empty());
  // Read from the source tree instead of being requested, then parsed; its TrackID must match the
  // id the service gave.
  auto path = ParseTrackPath(*base::ReadFile(KIVO_SOURCE_DIR "/tools/fake-services/fixtures/simdata/track-path"));
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(path->TrackID, ids->track);
}

}  // namespace
}  // namespace kivo::simdata
