// The service side of track layouts: when look-ups start, stale answers, logs.
#include "pkg/overlays/track_layout_lookup.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "pkg/base/mutex.h"
#include "pkg/overlays/testing/posted_tasks.h"
#include "pkg/requests/client.h"

namespace kivo::overlays {
namespace {

using namespace std::chrono_literals;

// Answers by track name; "slow" waits until released or cancelled.
class FakeLayouts final : public TrackLayoutSource {
 public:
  // Runs on the look-up's own task, hence the lock around the count and the wait.
  TrackLayoutAnswer Find(const Context& ctx, const live::Session& s) override {
    std::unique_lock lock(mu);
    ++calls;
    // The predicate is looked at again when the test notifies, so a cancelled look-up leaves the
    // wait then.
    if (s.TrackName == "slow") changed.wait_for(lock, 30s, [&] { return released || ctx.Done(); });
    if (s.TrackName == "none") return {};
    if (s.TrackName == "signedOut") return {std::nullopt, Error(requests::kNotSignedIn)};
    if (s.TrackName == "copy") return {Layout(7), Error("down")};
    return {Layout(s.TrackID), std::nullopt};
  }
  // Sim, version and section count are fixed; the track id alone tells answers apart.
  static TrackLayout Layout(std::int64_t track) { return {static_cast<std::uint16_t>(track), 1, 2, 3, "{}"}; }
  base::Mutex mu;
  base::CondVar changed;
  bool released = false;
  int calls = 0;
};

// Records each Show call in shown_ as a track id, or -1 for cleared pages, so one vector holds
// what the pages saw and in which order.
class TrackLayoutLookupTest : public ::testing::Test {
 protected:
  TrackLayoutLookupTest() {
    TrackLayoutLookup::Options o;
    o.Source = source_;
    o.Show = [this](std::optional<TrackLayout> l) { shown_.push_back(l ? static_cast<int>(l->TrackID) : -1); };
    o.Post = tasks_.Poster();
    o.Logger = logger_;
    lookup_.emplace(std::move(o));
  }
  // Posted answers run inside this call, on the test thread, so shown_ needs no lock.
  bool RunUntilShown(std::size_t count) {
    return tasks_.RunUntil([&] { return shown_.size() >= count; });
  }
  live::Session At(std::string track, std::int64_t id, std::int64_t car = 1) {
    live::Session s;
    s.Sim = "iracing";
    s.TrackName = std::move(track);
    s.TrackID = id;
    s.CarID = car;
    return s;
  }

  std::shared_ptr<FakeLayouts> source_ = std::make_shared<FakeLayouts>();
  std::shared_ptr<base::CapturingLogger> logger_ = std::make_shared<base::CapturingLogger>();
  testing::PostedTasks tasks_;
  std::vector<int> shown_;
  // Declared last so that it is destroyed first: its destructor stops the look-up tasks while the
  // source, the posted tasks and shown_ still exist.
  std::optional<TrackLayoutLookup> lookup_;
};

TEST_F(TrackLayoutLookupTest, ANewTrackClearsAtOnceAndANewCarLooksNothingUp) {
  // No session before and none now counts as the same track, so nothing is cleared.
  lookup_->SessionChanged(std::nullopt);
  EXPECT_TRUE(shown_.empty());
  lookup_->SessionChanged(At("Spa", 5));
  // The -1 comes from within SessionChanged, before any posted task has run.
  EXPECT_EQ(shown_, std::vector<int>{-1});
  ASSERT_TRUE(RunUntilShown(2));
  EXPECT_EQ(shown_, (std::vector<int>{-1, 5}));
  EXPECT_TRUE(logger_->Has("Track layout"));
  // Only the car differs, so no second look-up starts.
  lookup_->SessionChanged(At("Spa", 5, 2));
  EXPECT_EQ(source_->calls, 1);
  lookup_->LookAgain(At("Spa", 5, 2));  // a sign-in looks again without clearing
  ASSERT_TRUE(RunUntilShown(3));
  EXPECT_EQ(shown_, (std::vector<int>{-1, 5, 5}));
}

TEST_F(TrackLayoutLookupTest, TheAnswerForAnEarlierTrackIsDropped) {
  lookup_->SessionChanged(At("slow", 3));
  lookup_->SessionChanged(At("Monza", 8));
  {
    // Wakes the cancelled slow look-up as well. Its answer carries an ended context and an old
    // generation, and either is enough to drop it.
    std::lock_guard lock(source_->mu);
    source_->released = true;
    source_->changed.notify_all();
  }
  ASSERT_TRUE(RunUntilShown(3));
  // Two changes give two clears, then Monza's 8 arrives; the slow track's 3 must not appear.
  EXPECT_EQ(shown_, (std::vector<int>{-1, -1, 8}));
}

TEST_F(TrackLayoutLookupTest, ProblemsAreLoggedAndOnlyAnAnswerWithoutOneClears) {
  struct Case {
    std::string track;
    std::vector<int> shown;
    base::Level level;
    bool using_copy;
  };
  // With signedOut there is the clear and an info line. With copy, track 7 follows the clear, with
  // a warning. With none there is a second clear and no log line; kDebug only marks that none is
  // expected.
  const Case cases[] = {{"signedOut", {-1}, base::Level::kInfo, false},
                        {"copy", {-1, 7}, base::Level::kWarn, true},
                        {"none", {-1, -1}, base::Level::kDebug, false}};
  std::int64_t id = 10;
  for (const auto& c : cases) {
    shown_.clear();
    logger_->Clear();
    lookup_->SessionChanged(At(c.track, ++id));
    // Nothing is shown for an error alone: its log line tells the answer came.
    ASSERT_TRUE(tasks_.RunUntil([&] {
      return shown_.size() == c.shown.size() &&
             (c.shown.size() > 1 || logger_->Has("Problem getting the track layout"));
    })) << c.track;
    EXPECT_EQ(shown_, c.shown) << c.track;
    auto problems = logger_->Find("Problem getting the track layout");
    if (c.level == base::Level::kDebug) {
      EXPECT_TRUE(problems.empty()) << c.track;
      EXPECT_FALSE(logger_->Has("Track layout")) << c.track;
      continue;
    }
    ASSERT_EQ(problems.size(), 1u) << c.track;
    EXPECT_EQ(problems[0].level, c.level) << c.track;
    // Tells whether a kept layout came with the error, which is true for copy alone.
    const auto* copy = base::FindAttr(problems[0], "usingCopy");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(*copy, base::AttrValue(c.using_copy)) << c.track;
  }
}

}  // namespace
}  // namespace kivo::overlays
