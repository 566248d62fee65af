// The comparison-lap selection with a scripted comparison source, a real lap
// cache and overlays.json on disk; the test thread plays the run task.
#include "pkg/overlays/comparison_selection.h"

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"
#include "pkg/overlays/config.h"
#include "pkg/overlays/testing/fake_comparison_source.h"
#include "pkg/overlays/testing/posted_tasks.h"
#include "pkg/reference/client.h"
#include "pkg/requests/client.h"

namespace kivo::overlays {
namespace {

using namespace std::chrono_literals;
using reference::Candidate;

using testing::FakeSource;
using testing::Own;
using testing::Pack;

class ComparisonSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scratch folder has no overlays.json yet, so the store opens with defaults and the damage
    // callback has nothing to do.
    auto config = ConfigStore::Open(scratch_.path(), [](const Error&, const Result<std::filesystem::path>&) {});
    ASSERT_TRUE(config) << config.error().message();
    config_ = std::move(*config);
    session_.Sim = "iracing";
    session_.CarID = 5;
    session_.CarName = "Car";
    session_.TrackName = "Track";
  }
  // Kept apart from SetUp so that a test can script the source and seed overlays.json before the
  // selection exists.
  void Make() {
    ComparisonSelection::Options o;
    o.Source = source_;
    o.CacheDir = scratch_.path() / "comparison-laps";
    o.Config = config_.get();
    o.Show = [this](std::optional<ComparisonLap> lap) { shown_.push_back(lap ? lap->Id : "-"); };
    o.SignInNeeded = [this](bool needed) { sign_in_needed_.push_back(needed); };
    o.Post = tasks_.Poster();
    o.Logger = logger_;
    selection_.emplace(std::move(o));
  }
  // Goes through StateJson, so the tests check the field names and labels of the JSON as well as
  // the values.
  nlohmann::ordered_json State() const {
    overlays::State all;
    all.Comparison = selection_->State(session_);
    return StateJson(all)["comparison"];
  }
  bool Shown(const std::string& id) const { return !shown_.empty() && shown_.back() == id; }
  // Reads the remembered choice from the store under the key "1:5:9", whose 5 is the session's
  // CarID. Gives "" when there is no entry or the entry has no lapId.
  std::string Remembered() {
    std::string out;
    config_->Read([&](const Config& c) {
      auto it = c.ComparisonLaps.find("1:5:9");
      if (it != c.ComparisonLaps.end()) out = it->second.value("lapId", "");
    });
    return out;
  }

  base::testing::ScratchDir scratch_{"comparison-selection"};
  std::unique_ptr<ConfigStore> config_;
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<base::CapturingLogger> logger_ = std::make_shared<base::CapturingLogger>();
  testing::PostedTasks tasks_;
  std::vector<std::string> shown_;
  std::vector<bool> sign_in_needed_;
  live::Session session_;
  // Declared last so that it is destroyed, and with that stopped, before the store, the posted
  // tasks and the vectors its callbacks use.
  std::optional<ComparisonSelection> selection_;
};

TEST_F(ComparisonSelectionTest, PicksTheNearestWeekShowsItAndKeepsItForTheSameCarAndTrack) {
  // "near" has the slowest time, 95 s against 80 and 70, so picking it shows that the week counts
  // before the lap time. The lap without a week loses although it is the fastest.
  source_->datapacks = std::vector<Candidate>{Pack("far", 80, 1), Pack("near", 95, 5), Pack("noweek", 70)};
  Make();
  selection_->SessionChanged(session_);
  EXPECT_EQ(State()["status"], "searching");
  ASSERT_TRUE(tasks_.RunUntil([&] { return Shown("near"); }));
  auto state = State();
  EXPECT_EQ(state["status"], "ready");
  EXPECT_EQ(state["selected"], "near");
  EXPECT_EQ(state["shown"], true);
  EXPECT_EQ(state["datapacks"]["laps"].size(), 3u);
  // The 95 s of "near" are 60 + 35, hence 1:35.000. The list keeps the source's order, with "near"
  // second.
  EXPECT_EQ(state["datapacks"]["laps"][1]["label"], "Datapack lap \u00b7 1:35.000");
  EXPECT_EQ(state["own"]["status"], "ready");
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() / "comparison-laps" / "near.bin"));
  EXPECT_EQ(Remembered(), "");  // an automatic pick is not a choice

  // A new session type on the same car and track must not start a look-up: the key is still asked
  // for once and the lap stays shown.
  session_.SessionType = "Race";
  selection_->SessionChanged(session_);
  EXPECT_EQ(source_->key_calls, 1);
  EXPECT_EQ(State()["shown"], true);
}

