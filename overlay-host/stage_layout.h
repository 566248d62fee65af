// Where each shown overlay's slot lies on the stage page. The engine
// composites the rectangle the shown slots span at every frame, and its cost
// follows that rectangle's area, so the shown windows are packed tightly at
// their own sizes, a small gap apart, in whichever row width spans the
// least; hidden windows take no room among them. The page has room for all
// windows shown at once and headroom, so a window shown, hidden or resized a
// little does not resize the page and the swapchain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kivo::overlay_host {

struct SlotRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const SlotRect&) const = default;
};

struct Extent {
  std::int32_t width = 1, height = 1;
  bool operator==(const Extent&) const = default;
};

struct Packing {
  std::vector<SlotRect> slots;  // in the order of the sizes
  Extent extent;                // what the slots span, at least 1x1
};

// Keeps one slot's fringe (antialiasing, a widget's stroke at its edge) off
// its neighbour's.
inline constexpr std::int32_t kSlotGap = 4;
// Rows are no wider than this, unless one window is.
inline constexpr std::int32_t kMaxRowWidth = 2048;

// Each layout the page is sent carries a number, which the page paints at the
// page's corner in the task that moves its slots, so a frame tells exactly
// which layout it shows. The mark is one column of two opaque pixels, the
// number's low 24 bits as red, green, blue and then their complement; no slot
// takes that column or the gap beside it.
inline constexpr std::int32_t kMarkHeight = 2;
inline constexpr std::int32_t kSlotsLeft = 1 + kSlotGap;
// Layout numbers run from 1 and wrap within the mark's 24 bits.
std::uint32_t NextLayoutNumber(std::uint32_t number);
// The layout number a frame's mark names (BGRA rows, `pitch` bytes apart),
// none when the frame has no whole mark (not drawn yet, cleared, too small).
std::optional<std::uint32_t> ReadMark(const std::uint8_t* pixels, std::size_t pitch, int width, int height);

// One page dimension for a packed one: 25% headroom rounded up to 64.
std::int32_t WithHeadroom(std::int32_t s);

// Tallest first, each in the first row with room (a new row below
// otherwise); of the row widths tried, the one whose packing spans the least
// area. Sizes below 1 count as 1. The same sizes always pack the same way.
Packing PackSlots(const std::vector<Extent>& sizes);

// PackSlots beside the mark: every slot kSlotsLeft to the right, the extent
// covering the mark.
Packing PackBesideMark(const std::vector<Extent>& sizes);

// The page for a packing: kept while the packing fits and needs more than
// half of it, else the packing's extent with headroom.
Extent FitPage(Extent page, Extent packed);

}  // namespace kivo::overlay_host
