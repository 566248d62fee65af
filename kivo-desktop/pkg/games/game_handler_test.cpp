// The game handler's poll, look-up and shutdown, on a fake clock.
#include "pkg/games/game_handler.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/mutex.h"
#include "pkg/games/testing/fake_game.h"

namespace kivo::games {
namespace {

using namespace std::chrono_literals;
using testing::FakeGame;

// Waits in real time, bounded, for `done`.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 30s) {
  // Real time, because the fake clock moves only when a test advances it.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each test makes its own handler as a local, which is destroyed before the fixture's clock,
// logger and games that its poll task uses. The games are kept here as shared pointers, so their
// counters can still be read once the handler is gone.
class GameHandlerTest : public ::testing::Test {
 protected:
  // Returns only when the ticker is waiting on the fake clock; an Advance before that would not
  // count towards the first interval. The check interval and stop limit keep their defaults of 5 s
  // and 10 s.
  std::unique_ptr<GameHandler> Make() {
    HandlerOptions options;
    options.clock = &clock_;
    options.snapshot = [this]() -> Result<std::vector<Process>> {
      // Runs on the poll task while the test reads the counter, hence the atomics.
      ++snapshots_;
      if (snapshot_fails_) return Fail("no /proc");
      return std::vector<Process>{{"explorer.exe"}, {"Le Mans Ultimate.exe"}};
    };
    auto handler = std::make_unique<GameHandler>(logger_, options);
    // The poll task's ticker is armed.
    EXPECT_TRUE(clock_.WaitForTimers(1, 30s));
    return handler;
  }
  // One interval, then wait for every game to have been checked `checks` times.
  void Tick(const std::vector<FakeGame*>& games, int checks) {
    // `checks` is the total since the start, not the number of new checks. Poll stores its result
    // only after the last game has answered, so reaching the count does not mean SimRunning is up
    // to date; tests wait for that separately.
    clock_.Advance(5s);
    for (FakeGame* game : games) ASSERT_TRUE(Eventually([&] { return game->checks >= checks; }));
  }

  base::FakeClock clock_;
  std::shared_ptr<base::CapturingLogger> logger_ = std::make_shared<base::CapturingLogger>();
  std::atomic<int> snapshots_{0};
  std::atomic<bool> snapshot_fails_{false};
  std::shared_ptr<FakeGame> iracing_ = std::make_shared<FakeGame>("iracing", "iRacing", 2);
  std::shared_ptr<FakeGame> rf2_ = std::make_shared<FakeGame>("rf2", "rFactor2", 3);
};

// 4999 ms is one short of the 5 s interval, and the next millisecond completes it. Once `checked`
// is seen, the game's count can be read without waiting, because Poll sets the flag last.
TEST_F(GameHandlerTest, NothingIsCheckedBeforeTheFirstInterval) {
  auto handler = Make();
  handler->AddGame(iracing_);
  EXPECT_FALSE(handler->SimRunning().running);
  EXPECT_FALSE(handler->SimRunning().checked);
  clock_.Advance(4999ms);
  EXPECT_EQ(snapshots_, 0);
  clock_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return handler->SimRunning().checked; }));
  EXPECT_FALSE(handler->SimRunning().running);
  EXPECT_EQ(iracing_->checks, 1);
}

TEST_F(GameHandlerTest, EveryGameIsAskedWithOneSnapshot) {
  auto handler = Make();
  handler->AddGame(iracing_);
  handler->AddGame(rf2_);
  // Only the first game runs, so the second one's "no" must not overwrite the result.
  iracing_->running = true;
  Tick({iracing_.get(), rf2_.get()}, 1);
  ASSERT_TRUE(Eventually([&] { return handler->SimRunning().checked; }));
  EXPECT_TRUE(handler->SimRunning().running);
  EXPECT_EQ(snapshots_, 1);
  // The second process of the list that the game saw in its first check.
  EXPECT_EQ(rf2_->Seen().at(0).at(1).ExeFile, "Le Mans Ultimate.exe");

  // Now only the game added last runs, which must be enough on its own.
  iracing_->running = false;
  rf2_->running = true;
  Tick({iracing_.get(), rf2_.get()}, 2);
  ASSERT_TRUE(Eventually([&] { return snapshots_ == 2; }));
  EXPECT_TRUE(Eventually([&] { return handler->SimRunning().running; }));

  // With no game running the result must fall back to false; each poll starts afresh.
  rf2_->running = false;
  Tick({iracing_.get(), rf2_.get()}, 3);
  EXPECT_TRUE(Eventually([&] { return !handler->SimRunning().running; }));
}

