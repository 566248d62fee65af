// One live sample as an adapter publishes it: a plain value, copied whole.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "pkg/channels/channels.h"

namespace kivo::live {

struct Frame {
  double SessionTime = 0;  // s, the sim's session time of this sample
  // One value per channel, indexed by channel ID; bools and integers are
  // stored as their numeric value. Meaningless where the Valid bit is clear.
  std::array<float, channels::kNumChannels> Values{};
  // Bit (id % 64) of word (id / 64) is set when channel id holds a value;
  // bits 67..127 are always clear.
  std::array<std::uint64_t, 2> Valid{};
  bool Replaying = false;             // the sim shows its replay
  double ReplayTime = 0;              // s, the session time shown (when Replaying)
  std::int64_t ReplaySessionNum = 0;  // the session shown (when Replaying)
  bool HideOverlays = false;          // e.g. while the player is in the garage screen

  // Stores the value and marks it valid. An id outside the catalogue is ignored.
  void Set(channels::ID id, float value);
  // The value when its bit is set; nothing for a clear bit or an id outside the catalogue.
  std::optional<float> Get(channels::ID id) const;
};

}  // namespace kivo::live
