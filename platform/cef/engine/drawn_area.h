// Where a windowless browser's view stands over its page, and its moves
// from one area of the page to another. Both real engines draw only the area
// the page says it draws in; after a move, frames are held until the page
// says the move is drawn (one drawn before would show the page at its old
// place or size). An area named while a move is held, or before a frame
// came after it, waits for that frame: a page naming a new area at every
// frame (a window resized by dragging) still shows one between moves.
// A value of its browser's, used on the UI thread only.
#pragma once

#include <algorithm>
#include <optional>
#include <utility>

#include "cef/cef.h"

namespace cef::internal {

// The smallest rectangle holding both; an empty one holds nothing.
inline CefRect Union(const CefRect& a, const CefRect& b) {
  if (a.width <= 0 || a.height <= 0) return b;
  if (b.width <= 0 || b.height <= 0) return a;
  const int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  const int right = std::max(a.x + a.width, b.x + b.width), bottom = std::max(a.y + a.height, b.y + b.height);
  return {left, top, right - left, bottom - top};
}

class DrawnArea {
 public:
  const CefRect& rect() const { return rect_; }
  // The latest move's number.
  int move() const { return moves_; }
  // Frames wait: the latest move may not be drawn yet.
  bool holding() const { return moving_; }

  // A new document: a move whose script ran in the last one never ends.
  void NewDocument() {
    moving_ = owed_ = false;
    next_.reset();
  }
  // The page's size changed: an area named for the old one is not taken up.
  void NewSize() { next_.reset(); }
  // The page names where it draws: true when the view covers it now, false
  // when it waits for the next frame.
  bool Name(const CefRect& area) {
    if (!moving_ && !owed_) return true;
    next_ = area;
    return false;
  }
  // The view covers `area`: true when that moved it, and frames wait until
  // move() is drawn (not for the same area again, nor for the first).
  bool Cover(const CefRect& area) {
    const bool moved = rect_.width != 0 && !(area == rect_);
    rect_ = area;
    if (moved) {
      moving_ = true;
      ++moves_;
    }
    return moved;
  }
  // The page says `move` is drawn: true when that ends the hold.
  bool Drawn(int move) {
    if (!moving_ || move != moves_) return false;
    moving_ = false;
    owed_ = true;
    return true;
  }
  // A frame was handed on: the area named meanwhile, to cover next.
  std::optional<CefRect> Taken() {
    owed_ = false;
    return std::exchange(next_, std::nullopt);
  }

 private:
  CefRect rect_{};
  int moves_ = 0;
  bool moving_ = false;
  bool owed_ = false;  // a move ended, and no frame was handed on since
  std::optional<CefRect> next_;
};

}  // namespace cef::internal