// The game is still asked, with no processes, and the failure leaves nothing in the log.
TEST_F(GameHandlerTest, AFailedSnapshotIsAnEmptyList) {
  snapshot_fails_ = true;
  auto handler = Make();
  handler->AddGame(rf2_);
  Tick({rf2_.get()}, 1);
  EXPECT_TRUE(rf2_->Seen().at(0).empty());
  EXPECT_TRUE(logger_->Records().size() == 1u);  // only "Added game"
}

// The closed gate holds the poll task inside CheckRunning while five more intervals pass. One
// check for the first tick and one for the merged rest make 2, not 6.
TEST_F(GameHandlerTest, ASlowCheckDelaysTheNextWithoutOverlapOrCatchUp) {
  auto handler = Make();
  handler->AddGame(iracing_);
  iracing_->check_gate.Close();
  clock_.Advance(5s);
  // The check must have begun before the clock moves on, or the first tick would merge with the
  // later ones too.
  ASSERT_TRUE(iracing_->check_gate.WaitForWaiter());
  for (int i = 0; i < 5; ++i) clock_.Advance(5s);
  iracing_->check_gate.Open();
  // The ticks missed during the slow check merge into one.
  ASSERT_TRUE(Eventually([&] { return iracing_->checks == 2; }));
  // With the ticker armed again, a third check would need another interval.
  ASSERT_TRUE(clock_.WaitForTimers(1, 30s));
  EXPECT_EQ(iracing_->checks, 2);
  EXPECT_EQ(iracing_->max_in_check, 1);
}

// The comparison is case-sensitive, so "RF2" does not find "rf2", and the message repeats the id
// as it was asked for.
TEST_F(GameHandlerTest, GetGameMatchesTheIdExactly) {
  auto handler = Make();
  handler->AddGame(iracing_);
  handler->AddGame(rf2_);
  auto found = handler->GetGame("rf2");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->get(), rf2_.get());
  auto missing = handler->GetGame("RF2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Game 'RF2' not found");
  ASSERT_EQ(handler->Games().size(), 2u);
  EXPECT_EQ(handler->Games()[0].get(), iracing_.get());
}