TEST_F(ComparisonSelectionTest, ChoosingRemembersAndClearingShowsNothing) {
  source_->datapacks = std::vector<Candidate>{Pack("a", 90)};
  source_->own = std::vector<Candidate>{Own("mine")};
  Make();
  // Before a session there is no key to remember a choice under, so even an id that will be listed
  // later is refused.
  EXPECT_EQ(selection_->SetComparisonLap("a").error().message(), "no car and track to choose a comparison lap for");
  selection_->SessionChanged(session_);
  // The two lists arrive separately. The own list has to be there too, since a lap can be chosen
  // only once it is known for this car and track.
  ASSERT_TRUE(tasks_.RunUntil([&] { return Shown("a") && State()["own"]["status"] == "ready"; }));
  EXPECT_EQ(selection_->SetComparisonLap("b").error().message(), "no comparison lap \"b\" for this car and track");

  ASSERT_TRUE(selection_->SetComparisonLap("own-mine"));
  // The choice is made with the id "own-mine", but the entry in overlays.json holds the lap's bare
  // id "mine".
  EXPECT_EQ(Remembered(), "mine");
  ASSERT_TRUE(tasks_.RunUntil([&] { return Shown("own-mine"); }));

  ASSERT_TRUE(selection_->SetComparisonLap(""));
  // Checked without running posted tasks: clearing takes the lap off the pages within the call
  // itself.
  EXPECT_TRUE(Shown("-"));
  EXPECT_EQ(Remembered(), "");
  EXPECT_EQ(State()["selected"], "");

  // The remembered own lap is loaded again on the next look-up, from the cache,
  // even when the own list fails.
  ASSERT_TRUE(selection_->SetComparisonLap("own-mine"));
  ASSERT_TRUE(tasks_.RunUntil([&] { return Shown("own-mine"); }));
  // An unchanged count after the second look-up shows that the lap came from the cache folder.
  int downloads = source_->downloads;
  source_->own = Fail(Error(requests::kNotSignedIn));
  selection_->LookAgain(session_);
  ASSERT_TRUE(tasks_.RunUntil([&] { return Shown("own-mine"); }));
  EXPECT_EQ(source_->downloads, downloads);
  EXPECT_EQ(State()["own"]["problem"], "sign in to Kivo to use comparison laps");
  EXPECT_EQ(State()["own"]["laps"][0]["id"], "own-mine");  // selected, so listed at the end
}

TEST_F(ComparisonSelectionTest, SignedOutThePagesAreToldThatSigningInBringsALap) {
  source_->datapacks = Fail(Error(requests::kNotSignedIn));
  source_->own = Fail(Error(requests::kNotSignedIn));
  Make();
  selection_->SessionChanged(session_);
  // Waits for the own list as well, so that both refusals have been handled before the calls are
  // counted.
  ASSERT_TRUE(tasks_.RunUntil([&] { return !sign_in_needed_.empty() && State()["own"]["status"] == "error"; }));
  // Two lists fail for want of a sign-in, yet the pages are told once.
  EXPECT_EQ(sign_in_needed_, std::vector<bool>{true});

  source_->datapacks = std::vector<Candidate>{Pack("a", 90)};
  source_->own = std::vector<Candidate>{};
  selection_->LookAgain(session_);
  ASSERT_TRUE(tasks_.RunUntil([&] { return Shown("a"); }));
  // The successful look-up adds exactly one false, so the pages hear of the change and not of each
  // answer.
  EXPECT_EQ(sign_in_needed_, (std::vector<bool>{true, false}));
}

TEST_F(ComparisonSelectionTest, ARefusalNamesTheLapsRefused) {
  source_->datapacks = Fail(reference::NoAccessError("no datapack"));
  source_->own = Fail(reference::NoAccessError("no membership"));
  Make();
  selection_->SessionChanged(session_);
  // Each list keeps its own status and problem text, so both answers must be in before either text
  // is compared.
  ASSERT_TRUE(tasks_.RunUntil(
      [&] { return State()["own"]["status"] == "noAccess" && State()["datapacks"]["status"] == "noAccess"; }));
  EXPECT_EQ(State()["datapacks"]["problem"], "Your account doesn't have access to this car's datapack laps.");
  EXPECT_EQ(State()["own"]["problem"], "Your account doesn't have access to your own laps of this car.");
}

