#include "console_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::overlay_host {
namespace {

using namespace std::chrono_literals;
using Clock = ConsoleBudget::Clock;

struct Tally {
  int logged = 0;
  std::size_t told = 0;  // dropped lines told of
  int tellings = 0;
};

// What is due to be told at `now`, added to the tally.
void Tell(ConsoleBudget& budget, Clock::time_point now, Tally& t) {
  for (const auto& d : budget.Due(now)) {
    t.told += d.lines;
    ++t.tellings;
  }
}

// `count` lines of `source`, one every `every`, from `start`, with what is
// due told before each, as the host does.
Tally Flood(ConsoleBudget& budget, const std::string& source, int count, Clock::duration every,
            Clock::time_point start) {
  Tally t;
  for (int i = 0; i < count; ++i) {
    Tell(budget, start + i * every, t);
    t.logged += budget.Take(source, start + i * every);
  }
  return t;
}

TEST(ConsoleBudget, AFloodKeepsTheBurstAndTheRateAndIsToldWhileItLastsAndOnceItEnds) {
  ConsoleBudget budget;
  const Clock::time_point t0{};
  // 1000 lines a second for 15 s.
  Tally flood = Flood(budget, "w.js", 15'000, 1ms, t0);
  const int most = static_cast<int>(ConsoleBudget::kPerSourceBurst + 15 * ConsoleBudget::kPerSourceRate) + 1;
  EXPECT_LE(flood.logged, most);
  EXPECT_GE(flood.logged, most - 2);
  // Told every 10 s while it lasts: once, at 10 s.
  EXPECT_EQ(flood.tellings, 1);
  // Silence: told once the source has been quiet a second, with the rest of the count.
  Tell(budget, t0 + 15s + 500ms, flood);
  EXPECT_EQ(flood.tellings, 1);
  Tell(budget, t0 + 16s, flood);
  EXPECT_EQ(flood.tellings, 2);
  EXPECT_EQ(flood.told, 15'000u - static_cast<std::size_t>(flood.logged));
  // Then nothing more is owed, and the source's next line is logged.
  Tell(budget, t0 + 40s, flood);
  EXPECT_EQ(flood.tellings, 2);
  EXPECT_TRUE(budget.Take("w.js", t0 + 40s));
}

TEST(ConsoleBudget, LinesWithinTheRateAreAllLogged) {
  ConsoleBudget budget;
  const Tally calm = Flood(budget, "w.js", 1000, 200ms, Clock::time_point{});  // 5 a second
  EXPECT_EQ(calm.logged, 1000);
  EXPECT_EQ(calm.tellings, 0);
}

TEST(ConsoleBudget, OneNoisySourceLeavesRoomForAnother) {
  ConsoleBudget budget;
  const Clock::time_point t0{};
  Flood(budget, "noisy.js", 10'000, 1ms, t0);
  const Tally quiet = Flood(budget, "quiet.js", 10, 100ms, t0 + 10s);
  EXPECT_EQ(quiet.logged, 10);
}

TEST(ConsoleBudget, ManySourcesShareThePagesBound) {
  ConsoleBudget budget;
  const Clock::time_point t0{};
  Tally t;
  // 1000 sources, each line from the next, 10 000 lines a second for 10 s.
  for (int i = 0; i < 100'000; ++i) t.logged += budget.Take("s" + std::to_string(i % 1000), t0 + i * 100us);
  const double page = 2 * (ConsoleBudget::kPerSourceBurst + 10 * ConsoleBudget::kPerSourceRate);
  EXPECT_LE(t.logged, static_cast<int>(page) + 1);
  // Every dropped line is told, those of the sources past the kept ones together.
  Tell(budget, t0 + 11s, t);
  EXPECT_EQ(t.told, 100'000u - static_cast<std::size_t>(t.logged));
  EXPECT_LE(t.tellings, static_cast<int>(ConsoleBudget::kMaxSources) + 1);
}

// The page names its sources, at any length: the budget keeps and tells only
// their first kMaxSourceBytes, so names that differ past those share a bucket.
TEST(ConsoleBudget, ASourceIsKnownByABoundedName) {
  ConsoleBudget budget;
  const Clock::time_point t0{};
  const std::string name(1 << 20, 'n');
  Tally t;
  for (int i = 0; i < 1000; ++i) t.logged += budget.Take(name + std::to_string(i), t0 + i * 1ms);
  // One bucket's share of the second.
  EXPECT_LE(t.logged, static_cast<int>(ConsoleBudget::kPerSourceBurst + ConsoleBudget::kPerSourceRate) + 1);
  const auto due = budget.Due(t0 + 5s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].source, name.substr(0, ConsoleBudget::kMaxSourceBytes));
  EXPECT_EQ(due[0].lines, 1000u - static_cast<std::size_t>(t.logged));
}

// A time earlier than one already seen (two threads' lines out of order)
// refills nothing, then or at the next line.
TEST(ConsoleBudget, ATimeOutOfOrderRefillsNothing) {
  ConsoleBudget budget;
  const Clock::time_point t0 = Clock::time_point{} + 10s;
  const Tally burst = Flood(budget, "w.js", 100, 0s, t0);
  EXPECT_EQ(burst.logged, static_cast<int>(ConsoleBudget::kPerSourceBurst));
  EXPECT_FALSE(budget.Take("w.js", t0 - 5s));
  EXPECT_FALSE(budget.Take("w.js", t0));
  EXPECT_TRUE(budget.Take("w.js", t0 + 200ms));
}

}  // namespace
}  // namespace kivo::overlay_host
