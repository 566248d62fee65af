// One widget instance on screen: a click-through, never-activated popup whose
// composition visual shows the widget's slot of the stage's swapchain.
//
// Placement and size are kept in device-independent pixels (DIPs) and turned
// into pixels for the monitor nearest the target rectangle (the simulator's
// window or the primary monitor). Edit mode lets the user move and resize the
// window; the result is reported through onPlacement. Everything runs on the
// main thread except SetInteractiveRegions (under the regions lock) and the
// cursor (atomic), which the embedded browser's thread writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "d3d/d3d11.h"
#include "pkg/base/mutex.h"
#include "window.h"

namespace kivo::overlay_host {

enum class Anchor { kLeft = 0, kCenter = 1, kRight = 2 };
const char* AnchorName(Anchor anchor);

// Sizes beyond this many DIPs are cut to it, and offsets to plus or minus
// kMaxDipOffset, so pixel arithmetic stays in range.
inline constexpr std::int32_t kMaxDipSize = 16384;
inline constexpr std::int32_t kMaxDipOffset = 1000000;

struct WidgetSpec {
  std::string instance;
  std::string widget;
  std::string title;
  std::vector<std::string> modes;
  Anchor anchor = Anchor::kLeft;
  std::int32_t offsetX = 0;
  std::int32_t offsetY = 0;
  std::int32_t width = 300;
  std::int32_t height = 150;
  std::int32_t minWidth = 50;
  std::int32_t minHeight = 30;
  std::int32_t maxHeight = 0;
  float minAspectRatio = 0;
  nlohmann::json settings = nlohmann::json::object();
};

// Reads one "widgets" entry with its defaults and clamps; numbers are
// truncated toward zero, then offsets and sizes clamped to their limits.
WidgetSpec ParseWidgetSpec(const nlohmann::json& object);

class OverlayWindow {
 public:
  enum class PointerEvent { kMove = 0, kLeave = 1, kDown = 2, kUp = 3 };

  explicit OverlayWindow(WidgetSpec spec);
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;
  ~OverlayWindow();

  // Makes the (hidden) native window, its cursor timer and composition
  // objects. False only when the native window cannot be made.
  bool Create();
  // Takes a new spec; true when the widget's settings changed.
  bool Update(const WidgetSpec& spec);
  void SetEditMode(bool on);
  void SetInteractiveRegions(std::vector<win32::RECT> regions);
  bool IsInteractiveAt(win32::POINT client) const;
  void Show();
  void Hide();
  void FitTo(const win32::RECT& target);
  void Place();
  void Resize(std::int32_t width, std::int32_t height);
  void SyncFromWindow();
  // Within the manifest's limits and no larger than the screen: a window
  // past it shows nothing more and costs the stage a page that large.
  void ClampSize(std::int32_t& width, std::int32_t& height) const;
  WindowLimits PixelLimits() const;
  bool ListsMode(const std::string& mode) const;
  // Shows the swapchain's width x height pixels at (x, y); 0x0 shows nothing.
  bool BindToStage(d3d::IDXGISwapChain1* swapChain, std::int32_t x, std::int32_t y, std::int32_t width,
                   std::int32_t height);
  void PointerMove(win32::POINT client);
  void PointerLeave();
  void CursorPoll();

  const WidgetSpec& spec() const { return spec_; }
  bool shown() const { return shown_; }
  bool editMode() const { return editMode_; }
  float scale() const { return scale_; }
  std::int32_t pixelWidth() const { return pixelWidth_; }
  std::int32_t pixelHeight() const { return pixelHeight_; }
  win32::HWND hwnd() const { return window_ ? window_->hwnd() : nullptr; }
  void SetCursor(win32::HCURSOR cursor) { cursor_.store(cursor); }

  std::function<void()> onChanged;
  std::function<void(OverlayWindow&)> onPlacement;
  std::function<void(PointerEvent, std::int32_t x, std::int32_t y, bool buttonHeld)> onPointer;

 private:
  void RegisterHandlers();
  void SetUpComposition();
  std::int32_t ToPixels(std::int32_t dips) const;
  // The monitor nearest the target (the primary one before there is a
  // target), in DIPs.
  std::pair<std::int32_t, std::int32_t> ScreenDips() const;
  std::int32_t AnchorX(std::int32_t width) const;
  void Changed();
  void Pointer(PointerEvent event, std::int32_t x, std::int32_t y, bool held);
  bool HoldsCapture() const;

  WidgetSpec spec_;
  std::unique_ptr<Window> window_;
  d3d::ComPtr<d3d::IDCompositionTarget> target_;
  d3d::ComPtr<d3d::IDCompositionVisual> visual_;
  float scale_ = 1.0f;
  std::int32_t pixelWidth_ = 0;
  std::int32_t pixelHeight_ = 0;
  win32::RECT targetRect_;
  bool hasTarget_ = false;
  bool inSizeMove_ = false;
  mutable base::Mutex regionsMu_;
  std::vector<win32::RECT> regions_ KIVO_GUARDED_BY(regionsMu_);
  bool pointerInside_ = false;
  std::int32_t lastX_ = 0;
  std::int32_t lastY_ = 0;
  bool interactive_ = false;
  bool buttonHeld_ = false;
  std::atomic<win32::HCURSOR> cursor_{nullptr};
  bool editMode_ = false;
  bool shown_ = false;
};

}  // namespace kivo::overlay_host
