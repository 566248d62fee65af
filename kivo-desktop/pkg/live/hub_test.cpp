/*
 * Exercises the hub through its public calls: dropping of old frames, merging of session and pause
 * signals, pauses kept per sim, closing, waiting, and use from two threads. Most tests run on one
 * thread and read the queues with non-waiting calls, so an absent signal shows up as an empty
 * queue rather than a hang. The helpers build frames told apart by their time and sessions told
 * apart by their key.
 */
#include "pkg/live/hub.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/clock.h"
#include "pkg/base/testing/bounded_wait.h"
#include "pkg/base/waiter.h"

namespace kivo::live {
namespace {

Frame FrameAt(double t) {
  Frame f;
  f.SessionTime = t;
  f.Set(channels::kSpeed, static_cast<float>(t));
  return f;
}

// Each call allocates a new constants map, so two sessions with the same key are equal by content
// and not by pointer.
Session NamedSession(std::string key) {
  Session s;
  s.Sim = "iracing";
  s.SessionKey = std::move(key);
  s.Constants = std::make_shared<const Constants>(Constants{{"fuelCapacity", 60}});
  return s;
}

// Empties the queue as it reads, so a second call returns only frames published since the first.
std::vector<double> Times(Subscription& sub) {
  std::vector<double> times;
  for (const FramePtr& f : sub.Frames().TryPopAll()) times.push_back(f->SessionTime);
  return times;
}

TEST(HubTest, FullQueuesLoseTheirOldestFramesOnly) {
  Hub hub;
  auto one = hub.Subscribe(1);
  auto three = hub.Subscribe(3);
  // With room for 3, frame 4 pushes out 1 and frame 5 pushes out 2, leaving 3, 4, 5; with room for
  // 1, each frame replaces the one before.
  for (int i = 1; i <= 5; ++i) hub.Publish(FrameAt(i));
  EXPECT_EQ(Times(*one), std::vector<double>{5});
  EXPECT_EQ(Times(*three), (std::vector<double>{3, 4, 5}));
}

TEST(HubTest, AStalledSubscriberDoesNotHoldUpTheOthers) {
  Hub hub;
  auto stalled = hub.Subscribe(4);
  auto reader = hub.Subscribe(4);
  // The reader drains after each publish and so sees every frame, while the stalled queue
  // overflows from frame 5 on and ends with the last four.
  for (int i = 1; i <= 100; ++i) {
    hub.Publish(FrameAt(i));
    ASSERT_EQ(Times(*reader), std::vector<double>{static_cast<double>(i)});
  }
  EXPECT_EQ(Times(*stalled), (std::vector<double>{97, 98, 99, 100}));
}

TEST(HubTest, QueueLengthZeroOrLessMeansSixteen) {
  Hub hub;
  for (int n : {0, -5}) {
    auto sub = hub.Subscribe(n);
    EXPECT_EQ(sub->Frames().Capacity(), 16u) << n;
    EXPECT_EQ(sub->SessionChanged().Capacity(), 1u);
  }
  EXPECT_EQ(hub.Subscribe(4)->Frames().Capacity(), 4u);
}

TEST(HubTest, SessionSignalsOnlyOnRealChangesAndMerges) {
  Hub hub;
  auto sub = hub.Subscribe(4);
  EXPECT_FALSE(sub->SessionChanged().Ready()) << "no initial signal";

  hub.SetSession(std::nullopt);
  EXPECT_FALSE(sub->SessionChanged().TryPop()) << "none over none is no change";

  hub.SetSession(NamedSession("a"));
  hub.SetSession(NamedSession("a"));
  EXPECT_TRUE(sub->SessionChanged().TryPop());
  EXPECT_FALSE(sub->SessionChanged().TryPop()) << "an equal session (NaN weather, same constants) signals once";

  hub.SetSession(NamedSession("b"));
  // Same key as the stored session and one constant changed from 60 to 61, so this counts as a
  // change through the constants alone.
  Session c = NamedSession("b");
  c.Constants = std::make_shared<const Constants>(Constants{{"fuelCapacity", 61}});
  hub.SetSession(c);
  hub.SetSession(NamedSession("d"));
  // Session b, its new constants and session d each signal, but the queue holds one token; the
  // subscriber then reads only the latest state, d.
  EXPECT_EQ(sub->SessionChanged().Size(), 1u) << "three changes merge into one pending signal";
  EXPECT_TRUE(sub->SessionChanged().TryPop());
  EXPECT_EQ(hub.Session()->SessionKey, "d");

  hub.SetSession(std::nullopt);
  EXPECT_TRUE(sub->SessionChanged().TryPop());
  EXPECT_FALSE(hub.Session());
  hub.SetSession(std::nullopt);
  EXPECT_FALSE(sub->SessionChanged().TryPop());
}

TEST(HubTest, PauseSignalsOnlyOnRealChangesApartFromTheSession) {
  Hub hub;
  hub.SetSession(NamedSession("a"));
  auto sub = hub.Subscribe(4);
  EXPECT_FALSE(hub.Paused());
  // Resuming a sim that is not in the paused set leaves Paused false before and after, so no token
  // is sent.
  hub.SetPaused("iracing", false);
  EXPECT_FALSE(sub->PausedChanged().Ready()) << "not paused over not paused is no change";
  hub.SetPaused("iracing", true);
  hub.SetPaused("iracing", true);
  EXPECT_TRUE(hub.Paused());
  EXPECT_EQ(sub->PausedChanged().Size(), 1u);
  EXPECT_FALSE(sub->SessionChanged().Ready()) << "a pause is not a session change";
  EXPECT_TRUE(sub->PausedChanged().TryPop());
  hub.SetPaused("iracing", false);
  EXPECT_TRUE(sub->PausedChanged().TryPop());
  EXPECT_FALSE(hub.Paused());
  sub->Close();
  // The closed subscription is off the hub's list, so this real change is not offered to it, and
  // Pop below finds a closed, empty queue and returns nothing.
  hub.SetPaused("iracing", true);
  EXPECT_TRUE(sub->PausedChanged().Closed());
  EXPECT_FALSE(sub->PausedChanged().Pop());
}

// Two sims one after the other: the first pauses (its session kept), the
// second's session comes and is live at once; the first's end then leaves the
// second's session as it is, and only the second's own end clears it.
TEST(HubTest, APauseAndAnEndAreTheirSimsOwn) {
  Hub hub;
  auto sub = hub.Subscribe(4);
  hub.SetSession(NamedSession("a"));
  hub.SetPaused("iracing", true);
  ASSERT_TRUE(hub.Paused());
  ASSERT_TRUE(sub->PausedChanged().TryPop());
  ASSERT_TRUE(sub->SessionChanged().TryPop());

  // The pause of "iracing" stays in the set because a resume removes only the name it is given.
  hub.SetPaused("rf2", false);
  EXPECT_TRUE(hub.Paused()) << "another sim's resume ends no pause of this one";
  Session other = NamedSession("rf2-1");
  other.Sim = "rf2";
  // "iracing" is still in the paused set here; Paused turns false only because the current session
  // now belongs to "rf2". One call therefore sends both a session and a pause token.
  hub.SetSession(other);
  EXPECT_FALSE(hub.Paused()) << "the new sim's session is live";
  EXPECT_TRUE(sub->PausedChanged().TryPop());
  EXPECT_TRUE(sub->SessionChanged().TryPop());

  // Removes the leftover "iracing" pause, but the current session is another sim's, so neither the
  // session nor Paused changes.
  hub.EndSession("iracing");
  ASSERT_TRUE(hub.Session());
  EXPECT_EQ(hub.Session()->Sim, "rf2");
  EXPECT_FALSE(sub->SessionChanged().Ready()) << "the paused sim's end is no change of the other's session";
  EXPECT_FALSE(sub->PausedChanged().Ready());

  hub.SetPaused("rf2", true);
  EXPECT_TRUE(hub.Paused());
  EXPECT_TRUE(sub->PausedChanged().TryPop());
  hub.EndSession("rf2");
  EXPECT_FALSE(hub.Session());
  EXPECT_FALSE(hub.Paused());
  EXPECT_TRUE(sub->SessionChanged().TryPop());
  EXPECT_TRUE(sub->PausedChanged().TryPop()) << "its end ends its pause";
  // Unpaused because EndSession took "rf2" out of the paused set along with its session; the
  // earlier pause would otherwise apply again.
  hub.SetSession(other);
  EXPECT_FALSE(hub.Paused()) << "a new session of the same sim starts unpaused";
}

// Both sims paused at once, the second before it has a session of its own
// (Le Mans Ultimate still in its menus): each pause and resume is its own,
// and the first sim's session stays paused through the second's.
TEST(HubTest, TwoSimsPausedAtOnceKeepTheirOwnPauses) {
  Hub hub;
  auto sub = hub.Subscribe(4);
  hub.SetSession(NamedSession("a"));
  hub.SetPaused("iracing", true);
  ASSERT_TRUE(sub->PausedChanged().TryPop());
  hub.SetPaused("rf2", true);
  EXPECT_TRUE(hub.Paused()) << "another sim's pause leaves this one's";
  hub.SetPaused("rf2", false);
  EXPECT_TRUE(hub.Paused()) << "another sim's resume leaves this one's pause";
  // Paused again so that EndSession has a pause to remove while the current session is still that
  // of "iracing".
  hub.SetPaused("rf2", true);
  hub.EndSession("rf2");
  EXPECT_TRUE(hub.Paused()) << "another sim's end leaves this one's pause";
  EXPECT_FALSE(sub->PausedChanged().Ready());

  Session other = NamedSession("rf2-1");
  other.Sim = "rf2";
  // The pause is recorded before "rf2" has a session and takes effect once its session becomes
  // current. Paused is then true on both sides of the switch.
  hub.SetPaused("rf2", true);
  hub.SetSession(other);
  EXPECT_TRUE(hub.Paused()) << "the second sim's session, paused too";
  // From here only "rf2" is in the set, and since the current session is its own, Paused holds
  // until its own resume.
  hub.SetPaused("iracing", false);
  EXPECT_TRUE(hub.Paused()) << "the first sim's resume is not the second's";
  hub.SetPaused("rf2", false);
  EXPECT_FALSE(hub.Paused());
}

TEST(HubTest, StoredSessionIsTheHubsOwnCopy) {
  Hub hub;
  auto mine = std::make_shared<Constants>(Constants{{"rpmIdle", 900}});
  Session s = NamedSession("a");
  // The test keeps a writable pointer to the same map, so the write after SetSession would show in
  // the hub if only the pointer had been stored.
  s.Constants = mine;
  hub.SetSession(s);
  (*mine)["rpmIdle"] = 1200;
  s.SessionKey = "changed";

  auto stored = hub.Session();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->SessionKey, "a");
  EXPECT_EQ(stored->Constants->at("rpmIdle"), 900);
  // Compares the pointers, not the contents: two reads of the session must hand out the very same
  // map.
  EXPECT_EQ(hub.Session()->Constants, stored->Constants) << "copies share the read-only constants";
}

TEST(HubTest, CloseIsIdempotentAndEndsDelivery) {
  Hub hub;
  auto sub = hub.Subscribe(4);
  hub.Publish(FrameAt(1));
  sub->Close();
  sub->Close();
  hub.Publish(FrameAt(2));
  hub.SetSession(NamedSession("a"));
  EXPECT_TRUE(sub->Frames().Closed());
  EXPECT_TRUE(sub->SessionChanged().Closed());
  auto queued = sub->Frames().Pop();
  ASSERT_TRUE(queued) << "frames queued before the close are still delivered";
  EXPECT_EQ((*queued)->SessionTime, 1);
  EXPECT_FALSE(sub->Frames().Pop()) << "then the receiver sees the end";
  EXPECT_FALSE(sub->SessionChanged().Pop());
}

TEST(HubTest, SubscriptionsAreWaitableWithOtherSources) {
  base::FakeClock clock;
  Hub hub;
  auto sub = hub.Subscribe(4);
  base::Queue<int> commands(1);
  base::Waiter waiter(clock);
  // Wait returns the position in which a source was added: 0 for commands, 1 for frames, 2 for
  // session changes.
  waiter.Add(commands);
  waiter.Add(sub->Frames());
  waiter.Add(sub->SessionChanged());

  EXPECT_EQ(waiter.Wait(std::chrono::seconds(0)), base::Waiter::kTimedOut);
  hub.SetSession(NamedSession("a"));
  EXPECT_EQ(waiter.Wait(std::chrono::seconds(1)), 2u);
  // A token left in the queue would keep source 2 ready, and the next Wait would return without
  // needing the frame.
  sub->SessionChanged().TryPop();

  std::size_t woke = 99;
  // Given to both threads as a way to release their Wait: a queued command makes source 0 ready,
  // which would fail the expected index 1.
  const auto unblock = [&] { commands.TryPush(0); };
  base::testing::Thread waiting([&] { woke = waiter.Wait(); }, unblock);
  hub.Publish(FrameAt(1));
  waiting.Join("a Wait on a subscription given a frame");
  EXPECT_EQ(woke, 1u);
  sub->Frames().TryPopAll();

  base::testing::Thread waiting_for_close([&] { woke = waiter.Wait(); }, unblock);
  // Close ends the frame queue before the session queue, and the frames are source 1, the index
  // expected below.
  sub->Close();
  waiting_for_close.Join("a Wait on a subscription closed");
  EXPECT_EQ(woke, 1u) << "a closed queue is ready, so a waiting subscriber sees the end";
}

TEST(HubTest, SubscriptionMayOutliveItsHub) {
  auto hub = NewHub();
  auto sub = hub->Subscribe(2);
  hub->Publish(FrameAt(1));
  // Drops the only owner of the hub; the subscription's share of Core keeps the mutex and the list
  // alive for the Close below.
  hub.reset();
  EXPECT_EQ(Times(*sub), std::vector<double>{1});
  sub->Close();
}

TEST(HubTest, ConcurrentPublishSubscribeAndClose) {
  Hub hub;
  std::atomic<bool> stop = false;
  std::jthread publisher([&] {
    for (int i = 0; !stop; ++i) {
      hub.Publish(FrameAt(i));
      // The keys run 0, 1, 2 for i = 0, 16, 32 and then repeat, so each store differs from the
      // last and signals.
      if (i % 16 == 0) hub.SetSession(NamedSession(std::to_string(i % 3)));
    }
  });
  for (int round = 0; round < 200; ++round) {
    // Asks for lengths 0 to 4, where 0 gives the default of 16. Even rounds close explicitly and
    // odd ones through the destructor, so both ways of leaving run against the publisher.
    auto sub = hub.Subscribe(round % 5);
    sub->Frames().TryPopAll();
    auto s = hub.Session();
    if (round % 2 == 0) sub->Close();
  }
  stop = true;
  // The publisher must have ended before the one-frame queue opens, or a late frame of its own
  // could replace the -1.
  publisher.join();
  auto last = hub.Subscribe(1);
  hub.Publish(FrameAt(-1));
  EXPECT_EQ(Times(*last), std::vector<double>{-1});
}

}  // namespace
}  // namespace kivo::live
