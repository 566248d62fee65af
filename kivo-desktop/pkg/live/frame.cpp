/*
 * Stores and reads channel values in a frame, keeping each value and its valid bit in step.
 */
#include "pkg/live/frame.h"

namespace kivo::live {
namespace {

bool InCatalogue(channels::ID id) { return id.value >= 0 && id.value < channels::kNumChannels; }

// Id 66 gives bit 2, since 66 % 64 = 2; callers pick word 66 / 64 = 1.
std::uint64_t Bit(channels::ID id) { return std::uint64_t{1} << (id.value % 64); }

}  // namespace

void Frame::Set(channels::ID id, float value) {
  if (!InCatalogue(id)) return;
  Values[id.value] = value;
  Valid[id.value / 64] |= Bit(id);
}

std::optional<float> Frame::Get(channels::ID id) const {
  if (!InCatalogue(id) || (Valid[id.value / 64] & Bit(id)) == 0) return std::nullopt;
  return Values[id.value];
}

}  // namespace kivo::live
