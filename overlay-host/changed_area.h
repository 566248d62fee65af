// What of one window's part of the page changed since the frame before. The
// browser's view hands whole frames on, so the host compares the part with
// the pixels it saw last and copies and presents only what differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "d3d/d3d11.h"

namespace kivo::overlay_host {

class ChangedArea {
 public:
  // The bounding rectangle of the pixels inside `area` (page pixels, within
  // `part`) that differ from the last frame's, empty when none; keeps them
  // for the next frame. The first frame for a part, or one after the part
  // moved or was resized, changes the whole part.
  d3d::RECT Take(const std::uint8_t* page, std::size_t pitch, const d3d::RECT& part, const d3d::RECT& area);
  // The next frame changes the whole part.
  void Forget() { seen_.clear(); }

 private:
  d3d::RECT part_{};
  std::vector<std::uint32_t> seen_;
};

}  // namespace kivo::overlay_host
