// What each window shows, put on the real screen when a display is
// attached: a window's composed pixels are written into its X window with
// MIT-SHM (XPutImage where shared memory is not to be had), and only when
// its content, clip, offset or size changed; only the part that changed is
// composed and put, alternating between two pictures a window keeps.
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
  // Of those puts, the ones the server asked for (an exposed window), and
  // of those the ones with nothing changed since the last.
  int asked = 0;
  int redraws = 0;
  // Window pictures made (two a window, kept while its size holds).
  int buffers = 0;
  // Times a picture was still being read when the next frame came.
  int completionWaits = 0;
  std::uint64_t pixelsPut = 0;
  RECT lastPut{};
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
// The same for the pixels inside `area` (window coordinates) only.
void ComposeArea(HWND hwnd, int width, int height, std::uint8_t* out, std::size_t stride, const RECT& area);
// The window's pixels that may differ between two of its contents: empty
// when none do, the whole window when that is not known (a resize, a move
// of the visual, a present that named no rectangles, or one long gone).
RECT ChangedBetween(HWND hwnd, const ContentKey& before, const ContentKey& now);

}  // namespace d3d::software
