// The track-layout finder against the loopback stand-in services and a real
// layout cache on disk.
#include "pkg/overlays/track_layout_finder.h"

#include <fstream>

#include <gtest/gtest.h>

#include "fake-services/fake_services.h"
#include "fake-services/testing/fake_services_test.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/games/testing/fake_game.h"
#include "pkg/simdata/track_layouts.h"

namespace kivo::overlays {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using fake::Service;
using Json = nlohmann::json;

// Puts a constant Authorization header on the request and passes it on, so layouts can be fetched
// without a sign-in.
class FixedToken final : public simdata::Authenticated {
 public:
  Result<httpclient::ResponseHead> SendAuthenticated(const httpclient::Client& client, httpclient::Request request,
                                                     httpclient::BodySink& sink) const override {
    request.headers.Set("Authorization", "id-token");
    return client.Do(request, sink);
  }
};

// Holds two sections, a corner and a straight, so a layout read from it must report Sections as 2.
// The dumped string is also what Raw is compared with, byte for byte.
std::string LayoutText(int track, int sim, int version) {
  return base::DumpJson(Json{{"trackId", track},
                             {"simId", sim},
                             {"version", version},
                             {"updatedAt", 5},
                             {"spline", {{"points", {{0, 0}, {10, 0}, {10, 10}}}, {"lapDistance", {0, 0.3, 0.6}}}},
                             {"sections",
                              {{{"type", "corner"}, {"name", "T1"}, {"start", 0.1}, {"end", 0.2}},
                               {{"type", "straight"}, {"name", "S1"}, {"start", 0.2}, {"end", 0.5}}}}});
}

// One id-lookup answer with a car and a track entry. Their raw ids, 67/Car and 1/Track, match the
// session built in SetUp; passing 0 as the track makes the answer say that it has no standardised
// id.
Reply Ids(int sim, int car, int track) {
  return Reply::Json(200, Json{{"ids",
                                {{{"type", "car"}, {"simId", sim}, {"id", "67/Car"}, {"standardisedId", car}},
                                 {{"type", "track"}, {"simId", sim}, {"id", "1/Track"}, {"standardisedId", track}}}}});
}

// Wires a real finder to the scripted services. Its own id cache and scratch folder keep one
// test's answers from reaching the next.
class TrackLayoutFinderTest : public fake::testing::FakeServicesTest {
 protected:
  void SetUp() override {
    FakeServicesTest::SetUp();
    // A fatal failure in the base set-up returns only from that function, so stop here before
    // domains_ is dereferenced.
    if (HasFatalFailure()) return;
    auto pool = TrustingTransport();
    layouts_ =
        std::make_shared<simdata::TrackLayouts>(std::make_shared<FixedToken>(), domains_->SimdataFunc(),
                                                scratch_.path() / "track-layouts", httpclient::Client(pool, 30s));
    TrackLayoutFinder::Options o;
    o.Layouts = layouts_;
    o.Game = [this](std::string_view sim) -> Result<std::shared_ptr<games::Game>> {
      // An unlisted sim gives an error, not a null game, so the rf2 case below covers Find's
      // failed game look-up.
      for (const auto& g : games_)
        if (g->GetId() == sim) return g;
      return Fail("Game '" + std::string(sim) + "' not found");
    };
    o.IdsClient = httpclient::Client(pool, 30s);
    o.Ids = &ids_;
    finder_.emplace(*domains_, std::move(o));
    session_.Sim = "iracing";
    session_.CarID = 67;
    session_.CarName = "Car";
    session_.TrackID = 1;
    session_.TrackName = "Track";
  }
  void Script(std::string path, Reply reply) {
    services_->Script(Service::kSimdata, std::move(path), std::move(reply));
  }
  std::size_t Count(std::string_view path) const { return services_->Requests(Service::kSimdata, path).size(); }

