/*
 * Turns window sizes into slots on one page, sizes that page, and reads back from a frame's pixels
 * which layout it shows. PackSlots tries row widths with Pack as a dry run and repeats the best
 * one to fill the slots; PackBesideMark shifts that result clear of the mark. Sums run in 64 bits
 * and are saturated on the way out. No state is kept between calls.
 */
#include "stage_layout.h"

#include <algorithm>
#include <numeric>

#include "text.h"

namespace kivo::overlay_host {
namespace {

constexpr std::int32_t kWidthStep = 8;

struct PackedRow {
  std::int64_t y, height, used;
};

// The packing at one row width: sizes in the order given by `order`.
std::int64_t Pack(const std::vector<Extent>& sizes, const std::vector<std::size_t>& order, std::int64_t rowWidth,
                  std::vector<SlotRect>* slots, Extent* extent) {
  std::vector<PackedRow> rows;
  std::int64_t width = 1, height = 1;
  for (std::size_t i : order) {
    const std::int64_t w = sizes[i].width, h = sizes[i].height;
    PackedRow* row = nullptr;
    for (PackedRow& r : rows)
      if (r.used + kSlotGap + w <= rowWidth) {
        row = &r;
        break;
      }
    std::int64_t x = 0;
    if (row) {
      x = row->used + kSlotGap;
    } else {
      const std::int64_t y = rows.empty() ? 0 : rows.back().y + rows.back().height + kSlotGap;
      // The order is tallest first, so the window that opens a row sets its height and no later
      // one exceeds it.
      rows.push_back({y, h, 0});
      row = &rows.back();
    }
    row->used = x + w;
    width = std::max(width, row->used);
    height = std::max(height, row->y + row->height);
    if (slots) (*slots)[i] = {SaturateToInt32(x), SaturateToInt32(row->y), SaturateToInt32(w), SaturateToInt32(h)};
  }
  if (extent) *extent = {SaturateToInt32(width), SaturateToInt32(height)};
  return width * height;
}

}  // namespace

std::int32_t WithHeadroom(std::int32_t s) {
  // Starting from at least 1 keeps the result at 64 or more. 604 gives 604 + 151 + 63 = 818, and
  // so 768.
  const std::int64_t v = s < 2 ? 1 : s;
  return SaturateToInt32((v + v / 4 + 63) / 64 * 64);
}

Packing PackSlots(const std::vector<Extent>& given) {
  Packing packing;
  if (given.empty()) return packing;
  std::vector<Extent> sizes = given;
  for (Extent& s : sizes) s = {std::max<std::int32_t>(1, s.width), std::max<std::int32_t>(1, s.height)};
  std::vector<std::size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Windows of one height keep their order: resizing one moves the others
  // along, never past it.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sizes[a].height > sizes[b].height; });
  std::int64_t widest = 0, total = 0;
  for (const Extent& s : sizes) {
    widest = std::max<std::int64_t>(widest, s.width);
    total += s.width + kSlotGap;
  }
  // All windows in one row need no more than this: three 300 wide make 3 * 304 - 4 = 908.
  const std::int64_t last = std::max(widest, std::min<std::int64_t>(total - kSlotGap, kMaxRowWidth));
  std::int64_t bestWidth = widest, bestArea = -1;
  // The step is cut to end exactly on the last width, which is tried too.
  for (std::int64_t w = widest;; w = std::min(last, w + kWidthStep)) {
    const std::int64_t area = Pack(sizes, order, w, nullptr, nullptr);
    // Strictly less, so of equal areas the narrowest width stays.
    if (bestArea < 0 || area < bestArea) {
      bestArea = area;
      bestWidth = w;
    }
    if (w >= last) break;
  }
  packing.slots.resize(sizes.size());
  Pack(sizes, order, bestWidth, &packing.slots, &packing.extent);
  return packing;
}

Packing PackBesideMark(const std::vector<Extent>& sizes) {
  Packing packing = PackSlots(sizes);
  for (SlotRect& r : packing.slots) r.x = SaturateToInt32(std::int64_t{r.x} + kSlotsLeft);
  packing.extent = {SaturateToInt32(std::int64_t{packing.extent.width} + kSlotsLeft),
                    std::max(packing.extent.height, kMarkHeight)};
  return packing;
}

std::uint32_t NextLayoutNumber(std::uint32_t number) {
  // 0 is skipped because ReadMark takes it for no mark.
  const std::uint32_t next = (number + 1) & 0xFFFFFFu;
  return next == 0 ? 1 : next;
}

std::optional<std::uint32_t> ReadMark(const std::uint8_t* pixels, std::size_t pitch, int width, int height) {
  if (!pixels || width < 1 || height < kMarkHeight) return std::nullopt;
  const std::uint8_t* a = pixels;
  const std::uint8_t* b = pixels + pitch;
  if (a[3] != 0xFF || b[3] != 0xFF) return std::nullopt;
  // Each colour byte must be the complement of the one below it: 0x123456 is 56 34 12 above A9 CB
  // ED.
  for (int i = 0; i < 3; ++i)
    if ((a[i] ^ b[i]) != 0xFF) return std::nullopt;
  const std::uint32_t number = std::uint32_t{a[2]} << 16 | std::uint32_t{a[1]} << 8 | a[0];
  if (number == 0) return std::nullopt;
  return number;
}

Extent FitPage(Extent page, Extent packed) {
  const Extent roomy{WithHeadroom(packed.width), WithHeadroom(packed.height)};
  const bool fits = packed.width <= page.width && packed.height <= page.height;
  // Twice the fresh page's area must fit in the present one, so small changes do not make it
  // shrink and grow in turn.
  const bool roomier = std::int64_t{roomy.width} * roomy.height * 2 <= std::int64_t{page.width} * page.height;
  return fits && !roomier ? page : roomy;
}

}  // namespace kivo::overlay_host
