#include "stage_layout.h"

#include <algorithm>

#include "text.h"

namespace kivo::overlay_host {

std::int32_t SlotSize(std::int32_t s) {
  const std::int64_t v = s < 2 ? 1 : s;
  return SaturateToInt32((v + v / 4 + 63) / 64 * 64);
}

bool NeedsPacking(const std::vector<SlotRequest>& requests) {
  return std::any_of(requests.begin(), requests.end(), [](const SlotRequest& r) {
    return !r.slot || r.width > r.slot->width || r.height > r.slot->height;
  });
}

Packing PackSlots(const std::vector<SlotRequest>& requests) {
  Packing packing;
  std::int32_t x = 0, rowTop = 0, rowHeight = 0;
  for (const SlotRequest& r : requests) {
    std::int32_t w = SlotSize(r.width), h = SlotSize(r.height);
    if (r.slot) {
      w = std::max(w, r.slot->width);
      h = std::max(h, r.slot->height);
    }
    if (x > 0 && std::int64_t{x} + w > kMaxRowWidth) {
      rowTop = SaturateToInt32(std::int64_t{rowTop} + rowHeight);
      rowHeight = 0;
      x = 0;
    }
    packing.slots.push_back({x, rowTop, w, h});
    x = SaturateToInt32(std::int64_t{x} + w);
    packing.width = std::max(packing.width, x);
    rowHeight = std::max(rowHeight, h);
  }
  packing.height = std::max<std::int32_t>(1, SaturateToInt32(std::int64_t{rowTop} + rowHeight));
  return packing;
}

}  // namespace kivo::overlay_host