// A callback hears only of games added after it: "a" is registered before both games, "b" between
// them and "c" after both, so "c" is never called.
TEST_F(GameHandlerTest, AddGameRegistersLogsAndCallsLaterCallbacksOnly) {
  auto handler = Make();
  std::vector<std::string> seen;
  handler->RegisterAddGameCallback([&](Game& game) { seen.push_back("a:" + game.GetId()); });
  handler->AddGame(iracing_);
  handler->RegisterAddGameCallback([&](Game& game) { seen.push_back("b:" + game.GetId()); });
  handler->AddGame(rf2_);
  handler->RegisterAddGameCallback([&](Game& game) { seen.push_back("c:" + game.GetId()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a:iracing", "a:rf2", "b:rf2"}));
  EXPECT_EQ(iracing_->handler_registrations, 1);
  auto added = logger_->Find("Added game");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[1].level, base::Level::kDebug);
  // Asserted first, because the next line dereferences the pointer.
  ASSERT_NE(base::FindAttr(added[1], "gameName"), nullptr);
  EXPECT_EQ(*base::FindAttr(added[1], "gameName"), "rFactor2");
}

// Both callbacks get the whole list: the first notes the name of camera 0, the second the count of
// 2.
TEST_F(GameHandlerTest, CameraCallbacksRunInOrder) {
  auto handler = Make();
  std::vector<std::string> seen;
  handler->RegisterSetCamerasCallback([&](const auto& cams) { seen.push_back("1:" + cams.at(0).Name); });
  handler->RegisterSetCamerasCallback([&](const auto& cams) { seen.push_back("2:" + std::to_string(cams.size())); });
  handler->CallSetCamerasCallbacks({{"TV1", 1, 2}, {"Cockpit", 3, 4}});
  EXPECT_EQ(seen, (std::vector<std::string>{"1:TV1", "2:2"}));
}

// Stop runs on a thread of its own, so that the test can watch it being held up by the first
// game's closed gate. The games must then stop in the order added, within the limit and without a
// warning.
TEST_F(GameHandlerTest, StopWaitsForEveryGameToStopOnThePollTask) {
  auto handler = Make();
  handler->AddGame(iracing_);
  handler->AddGame(rf2_);
  std::vector<std::string> order;
  base::Mutex mu;
  // Called from the games' stop hooks on the poll task, hence the lock.
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  auto caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  iracing_->on_stop = [&] {
    on_caller = on_caller || std::this_thread::get_id() == caller;
    note("iracing");
  };
  rf2_->on_stop = [&] { note("rf2"); };
  iracing_->stop_gate.Close();
  auto stopping = std::async(std::launch::async, [&] { handler->Stop(); });
  ASSERT_TRUE(iracing_->stop_gate.WaitForWaiter());
  // A stint still being converted by a game keeps Stop waiting.
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
  iracing_->stop_gate.Open();
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"iracing", "rf2"}));
  EXPECT_FALSE(on_caller);
  EXPECT_FALSE(logger_->Has("The games did not stop in time"));

  // The signals of the first Stop are still set, so this one returns at once and stops no game
  // again. The hour that follows would bring many ticks, yet no check may come from them.
  handler->Stop();
  clock_.Advance(1h);
  EXPECT_EQ(iracing_->stops, 1);
  EXPECT_EQ(iracing_->checks, 0);
}

// 9999 ms leave Stop waiting and one more completes the 10 s limit. Only the fake clock counts
// towards it, so the real 50 ms wait below uses none of it.
TEST_F(GameHandlerTest, StopGivesUpAfterItsLimit) {
  auto handler = Make();
  handler->AddGame(iracing_);
  iracing_->stop_gate.Close();
  auto stopping = std::async(std::launch::async, [&] { handler->Stop(); });
  ASSERT_TRUE(iracing_->stop_gate.WaitForWaiter());
  // The ticker is gone; Stop's own limit is the one timer.
  ASSERT_TRUE(clock_.WaitForTimers(1, 30s));
  clock_.Advance(9999ms);
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1ms);
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(logger_->Has("The games did not stop in time"));
  // The handler's destructor waits for the poll task without a limit and would hang if the gate
  // stayed closed.
  iracing_->stop_gate.Open();
}

// Stop must not reach a game whose check is still running. The gate holds the poll task in
// CheckRunning, so the exit signal stays unanswered and `stops` stays 0; once the gate opens, the
// check ends and each count is 1.
TEST_F(GameHandlerTest, StopWaitsForTheCheckInProgress) {
  auto handler = Make();
  handler->AddGame(iracing_);
  iracing_->check_gate.Close();
  clock_.Advance(5s);
  ASSERT_TRUE(iracing_->check_gate.WaitForWaiter());
  auto stopping = std::async(std::launch::async, [&] { handler->Stop(); });
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(iracing_->stops, 0);
  iracing_->check_gate.Open();
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(iracing_->checks, 1);
  EXPECT_EQ(iracing_->stops, 1);
}

// The destructor stops the games by itself and waits for the poll task to end, so the count is
// final when reset returns.
TEST_F(GameHandlerTest, DestroyingAHandlerStopsItsGames) {
  auto handler = Make();
  handler->AddGame(rf2_);
  handler.reset();
  EXPECT_EQ(rf2_->stops, 1);
}

}  // namespace
}  // namespace kivo::games
