// The order in which one page's subscriptions are offered a frame. A page
// that falls behind has room for only some of each frame's messages; offered
// always in id order, its last subscriptions would lose every frame and their
// widgets never draw. So each frame starts with the subscription that lost
// the last one, and the losses go round.
#pragma once

#include <cstdint>
#include <map>

namespace kivo::overlays {

// Calls `offer(id, value)` once for every entry, from `first` (or the next id
// after it) round to the entry before it; `offer` tells whether the frame
// went out. `first` becomes the id of the first entry whose frame did not.
template <class T, class Offer>
void OfferInTurn(std::map<std::uint32_t, T>& subs, std::uint32_t& first, Offer offer) {
  auto start = subs.lower_bound(first);
  bool lost = false;
  auto one = [&](auto& entry) {
    if (offer(entry.first, entry.second) || lost) return;
    lost = true;
    first = entry.first;
  };
  for (auto it = start; it != subs.end(); ++it) one(*it);
  for (auto it = subs.begin(); it != start; ++it) one(*it);
}

}  // namespace kivo::overlays
