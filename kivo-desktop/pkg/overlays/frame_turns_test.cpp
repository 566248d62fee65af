#include "pkg/overlays/frame_turns.h"

#include <gtest/gtest.h>

#include <vector>

namespace kivo::overlays {
namespace {

// Frames offered to `subs` subscriptions of a page with room for `room`
// messages a frame; how many frames each subscription got.
std::vector<int> Served(std::map<std::uint32_t, int>& subs, int room, int frames) {
  std::uint32_t first = 0;
  for (int f = 0; f < frames; ++f) {
    int left = room;
    OfferInTurn(subs, first, [&](std::uint32_t, int& got) {
      if (left == 0) return false;
      --left;
      ++got;
      return true;
    });
  }
  std::vector<int> out;
  for (const auto& [id, got] : subs) out.push_back(got);
  return out;
}

TEST(FrameTurns, APageWithRoomForSomeFramesGetsEverySubscriptionsInTurn) {
  struct Case {
    int subs, room, frames;
  };
  for (auto c : {Case{10, 3, 100}, Case{10, 1, 50}, Case{10, 9, 30}, Case{3, 3, 5}, Case{4, 0, 5}}) {
    std::map<std::uint32_t, int> subs;
    for (int i = 1; i <= c.subs; ++i) subs[i] = 0;
    auto served = Served(subs, c.room, c.frames);
    int fair = c.room * c.frames / c.subs;
    for (int i = 0; i < c.subs; ++i)
      EXPECT_NEAR(served[i], fair, 1) << "subscription " << i + 1 << " of " << c.subs << ", room " << c.room;
  }
}

TEST(FrameTurns, ASubscriptionGoneOrSkippedKeepsTheTurnsGoing) {
  std::map<std::uint32_t, int> subs{{1, 0}, {2, 0}, {3, 0}, {4, 0}};
  std::uint32_t first = 0;
  std::vector<std::uint32_t> order;
  auto frame = [&](int room) {
    order.clear();
    OfferInTurn(subs, first, [&](std::uint32_t id, int&) {
      order.push_back(id);
      if (id == 2) return true;  // rate-limited this frame: nothing sent, nothing lost
      return room-- > 0;
    });
  };
  frame(1);  // 1 goes out, 3 is the first to lose
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  subs.erase(3);  // unsubscribed: its turn passes to the next
  frame(1);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{4, 1, 2}));
  EXPECT_EQ(first, 1u);
  frame(5);  // all went out: the turn stays
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 4}));
  EXPECT_EQ(first, 1u);
  subs.erase(4);
  first = 4;  // past the last id: from the start
  frame(0);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(first, 1u);
}

}  // namespace
}  // namespace kivo::overlays
