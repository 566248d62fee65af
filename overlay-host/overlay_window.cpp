/*
 * Wraps one native popup per widget: its geometry, its pointer input and the part of the shared
 * stage it displays. The spec holds sizes and offsets in DIPs; scale_ converts them to pixels for
 * the window, and after a drag or a page request the window's pixels are converted back. Geometry
 * changes pass through ClampSize, Resize and Place, which hold still while the user drags. Outside
 * edit mode the window is click-through, and a cursor poll makes it interactive over the page's
 * regions. Results leave through the optional callbacks onChanged, onPlacement and onPointer.
 */
#include "overlay_window.h"

#include <algorithm>

#include "gpu_device.h"
#include "json_helpers.h"
#include "log.h"
#include "text.h"
#include "win32/x11.h"

namespace kivo::overlay_host {

using namespace win32;

namespace {

// Carries a size in pixels, the width in wParam and the height in lParam.
constexpr UINT WM_PAGE_SIZE_REQUEST = WM_APP + 1;
// On a real screen: the pointer moved over or out of the window, so the
// cursor poll runs at once instead of at its next tick.
constexpr UINT WM_POINTER_MOVED = WM_APP + 2;
constexpr UINT_PTR kCursorTimer = 1;
// About 30 polls a second, which bounds how late a region starts to take clicks.
constexpr UINT kCursorPollMs = 33;
// Beyond any sensible widget; keeps the float conversion defined.
constexpr double kMaxAspectRatio = 1e6;

std::int32_t ReadInt(const nlohmann::json& o, std::string_view key, double fallback) {
  return TruncateToInt32(NumberOr(o, key, fallback));
}

// Right and bottom are exclusive: a rectangle from 0 to 10 contains 9 but not 10.
bool Contains(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

}  // namespace

const char* AnchorName(Anchor anchor) {
  switch (anchor) {
    case Anchor::kCenter:
      return "center";
    case Anchor::kRight:
      return "right";
    default:
      return "left";
  }
}

// Missing fields get defaults and out-of-range numbers are clamped, so the result can be used
// without further checks on ranges. Only an empty instance or widget is left for the caller to
// reject.
WidgetSpec ParseWidgetSpec(const nlohmann::json& o) {
  WidgetSpec s;
  s.instance = StringOr(o, "instance", "");
  s.widget = StringOr(o, "widget", "");
  s.title = StringOr(o, "title", s.widget);
  if (const nlohmann::json* modes = JsonFind(o, "modes"); modes && modes->is_array())
    for (const nlohmann::json& m : *modes)
      if (m.is_string()) s.modes.push_back(m.get<std::string>());
  const std::string anchor = StringOr(o, "anchor", "");
  s.anchor = anchor == "center" ? Anchor::kCenter : anchor == "right" ? Anchor::kRight : Anchor::kLeft;
  s.offsetX = std::clamp(ReadInt(o, "offsetX", 0), -kMaxDipOffset, kMaxDipOffset);
  s.offsetY = std::clamp(ReadInt(o, "offsetY", 0), -kMaxDipOffset, kMaxDipOffset);
  // The minimums are read before width and height because those are clamped against them: with
  // minWidth 400 and no width, the default 300 becomes 400.
  s.minWidth = std::clamp(ReadInt(o, "minWidth", 50), 1, kMaxDipSize);
  s.minHeight = std::clamp(ReadInt(o, "minHeight", 30), 1, kMaxDipSize);
  // 0 means no maximum height.
  s.maxHeight = std::clamp(ReadInt(o, "maxHeight", 0), 0, kMaxDipSize);
  const double ratio = NumberOr(o, "minAspectRatio", 0);
  // Zero or a negative ratio turns the limit off.
  s.minAspectRatio = ratio > 0 ? static_cast<float>(std::min(ratio, kMaxAspectRatio)) : 0.0f;
  s.width = std::clamp(ReadInt(o, "width", 300), s.minWidth, kMaxDipSize);
  s.height = std::clamp(ReadInt(o, "height", 150), s.minHeight, kMaxDipSize);
  if (const nlohmann::json* settings = JsonFind(o, "settings"); settings && settings->is_object())
    s.settings = *settings;
  return s;
}

OverlayWindow::OverlayWindow(WidgetSpec spec) : spec_(std::move(spec)) {}

OverlayWindow::~OverlayWindow() {
  if (GpuDevice* gpu = CurrentGpuDevice()) {
    // Composition objects are released under the device lock, the same one that setup and
    // BindToStage hold.
    std::lock_guard lock(gpu->lock);
    visual_.Reset();
    target_.Reset();
  }
  // Watching ends while the handle is still valid.
  if (window_) win32::x11::WatchPointer(window_->hwnd(), 0);
  window_.reset();
  onChanged = nullptr;
  onPlacement = nullptr;
  onPointer = nullptr;
}

// For example, 300 DIPs at scale 1.5 are 450 pixels.
std::int32_t OverlayWindow::ToPixels(std::int32_t dips) const {
  return RoundToInt32(static_cast<float>(dips) * scale_);
}

bool OverlayWindow::Create() {
  if (window_) return true;
  // No target is known yet, so the system DPI serves as a first guess: 144 gives 1.5. FitTo
  // corrects it for the actual monitor.
  scale_ = static_cast<float>(GetDpiForSystem()) / 96.0f;
  ClampSize(spec_.width, spec_.height);
  pixelWidth_ = ToPixels(spec_.width);
  pixelHeight_ = ToPixels(spec_.height);
  WindowOptions options;
  options.title = Utf8ToUtf16(spec_.title);
  options.width = pixelWidth_;
  options.height = pixelHeight_;
  options.border = 5;
  options.limits = PixelLimits();
  window_ = Window::CreatePopup(options);
  if (!window_) return false;
  RegisterHandlers();
  SetTimer(window_->hwnd(), kCursorTimer, kCursorPollMs, nullptr);
  win32::x11::WatchPointer(window_->hwnd(), WM_POINTER_MOVED);
  // Asks for the live cursor position rather than the last polled one. If it can't be read, the
  // window counts as not interactive.
  window_->isInteractive = [this] {
    POINT p;
    if (!GetCursorPos(&p) || !ScreenToClient(window_->hwnd(), &p)) return false;
    return IsInteractiveAt(p);
  };
  // SetEditMode may have been called before the window existed; its stored value takes effect
  // here.
  window_->SetClickThrough(!editMode_);
  window_->editMode = editMode_;
  SetUpComposition();
  return true;
}

void OverlayWindow::SetUpComposition() {
  GpuDevice* gpu = GetGpuDevice();
  // Without a GPU device the window still exists, but it has no visual and BindToStage will refuse
  // it.
  if (!gpu) return;
  std::lock_guard lock(gpu->lock);
  // Each step runs only if the one before succeeded. On failure both objects are dropped, so a
  // half-built tree is never bound to the stage.
  HRESULT hr = gpu->composition->CreateTargetForHwnd(window_->hwnd(), TRUE, target_.ReleaseAndGetAddressOf());
  if (d3d::SUCCEEDED(hr)) hr = gpu->composition->CreateVisual(visual_.ReleaseAndGetAddressOf());
  if (d3d::SUCCEEDED(hr)) hr = target_->SetRoot(visual_.Get());
  if (d3d::SUCCEEDED(hr)) hr = gpu->composition->Commit();
  if (d3d::FAILED(hr)) {
    Log(kError, "OverlayWindow: composition setup failed (0x%08X) for '%s'", static_cast<unsigned>(hr),
        LogText(spec_.instance).c_str());
    visual_.Reset();
    target_.Reset();
  }
}

void OverlayWindow::RegisterHandlers() {
  Window& w = *window_;
  w.On(WM_SIZE, [this](WPARAM wp, LPARAM lp) -> LRESULT {
    const std::int32_t width = LOWORD(static_cast<std::uintptr_t>(lp));
    const std::int32_t height = HIWORD(static_cast<std::uintptr_t>(lp));
    // Minimizing and empty sizes keep the last real size, and an unchanged size raises no change
    // event.
    if (wp == SIZE_MINIMIZED || width == 0 || height == 0 || (width == pixelWidth_ && height == pixelHeight_)) return 0;
    pixelWidth_ = width;
    pixelHeight_ = height;
    Changed();
    return 0;
  });
  // While this flag is set, Place, scale changes and resizes from Update hold off, so they don't
  // fight the user's drag.
  w.On(WM_ENTERSIZEMOVE, [this](WPARAM, LPARAM) -> LRESULT {
    inSizeMove_ = true;
    return 0;
  });
  w.On(WM_EXITSIZEMOVE, [this](WPARAM, LPARAM) -> LRESULT {
    inSizeMove_ = false;
    SyncFromWindow();
    return 0;
  });
  w.On(WM_PAGE_SIZE_REQUEST, [this](WPARAM wp, LPARAM lp) -> LRESULT {
    const auto width = static_cast<std::int32_t>(static_cast<std::uint32_t>(wp));
    const auto height = static_cast<std::int32_t>(static_cast<std::uint32_t>(lp));
    // Pixels become DIPs, then Resize applies the limits. SyncFromWindow follows so that the size
    // reported is the one the window really took.
    Resize(RoundToInt32(static_cast<float>(width) / scale_), RoundToInt32(static_cast<float>(height) / scale_));
    SyncFromWindow();
    return 0;
  });
  // A click on an overlay must not take the foreground from the simulator.
  w.On(WM_MOUSEACTIVATE, [](WPARAM, LPARAM) -> LRESULT { return MA_NOACTIVATE; });
  w.On(WM_SETCURSOR, [this](WPARAM wp, LPARAM lp) -> LRESULT {
    // Outside the client area the default handler picks the cursor, such as the resize arrows on
    // the border.
    if (static_cast<LRESULT>(LOWORD(static_cast<std::uintptr_t>(lp))) != HTCLIENT)
      return DefWindowProcW(hwnd(), WM_SETCURSOR, wp, lp);
    // Read once, so the null test and the use see the same value.
    HCURSOR cursor = cursor_.load();
    win32::SetCursor(cursor ? cursor : LoadCursorW(nullptr, IDC_ARROW));
    return TRUE;
  });
  w.On(WM_LBUTTONDOWN, [this](WPARAM, LPARAM lp) -> LRESULT {
    if (editMode_) return 0;
    // With capture, moves and the release still arrive when the pointer leaves the window during a
    // press.
    SetCapture(hwnd());
    buttonHeld_ = true;
    // Moving first updates lastX_ and lastY_, so the press is reported at the point where it
    // happened.
    PointerMove({GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
    Pointer(PointerEvent::kDown, lastX_, lastY_, true);
    return 0;
  });
  w.On(WM_LBUTTONUP, [this](WPARAM, LPARAM lp) -> LRESULT {
    if (HoldsCapture()) ReleaseCapture();
    if (buttonHeld_) {
      buttonHeld_ = false;
      PointerMove({GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
      Pointer(PointerEvent::kUp, lastX_, lastY_, false);
      CursorPoll();
    }
    return 0;
  });
  w.On(WM_CAPTURECHANGED, [this](WPARAM, LPARAM) -> LRESULT {
    // Losing capture during a press ends it with an up event at the last position, so the receiver
    // isn't left with a button held.
    if (buttonHeld_) {
      buttonHeld_ = false;
      Pointer(PointerEvent::kUp, lastX_, lastY_, false);
    }
    return 0;
  });
  w.On(WM_MOUSEMOVE, [this](WPARAM, LPARAM lp) -> LRESULT {
    if (!editMode_) PointerMove({GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
    return 0;
  });
  w.On(WM_TIMER, [this](WPARAM id, LPARAM) -> LRESULT {
    if (id == kCursorTimer) CursorPoll();
    return 0;
  });
  w.On(WM_POINTER_MOVED, [this](WPARAM, LPARAM) -> LRESULT {
    CursorPoll();
    return 0;
  });
}

// Returns true only for changed settings, which the caller has to push to the page; geometry is
// applied here. The comparisons must come before spec_ is overwritten.
bool OverlayWindow::Update(const WidgetSpec& next) {
  const bool settingsChanged = next.settings != spec_.settings;
  const bool placementChanged =
      next.anchor != spec_.anchor || next.offsetX != spec_.offsetX || next.offsetY != spec_.offsetY;
  const bool sizeChanged = next.width != spec_.width || next.height != spec_.height;
  const bool limitsChanged = next.minWidth != spec_.minWidth || next.minHeight != spec_.minHeight ||
                             next.maxHeight != spec_.maxHeight || next.minAspectRatio != spec_.minAspectRatio;
  spec_ = next;
  if (window_ && limitsChanged) window_->limits = PixelLimits();
  // During a drag the new limits apply but the geometry waits; when the drag ends, SyncFromWindow
  // replaces the spec's size and offsets with the window's.
  if (inSizeMove_) return settingsChanged;
  // New limits can change the size by themselves: height 150 with a new maxHeight of 100 becomes
  // 100.
  if (sizeChanged || limitsChanged) Resize(spec_.width, spec_.height);
  if (placementChanged || sizeChanged) Place();
  return settingsChanged;
}

std::pair<std::int32_t, std::int32_t> OverlayWindow::ScreenDips() const {
  HMONITOR monitor = hasTarget_ ? MonitorFromRect(&targetRect_, MONITOR_DEFAULTTONEAREST)
                                : MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  // With no monitor information the screen sets no bound beyond the general maximum.
  if (!monitor || !GetMonitorInfoW(monitor, &info)) return {kMaxDipSize, kMaxDipSize};
  const auto dips = [this](std::int64_t pixels) {
    return std::clamp(RoundToInt32(static_cast<float>(pixels) / scale_), 1, kMaxDipSize);
  };
  // Subtracting in 64 bits avoids overflow at extreme coordinates. 1920 pixels at scale 1.5 give
  // 1280 DIPs.
  return {dips(std::int64_t{info.rcMonitor.right} - info.rcMonitor.left),
          dips(std::int64_t{info.rcMonitor.bottom} - info.rcMonitor.top)};
}

void OverlayWindow::ClampSize(std::int32_t& w, std::int32_t& h) const {
  const auto [screenWidth, screenHeight] = ScreenDips();
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires, when a minimum exceeds the screen.
  w = std::clamp(w, spec_.minWidth, std::max(spec_.minWidth, screenWidth));
  h = std::clamp(h, spec_.minHeight, std::max(spec_.minHeight, screenHeight));
  if (spec_.maxHeight > 0) h = std::min(h, spec_.maxHeight);
  // The width wins and the height gives way: width 300 with ratio 2 allows at most 150. This limit
  // itself never goes below minHeight.
  if (spec_.minAspectRatio > 0)
    h = std::min(h, std::max(spec_.minHeight, TruncateToInt32(static_cast<float>(w) / spec_.minAspectRatio)));
}

void OverlayWindow::Resize(std::int32_t w, std::int32_t h) {
  ClampSize(w, h);
  spec_.width = w;
  spec_.height = h;
  if (window_) {
    // SetWindowPos sends WM_SIZE before it returns, and that handler updates pixelWidth_. Place
    // then needs the new width for centre and right anchors.
    SetWindowPos(hwnd(), nullptr, 0, 0, ToPixels(w), ToPixels(h), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Place();
  }
  Changed();
}

WindowLimits OverlayWindow::PixelLimits() const {
  // 0 is passed on as no maximum.
  return {ToPixels(spec_.minWidth), ToPixels(spec_.minHeight), spec_.maxHeight < 1 ? 0 : ToPixels(spec_.maxHeight),
          spec_.minAspectRatio};
}

void OverlayWindow::FitTo(const RECT& target) {
  // An empty target is ignored and the previous one stays in force.
  if (target.right <= target.left || target.bottom <= target.top) return;
  targetRect_ = target;
  hasTarget_ = true;
  UINT dpiX = USER_DEFAULT_SCREEN_DPI;
  UINT dpiY = USER_DEFAULT_SCREEN_DPI;
  HMONITOR monitor = MonitorFromRect(&target, MONITOR_DEFAULTTONEAREST);
  if (GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY) == S_OK) {
    const float next = static_cast<float>(dpiX) / 96.0f;
    // The size in DIPs is kept and the pixels follow: 300 DIPs go from 300 to 450 pixels when the
    // scale changes from 1 to 1.5.
    if (next != scale_ && !inSizeMove_) {
      scale_ = next;
      if (window_) window_->limits = PixelLimits();
      Resize(spec_.width, spec_.height);
    }
  }
  // Another monitor may be smaller.
  std::int32_t w = spec_.width, h = spec_.height;
  ClampSize(w, h);
  if (!inSizeMove_ && (w != spec_.width || h != spec_.height)) Resize(w, h);
  Place();
}

// The x at which offset 0 puts the window. For a target from 100 to 1380 and width 300, centre
// gives 100 + 490 = 590 and right gives 1080.
std::int32_t OverlayWindow::AnchorX(std::int32_t width) const {
  switch (spec_.anchor) {
    case Anchor::kCenter:
      return SaturateToInt32(targetRect_.left + (std::int64_t{targetRect_.right} - targetRect_.left - width) / 2);
    case Anchor::kRight:
      return SaturateToInt32(std::int64_t{targetRect_.right} - width);
    default:
      return targetRect_.left;
  }
}

void OverlayWindow::Place() {
  if (!window_ || !hasTarget_ || inSizeMove_) return;
  const std::int32_t x = SaturateToInt32(std::int64_t{AnchorX(pixelWidth_)} + ToPixels(spec_.offsetX));
  const std::int32_t y = SaturateToInt32(std::int64_t{targetRect_.top} + ToPixels(spec_.offsetY));
  RECT now;
  // A window already in place is left alone, so a settled layout costs no positioning.
  if (GetWindowRect(hwnd(), &now) && now.left == x && now.top == y) return;
  SetWindowPos(hwnd(), nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The inverse of Place: offsets are measured from the same anchor point, so placing the window
// again leaves it where the user dropped it, up to rounding.
void OverlayWindow::SyncFromWindow() {
  RECT r;
  if (!window_ || !GetWindowRect(hwnd(), &r)) return;
  const std::int32_t width = SaturateToInt32(std::int64_t{r.right} - r.left);
  spec_.width = RoundToInt32(static_cast<float>(width) / scale_);
  spec_.height = RoundToInt32(static_cast<float>(std::int64_t{r.bottom} - r.top) / scale_);
  if (hasTarget_) {
    spec_.offsetX = RoundToInt32(static_cast<float>(std::int64_t{r.left} - AnchorX(width)) / scale_);
    spec_.offsetY = RoundToInt32(static_cast<float>(std::int64_t{r.top} - targetRect_.top) / scale_);
  }
  // Called last, since the receiver reads the updated spec.
  if (onPlacement) onPlacement(*this);
}

void OverlayWindow::SetEditMode(bool on) {
  if (on == editMode_) return;
  editMode_ = on;
  if (window_) {
    if (on) {
      // A press and hover in progress are ended before edit mode takes over the mouse, so the page
      // sees both finish.
      if (HoldsCapture()) ReleaseCapture();
      PointerLeave();
    }
    // Must agree with the click-through state set next, because CursorPoll switches only when the
    // two differ.
    interactive_ = false;
    window_->SetClickThrough(!on);
    window_->editMode = on;
  }
  Changed();
}

void OverlayWindow::Show() {
  if (!window_ || shown_) return;
  window_->Show();
  shown_ = true;
  Changed();
}

void OverlayWindow::Hide() {
  if (!window_ || !shown_) return;
  // Capture and hover end before the window disappears, as a hidden window would no longer report
  // them.
  if (HoldsCapture()) ReleaseCapture();
  PointerLeave();
  window_->Hide();
  shown_ = false;
  Changed();
}

bool OverlayWindow::IsInteractiveAt(POINT p) const {
  if (editMode_) return false;
  std::lock_guard lock(regionsMu_);
  return std::any_of(regions_.begin(), regions_.end(), [p](const RECT& r) { return Contains(r, p); });
}

void OverlayWindow::SetInteractiveRegions(std::vector<RECT> regions) {
  // On a real screen, a click-through window must still see the pointer
  // over its regions to turn interactive there.
  if (window_) win32::x11::SetInputRegions(window_->hwnd(), regions);
  std::lock_guard lock(regionsMu_);
  regions_ = std::move(regions);
}

bool OverlayWindow::ListsMode(const std::string& mode) const {
  return std::find(spec_.modes.begin(), spec_.modes.end(), mode) != spec_.modes.end();
}

// A click-through window gets no mouse messages, so the cursor position is polled. During a press
// the poll stands aside, so dragging out of a region doesn't turn the window click-through midway.
void OverlayWindow::CursorPoll() {
  if (editMode_ || buttonHeld_ || !window_) return;
  POINT p;
  RECT r;
  if (shown_ && GetCursorPos(&p) && GetWindowRect(hwnd(), &r) && Contains(r, p)) {
    // The window test above uses screen coordinates; regions and pointer events use client
    // coordinates.
    ScreenToClient(hwnd(), &p);
    PointerMove(p);
    const bool now = IsInteractiveAt(p);
    if (now != interactive_) {
      interactive_ = now;
      window_->SetClickThrough(!now);
    }
    return;
  }
  PointerLeave();
  if (interactive_) {
    interactive_ = false;
    window_->SetClickThrough(true);
  }
}

void OverlayWindow::PointerMove(POINT p) {
  // The poll and WM_MOUSEMOVE can both report the same point, and this drops the second. After a
  // leave, the same point counts as new.
  if (pointerInside_ && p.x == lastX_ && p.y == lastY_) return;
  pointerInside_ = true;
  lastX_ = p.x;
  lastY_ = p.y;
  Pointer(PointerEvent::kMove, p.x, p.y, buttonHeld_);
}

void OverlayWindow::PointerLeave() {
  if (!pointerInside_) return;
  pointerInside_ = false;
  Pointer(PointerEvent::kLeave, 0, 0, false);
}

// Shows one rectangle of the shared stage in this window. Shifting by -x, -y brings that rectangle
// to the window's corner and the clip hides the rest: x 400 and width 300 show stage columns 400
// to 700 at 0 to 300. Nothing is committed here, so the composition device needs a Commit before
// the change appears.
bool OverlayWindow::BindToStage(d3d::IDXGISwapChain1* swapChain, std::int32_t x, std::int32_t y, std::int32_t width,
                                std::int32_t height) {
  GpuDevice* gpu = GetGpuDevice();
  if (!gpu || !visual_ || !swapChain) return false;
  std::lock_guard lock(gpu->lock);
  HRESULT hr = visual_->SetContent(swapChain);
  if (d3d::SUCCEEDED(hr)) hr = visual_->SetOffsetX(-static_cast<float>(x));
  if (d3d::SUCCEEDED(hr)) hr = visual_->SetOffsetY(-static_cast<float>(y));
  if (d3d::SUCCEEDED(hr))
    hr = visual_->SetClip({static_cast<float>(x), static_cast<float>(y),
                           static_cast<float>(x) + static_cast<float>(width),
                           static_cast<float>(y) + static_cast<float>(height)});
  if (d3d::FAILED(hr)) {
    Log(kError, "OverlayWindow: '%s' can't show the stage (0x%08X)", LogText(spec_.instance).c_str(),
        static_cast<unsigned>(hr));
    return false;
  }
  return true;
}

void OverlayWindow::Changed() {
  if (onChanged) onChanged();
}

void OverlayWindow::Pointer(PointerEvent event, std::int32_t x, std::int32_t y, bool held) {
  if (onPointer) onPointer(event, x, y, held);
}

bool OverlayWindow::HoldsCapture() const { return window_ && GetCapture() == window_->hwnd(); }

}  // namespace kivo::overlay_host
