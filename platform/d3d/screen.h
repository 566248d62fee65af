// What each window shows, put on the real screen when a display is
// attached: a window's composed pixels are written into its X window with
// MIT-SHM (XPutImage where shared memory is not to be had), and only when
// its content, clip, offset or size changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "d3d/d3d11.h"

namespace d3d::screen {

// After a commit or a present: redraws the windows whose content changed.
void Changed();
// Draws the window again whatever changed (mapped, resized, exposed).
void Redraw(HWND hwnd);
// Tests and benchmarks: write with plain XPutImage even where MIT-SHM works.
void UsePutImage(bool on);

struct Stats {
  int shmPuts = 0;
  int plainPuts = 0;
  // Of those puts, the ones the server asked for (an exposed window) with
  // nothing changed since the last.
  int redraws = 0;
};
Stats GetStats();

}  // namespace d3d::screen

namespace d3d::software {

// Everything a window's composed pixels depend on.
struct ContentKey {
  const void* swapChain = nullptr;
  std::uint64_t serial = 0;
  float offsetX = 0, offsetY = 0;
  bool hasClip = false;
  float clipLeft = 0, clipTop = 0, clipRight = 0, clipBottom = 0;
  int width = 0, height = 0;
  bool operator==(const ContentKey&) const = default;
};
std::optional<ContentKey> ContentOf(HWND hwnd, int width, int height);
std::vector<HWND> CommittedWindows();
// Composes the window into rows of `stride` bytes; transparent where no
// committed visual covers it.
void ComposeInto(HWND hwnd, int width, int height, std::uint8_t* out, std::size_t stride);

}  // namespace d3d::software
