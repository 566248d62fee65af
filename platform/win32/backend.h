// The seam between the window-system model and a real window system: the
// backend learns when this process's windows change and reads them back; it
// feeds in the windows of other processes, the real stacking and the active
// window, and the model raises the WinEvents those changes mean.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/windows.h"

namespace win32::backend {

class Listener {
 public:
  virtual ~Listener() = default;
  // This process's top-level windows may have changed; called on the thread
  // that changed them, with the model's lock released.
  virtual void OwnWindowsChanged() = 0;
};
// One listener at a time; nullptr removes it and waits for calls in flight.
void SetListener(Listener* listener);

struct OwnWindow {
  HWND hwnd = nullptr;
  std::u16string className;
  std::u16string title;
  DWORD exStyle = 0;
  RECT rect;
  bool visible = false;
  bool minimized = false;
};

struct Scene {
  std::vector<OwnWindow> own;  // top-level, not message-only
  std::vector<HWND> zorder;    // every top-level window, top first
  std::uint64_t serial = 0;    // moves on every change made through windows.h
};
Scene Snapshot();

// A window of another process as the real window system shows it.
struct Foreign {
  DWORD processId = 0;
  std::u16string title;
  RECT rect;
  bool visible = false;
  bool minimized = false;
  HWND owner = nullptr;
};
bool Same(const Foreign& a, const Foreign& b);
HWND AddForeign(const Foreign& window);
// Raises SHOW, HIDE or LOCATIONCHANGE for what changed.
void UpdateForeign(HWND hwnd, const Foreign& window);
void RemoveForeign(HWND hwnd);
// Replaces the z-order with the real one (top first; windows left out keep
// their places below); refused when windows.h changed a window after
// `serial`, a change the real system has not been given yet.
bool SetStacking(const std::vector<HWND>& topFirst, std::uint64_t serial);
void SetForeground(HWND hwnd);
void SetScreen(RECT screen);

}  // namespace win32::backend
