// The native popup under one overlay: a layered, never-activated, topmost
// tool window whose pixels come only from composition. It dispatches messages
// to handlers registered per message id and runs edit mode itself: a border
// that resizes, an interior that moves, with mouse capture and
// WM_ENTERSIZEMOVE / WM_EXITSIZEMOVE posted around the drag. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "win32/windows.h"

namespace kivo::overlay_host {

struct WindowLimits {
  std::int32_t minWidth = 50;
  std::int32_t minHeight = 30;
  std::int32_t maxHeight = 0;  // 0: none
  float minAspectRatio = 0;    // width over height; 0: none
};

struct WindowOptions {
  std::u16string title;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 200;
  std::int32_t height = 100;
  std::int32_t border = 5;
  WindowLimits limits;
};

enum class DragMode { kNone, kMove, kLeft, kRight, kTop, kBottom, kTopLeft, kTopRight, kBottomLeft, kBottomRight };

class Window {
 public:
  using Handler = std::function<win32::LRESULT(win32::WPARAM, win32::LPARAM)>;

  // Null when the native window cannot be created (logged).
  static std::unique_ptr<Window> CreatePopup(const WindowOptions& options);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  // Replaces any earlier handler for the message.
  void On(win32::UINT message, Handler handler);
  void Show();
  void Hide();
  // Sets or clears WS_EX_TRANSPARENT, writing the style only on a change.
  void SetClickThrough(bool on);

  win32::HWND hwnd() const { return hwnd_; }
  std::int32_t clientWidth() const { return clientWidth_; }
  std::int32_t clientHeight() const { return clientHeight_; }
  bool dragging() const { return dragMode_ != DragMode::kNone; }

  // Written by the owner.
  std::function<bool()> isInteractive;
  WindowLimits limits;
  bool editMode = true;

 private:
  Window(const WindowOptions& options);
  static win32::LRESULT WindowProc(win32::HWND, win32::UINT, win32::WPARAM, win32::LPARAM);
  bool HandleBuiltIn(win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam, win32::LRESULT& result);
  win32::LRESULT HitTest(win32::LPARAM lParam);
  void StartDrag(DragMode mode, win32::LPARAM lParam);
  void DragTo(win32::LPARAM lParam);

  win32::HWND hwnd_ = nullptr;
  std::unordered_map<win32::UINT, Handler> handlers_;
  std::int32_t border_;
  DragMode dragMode_ = DragMode::kNone;
  win32::POINT dragStart_;
  win32::RECT dragStartRect_;
  std::int32_t clientWidth_;
  std::int32_t clientHeight_;
};

// The edit-mode hit test in client pixels: corners, edges within `border`,
// else HTCAPTION (the interior moves the window).
win32::LRESULT BorderHitTest(std::int32_t x, std::int32_t y, std::int32_t border, std::int32_t width,
                             std::int32_t height);

// The rectangle an edge drag of (dx, dy) gives from `start`, within the
// limits; an axis with no dragged edge stays centred on the start rectangle.
win32::RECT ResizeRect(const win32::RECT& start, bool left, bool right, bool top, bool bottom, std::int32_t dx,
                       std::int32_t dy, const WindowLimits& limits);

}  // namespace kivo::overlay_host
