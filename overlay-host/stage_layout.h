// Where each overlay's slot lies on the stage page: slots carry 25% headroom
// rounded up to 64 pixels, never shrink, and are packed in rows at most 2048
// pixels wide (a wider slot opens a row alone).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kivo::overlay_host {

struct SlotRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const SlotRect&) const = default;
};

// One window to pack: its size in pixels and the slot it has, if any.
struct SlotRequest {
  std::int32_t width = 0, height = 0;
  std::optional<SlotRect> slot;
};

struct Packing {
  std::vector<SlotRect> slots;  // in the order of the requests
  std::int32_t width = 1, height = 1;
};

inline constexpr std::int32_t kMaxRowWidth = 2048;

// Slot size of one window dimension: 25% headroom rounded up to 64.
std::int32_t SlotSize(std::int32_t s);

// True when a window has no slot or has outgrown it.
bool NeedsPacking(const std::vector<SlotRequest>& requests);

Packing PackSlots(const std::vector<SlotRequest>& requests);

}  // namespace kivo::overlay_host