  base::testing::ScratchDir scratch_{"layout-finder"};
  // The second game has sim id 0, which Find treats as having none.
  std::vector<std::shared_ptr<games::Game>> games_{std::make_shared<games::testing::FakeGame>("iracing", "iRacing", 1),
                                                   std::make_shared<games::testing::FakeGame>("nosim", "No sim", 0)};
  std::shared_ptr<simdata::TrackLayouts> layouts_;
  // Declared before finder_, which keeps a pointer to it and is therefore destroyed first.
  simdata::IdCache ids_;
  std::optional<TrackLayoutFinder> finder_;
  live::Session session_;
};

TEST_F(TrackLayoutFinderTest, FindsTheLayoutOfTheStandardisedTrack) {
  auto text = LayoutText(34, 1, 3);
  Script("id-lookup", Ids(1, 12, 34));
  Script("track-layouts", Reply::Json(200, Json{{"layouts", {{{"trackId", 34}, {"version", 3}}}}}));
  Script("track-layout", Reply::Status(200, text));
  auto got = finder_->Find(Context(), session_);
  ASSERT_TRUE(got.Layout.has_value()) << (got.Problem ? got.Problem->message() : "");
  EXPECT_FALSE(got.Problem.has_value());
  EXPECT_EQ(got.Layout->TrackID, 34);
  EXPECT_EQ(got.Layout->SimID, 1);
  EXPECT_EQ(got.Layout->Version, 3);
  EXPECT_EQ(got.Layout->Sections, 2);
  EXPECT_EQ(got.Layout->Raw, text);
  // The query carries the standardised id 34, not the session's own TrackID 1.
  EXPECT_EQ(services_->Requests(Service::kSimdata, "track-layout").at(0).query, "simId=1&trackId=34");
}

TEST_F(TrackLayoutFinderTest, NoGameNoSimIdOrNoTrackIdIsNoLayoutWithoutAnError) {
  struct Case {
    std::string sim;
    bool ask_ids;  // an id look-up is answered with track 0
  };
  // The first two stop before the id look-up: rf2 is not in games_ and nosim has sim id 0. The
  // third stops right after it, on track 0.
  const Case cases[] = {{"rf2", false}, {"nosim", false}, {"iracing", true}};
  for (const auto& c : cases) {
    if (c.ask_ids) Script("id-lookup", Ids(1, 12, 0));
    session_.Sim = c.sim;
    auto got = finder_->Find(Context(), session_);
    EXPECT_FALSE(got.Layout.has_value()) << c.sim;
    EXPECT_FALSE(got.Problem.has_value()) << c.sim;
    EXPECT_EQ(Count("id-lookup"), c.ask_ids ? 1u : 0u) << c.sim;
    // No layout request may go out without a usable track id.
    EXPECT_EQ(Count("track-layouts"), 0u) << c.sim;
  }
}

TEST_F(TrackLayoutFinderTest, AFailedIdLookUpSaysSoAndAKeptCopyComesWithItsError) {
  Script("id-lookup", Reply::Status(500, "down"));
  auto failed = finder_->Find(Context(), session_);
  EXPECT_FALSE(failed.Layout.has_value());
  ASSERT_TRUE(failed.Problem.has_value());
  EXPECT_TRUE(failed.Problem->message().starts_with("looking up the track: ")) << failed.Problem->message();
  // The failure ends Find before the layouts are asked.
  EXPECT_EQ(Count("track-layouts"), 0u);

  auto copy = LayoutText(34, 1, 2);
  std::filesystem::create_directories(scratch_.path() / "track-layouts");
  // Puts a copy where the layout cache looks for it, named by sim id and then track id: 1-34.json
  // for sim 1, track 34.
  std::ofstream(scratch_.path() / "track-layouts" / "1-34.json", std::ios::binary) << copy;
  // The earlier failure must not stick in ids_: the same session is looked up again and now has to
  // get track 34.
  Script("id-lookup", Ids(1, 12, 34));
  // With the list refused, the copy on disk is the only layout to be had, so the answer must hold
  // both it and the problem.
  Script("track-layouts", Reply::Status(503, "busy"));
  auto kept = finder_->Find(Context(), session_);
  ASSERT_TRUE(kept.Layout.has_value());
  EXPECT_EQ(kept.Layout->Raw, copy);
  EXPECT_TRUE(kept.Problem.has_value());
}

}  // namespace
}  // namespace kivo::overlays