TEST_F(ComparisonSelectionTest, AGoneOrMissingLapIsForgottenAndAnotherPicked) {
  // Three steps lead to "next": the remembered "vanished" is in no list and is forgotten, "best"
  // is tried first as the faster at 80 s but its telemetry is gone, and then "next" at 85 s loads.
  source_->datapacks = std::vector<Candidate>{Pack("best", 80), Pack("next", 85)};
  source_->blobs["best"] = Fail(reference::kLapGone);
  // Written to the store before Make, as if an earlier run had remembered a lap that is no longer
  // listed.
  ASSERT_TRUE(config_->Update(
      [](Config& c) { c.ComparisonLaps["1:5:9"] = base::ToJsonValue<nlohmann::ordered_json>(Pack("vanished", 70)); }));
  Make();
  selection_->SessionChanged(session_);
  ASSERT_TRUE(tasks_.RunUntil([&] { return Shown("next"); }));
  EXPECT_TRUE(logger_->Has("Forgetting a comparison lap that no longer exists"));
  EXPECT_TRUE(logger_->Has("Forgetting a comparison lap whose telemetry is gone"));
  // The stale choice is removed, and the automatic picks that follow are not remembered in its
  // place.
  EXPECT_EQ(Remembered(), "");
  auto state = State();
  // Picking the next lap starts a fresh load, which clears the load problem.
  EXPECT_EQ(state["loadProblem"], "");
  // "best" leaves the list once its telemetry is known to be gone, so it can't be picked again
  // from there.
  EXPECT_EQ(state["datapacks"]["laps"].size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "comparison-laps" / "best.bin"));
}

TEST_F(ComparisonSelectionTest, AnUnusableDownloadIsNeitherShownNorCached) {
  source_->datapacks = std::vector<Candidate>{Pack("bad", 80)};
  // The bytes spell "<html>": a download that succeeds but holds a web page where telemetry is
  // expected.
  source_->blobs["bad"] = std::vector<std::uint8_t>{'<', 'h', 't', 'm', 'l', '>'};
  Make();
  selection_->SessionChanged(session_);
  // No lap will be shown here, so the load problem is the only sign that the load has ended.
  ASSERT_TRUE(tasks_.RunUntil([&] { return !State()["loadProblem"].get<std::string>().empty(); }));
  // Only the start is compared, which leaves the decoder's own reason after the last colon free to
  // change.
  EXPECT_TRUE(State()["loadProblem"].get<std::string>().starts_with(
      "the comparison lap could not be loaded: the comparison lap's telemetry is unusable: "))
      << State()["loadProblem"];
  EXPECT_TRUE(shown_.empty());
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "comparison-laps" / "bad.bin"));
}

TEST_F(ComparisonSelectionTest, AnswersForAnEarlierCarAreDropped) {
  source_->datapacks = std::vector<Candidate>{Pack("new", 80)};
  Make();
  auto earlier = session_;
  earlier.CarID = 4;
  // The source holds the look-up for this track name until Release, so its answer can come only
  // after the session has changed.
  earlier.TrackName = "held";
  selection_->SessionChanged(earlier);
  selection_->SessionChanged(session_);  // a new car while the first look-up waits
  source_->Release();
  ASSERT_TRUE(tasks_.RunUntil([&] { return Shown("new"); }));
  // Runs whatever is still posted, so that a late answer for the earlier car would show up in the
  // checks below.
  tasks_.RunPending();
  EXPECT_EQ(shown_, std::vector<std::string>{"new"});
  EXPECT_EQ(State()["datapacks"]["laps"][0]["id"], "new");
}

TEST_F(ComparisonSelectionTest, TheWaitForTheWeekEndsWithTheLookUp) {
  source_->datapacks = std::vector<Candidate>{Pack("a", 80)};
  source_->hold_week = true;
  Make();
  selection_->SessionChanged(session_);
  // The own list settles while the week is still held, which proves that the look-up is under way
  // and waiting when the session ends.
  ASSERT_TRUE(tasks_.RunUntil([&] { return State()["own"]["status"] == "ready"; }));
  auto start = std::chrono::steady_clock::now();
  selection_->SessionChanged(std::nullopt);
  // Stop waits for the look-up's tasks, so it returns only if cancelling ends the held wait for
  // the week. The 20 s bound leaves room for a slow machine.
  selection_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Results posted before the stop may still be queued; running them now must not show a lap.
  tasks_.RunPending();
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(State()["status"], "noSession");
}

}  // namespace
}  // namespace kivo::overlays
