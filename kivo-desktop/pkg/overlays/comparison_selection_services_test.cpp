// The comparison-lap selection with the real client against the stand-in
// services, for a Le Mans Ultimate session: a listed lap of another sim or
// track is never shown, whatever the member service answers.

#include <gtest/gtest.h>

#include "fake-services/fake_services.h"
#include "fake-services/testing/signed_in_test.h"
#include "pkg/base/file.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/games/testing/fake_game.h"
#include "pkg/overlays/comparison_selection.h"
#include "pkg/overlays/testing/posted_tasks.h"
#include "pkg/reference/client.h"
#include "pkg/requests/client.h"

namespace kivo::overlays {
namespace {

constexpr std::string_view kFixtures = KIVO_SOURCE_DIR "/tools/fake-services/fixtures";

class ComparisonSelectionServicesTest : public fake::testing::SignedInTest {
 protected:
  // Keeps the base fixture's options and replaces only the fixtures folder. The test reads its
  // iRacing listing from that same folder.
  fake::Options ServicesOptions() override {
    auto options = SignedInTest::ServicesOptions();
    options.fixtures_dir = std::string(kFixtures);
    return options;
  }
  void SetUp() override {
    SignedInTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this return the
    // lines below would use services that were never set up.
    if (HasFatalFailure()) return;
    reference::Client::Options o;
    o.Auth = std::make_shared<requests::Client>(user_, &*transfer_, &clock_);
    // Only the fake game's id resolves to a game, and a look-up for another sim gets an error.
    o.Game = [this](std::string_view sim) -> Result<std::shared_ptr<games::Game>> {
      if (sim == game_->GetId()) return game_;
      return Fail("no such game");
    };
    o.Http = *transfer_;
    o.Lookups = *short_;
    o.Ids = &ids_;
    source_ = std::make_shared<reference::Client>(*domains_, std::move(o));
  }
  // Looks the session up with a fresh selection and waits for both lists;
  // false after 30 s.
  bool LookUp(const std::string& name) {
    ComparisonSelection::Options o;
    o.Source = source_;
    // Each case has a cache folder of its own. A lap cached by "own-sim" would otherwise serve
    // "unnamed-sim", and the download counted there would not happen.
    o.CacheDir = scratch_.path() / name;
    o.Show = [this](std::optional<ComparisonLap> lap) { shown_.push_back(lap ? lap->Id : "-"); };
    o.Post = tasks_.Poster();
    o.Logger = logger_;
    selection_.emplace(std::move(o));
    live::Session session;
    session.Sim = "lmu";
    session.CarName = "Kivo GT3";
    session.TrackName = "Stand-in Ring";
    selection_->SessionChanged(session);
    // Both lists can be settled while the chosen lap is still loading, so the wait covers the load
    // as well.
    return tasks_.RunUntil([&] {
      auto state = selection_->State(session);
      return state.Datapacks.Status != "searching" && state.Own.Status != "searching" && !state.Loading;
    });
  }

  base::testing::ScratchDir scratch_{"comparison-selection-services"};
  std::shared_ptr<games::testing::FakeGame> game_ =
      std::make_shared<games::testing::FakeGame>("lmu", "Le Mans Ultimate", 3);
  simdata::IdCache ids_;
  std::shared_ptr<reference::Client> source_;
  std::shared_ptr<base::CapturingLogger> logger_ = std::make_shared<base::CapturingLogger>();
  testing::PostedTasks tasks_;
  std::vector<std::string> shown_;
  // Declared last and so destroyed first: its callbacks write to shown_ and post to tasks_, which
  // must still exist while it stops.
  std::optional<ComparisonSelection> selection_;
};

TEST_F(ComparisonSelectionServicesTest, OnlyALapOfTheSimAndTrackDrivenIsShown) {
  auto iracing = base::ReadFile(std::string(kFixtures) + "/member/member/get-reference-laps");
  ASSERT_TRUE(iracing) << iracing.error().message();
  struct Case {
    std::string name;
    std::optional<fake::Reply> listing;  // none: the stand-in's own answer for the sim
    std::string shown;                   // "" for no comparison lap
  };
  // The cases share one session on "lmu". A whole iRacing listing and a lap with trackId 9 are
  // left out, though the latter has the game's own simId 3. A lap that names neither sim nor track
  // is accepted.
  const Case cases[] = {
      {"own-sim", std::nullopt, "demo-lmu-lap-1"},
      {"iracing-lap", fake::Reply::Status(200, *iracing), ""},
      {"other-track",
       fake::Reply::Json(200,
                         {{"laps", {{{"lapId", "demo-lmu-lap-1"}, {"simId", 3}, {"trackId", 9}, {"lapTime", 80}}}}}),
       ""},
      {"unnamed-sim", fake::Reply::Json(200, {{"laps", {{{"lapId", "demo-lmu-lap-1"}, {"lapTime", 80}}}}}),
       "demo-lmu-lap-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shown_.clear();
    logger_->Clear();
    const auto downloads = services_->Requests(fake::Service::kMember, "member/get-datapack-telemetry").size();
    if (c.listing) services_->Script(fake::Service::kMember, "member/get-reference-laps", *c.listing);
    ASSERT_TRUE(LookUp(c.name));
    auto state = selection_->State(std::nullopt);
    EXPECT_EQ(state.Status, "ready");
    EXPECT_EQ(state.Datapacks.Status, "ready");
    EXPECT_EQ(state.Selected, c.shown);
    EXPECT_EQ(state.Shown, !c.shown.empty());
    // With no usable lap Show is not called at all. A call with no lap would have added "-".
    EXPECT_EQ(shown_, c.shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.shown});
    EXPECT_EQ(state.Datapacks.Laps.size(), c.shown.empty() ? 0u : 1u);
    EXPECT_EQ(services_->Requests(fake::Service::kMember, "member/get-datapack-telemetry").size(),
              downloads + (c.shown.empty() ? 0 : 1));
    EXPECT_EQ(logger_->Has("Leaving out comparison laps of another sim or track"), c.shown.empty());
    // Stops this case's selection before the next case clears the shown laps and the log, so
    // nothing late lands in them.
    selection_.reset();
  }
}

}  // namespace
}  // namespace kivo::overlays
