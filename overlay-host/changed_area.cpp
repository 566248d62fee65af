#include "changed_area.h"

#include <algorithm>
#include <cstring>

namespace kivo::overlay_host {

using d3d::LONG;
using d3d::RECT;

namespace {

bool Same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

const std::uint32_t* Row(const std::uint8_t* page, std::size_t pitch, LONG y, LONG x) {
  return reinterpret_cast<const std::uint32_t*>(page + static_cast<std::size_t>(y) * pitch) + x;
}

// Pixels compared a run at a time: a fixed-size memcmp compiles to vector
// compares, where a loop that stops at the first difference stays scalar.
constexpr LONG kRun = 16;

// The first pixel of n where the rows differ, n when none does.
LONG FirstDiff(const std::uint32_t* a, const std::uint32_t* b, LONG n) {
  LONG i = 0;
  while (i + kRun <= n && std::memcmp(a + i, b + i, kRun * 4) == 0) i += kRun;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// One past the last pixel where the rows differ; REQUIRES: they differ at `first`.
LONG LastDiff(const std::uint32_t* a, const std::uint32_t* b, LONG first, LONG n) {
  LONG end = n;
  while (end - kRun > first && std::memcmp(a + end - kRun, b + end - kRun, kRun * 4) == 0) end -= kRun;
  while (a[end - 1] == b[end - 1]) --end;
  return end;
}

}  // namespace

RECT ChangedArea::Take(const std::uint8_t* page, std::size_t pitch, const RECT& part, const RECT& area) {
  const LONG width = part.right - part.left, height = part.bottom - part.top;
  if (width <= 0 || height <= 0) return {};
  if (seen_.empty() || !Same(part, part_)) {
    part_ = part;
    seen_.resize(static_cast<std::size_t>(width) * height);
    for (LONG y = 0; y < height; ++y)
      std::memcpy(&seen_[static_cast<std::size_t>(y) * width], Row(page, pitch, part.top + y, part.left), width * 4);
    return part;
  }
  const LONG left = std::max(area.left, part.left), right = std::min(area.right, part.right);
  const LONG top = std::max(area.top, part.top), bottom = std::min(area.bottom, part.bottom);
  if (left >= right || top >= bottom) return {};
  RECT changed{right, bottom, left, top};
  const LONG n = right - left;
  for (LONG y = top; y < bottom; ++y) {
    const std::uint32_t* now = Row(page, pitch, y, left);
    std::uint32_t* was = seen_.data() + static_cast<std::size_t>(y - part.top) * width + (left - part.left);
    const LONG first = FirstDiff(now, was, n);
    if (first == n) continue;
    const LONG last = LastDiff(now, was, first, n);
    std::copy(now + first, now + last, was + first);
    changed = {std::min(changed.left, left + first), std::min(changed.top, y), std::max(changed.right, left + last),
               std::max(changed.bottom, y + 1)};
  }
  return changed.left < changed.right ? changed : RECT{};
}

}  // namespace kivo::overlay_host
