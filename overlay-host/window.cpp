/*
 * Creates topmost popup windows that never take activation by themselves, and lets the user move
 * and resize them in edit mode. WindowProc finds the Window through the handle's user data, offers
 * each message to the built-in handling, then to a handler registered with On, then to the system
 * default. A drag begins in StartDrag, which saves the pointer and rectangle; DragTo computes each
 * step from those, with ResizeRect applying the limits. Releasing the button or losing the capture
 * ends it.
 */
#include "window.h"

#include <algorithm>

#include "log.h"
#include "text.h"

namespace kivo::overlay_host {

using namespace win32;

namespace {

constexpr char16_t kClassName[] = u"KivoOverlayWindow";
bool g_classRegistered = false;

// For WM_NCLBUTTONDOWN, `hit` is the code HitTest returned earlier, so BorderHitTest's answer
// decides the kind of drag.
DragMode ModeForHit(WPARAM hit) {
  switch (static_cast<LRESULT>(hit)) {
    case HTCAPTION:
      return DragMode::kMove;
    case HTLEFT:
      return DragMode::kLeft;
    case HTRIGHT:
      return DragMode::kRight;
    case HTTOP:
      return DragMode::kTop;
    case HTBOTTOM:
      return DragMode::kBottom;
    case HTTOPLEFT:
      return DragMode::kTopLeft;
    case HTTOPRIGHT:
      return DragMode::kTopRight;
    case HTBOTTOMLEFT:
      return DragMode::kBottomLeft;
    case HTBOTTOMRIGHT:
      return DragMode::kBottomRight;
    default:
      return DragMode::kNone;
  }
}

// Centres a length on the start span, or keeps the edge opposite the dragged one.
void PlaceSpan(LONG startLow, LONG startHigh, bool low, bool high, std::int32_t length, LONG& outLow, LONG& outHigh) {
  // Worked out in 64 bits, since the sums can leave the 32-bit range. For a span of 100 to 300 and
  // a new length of 150, dragging the low edge gives 150 to 300, the high edge 100 to 250, and
  // neither 125 to 275.
  std::int64_t lo;
  if (low)
    lo = std::int64_t{startHigh} - length;
  else if (high)
    lo = startLow;
  else
    lo = (std::int64_t{startLow} + startHigh) / 2 - length / 2;
  outLow = SaturateToInt32(lo);
  outHigh = SaturateToInt32(lo + length);
}

}  // namespace

// Corners are tested before the edges they overlap. With b = 8, w = 100 and h = 50, (3, 3) is the
// top left corner, (50, 3) the top, (95, 25) the right edge and (50, 25) the caption, which moves
// the window.
LRESULT BorderHitTest(std::int32_t x, std::int32_t y, std::int32_t b, std::int32_t w, std::int32_t h) {
  if (y < b && x < b) return HTTOPLEFT;
  if (y < b && x >= w - b) return HTTOPRIGHT;
  if (y < b) return HTTOP;
  if (y >= h - b && x < b) return HTBOTTOMLEFT;
  if (y >= h - b && x >= w - b) return HTBOTTOMRIGHT;
  if (y >= h - b) return HTBOTTOM;
  if (x < b) return HTLEFT;
  if (x >= w - b) return HTRIGHT;
  return HTCAPTION;
}

RECT ResizeRect(const RECT& start, bool left, bool right, bool top, bool bottom, std::int32_t dx, std::int32_t dy,
                const WindowLimits& limits) {
  // Moving the left edge by -20 widens by 20, hence the subtraction; an edge that is not dragged
  // adds nothing.
  std::int32_t w = SaturateToInt32(std::int64_t{start.right} - start.left + (right ? dx : 0) - (left ? dx : 0));
  std::int32_t h = SaturateToInt32(std::int64_t{start.bottom} - start.top + (bottom ? dy : 0) - (top ? dy : 0));
  w = std::max(w, limits.minWidth);
  h = std::max(h, limits.minHeight);
  // A maximum of 0 or less means no limit.
  if (limits.maxHeight > 0) h = std::min(h, limits.maxHeight);
  if (const float r = limits.minAspectRatio; r > 0) {
    // In a purely sideways drag the width leads and the height may only shrink to fit. With ratio
    // 2, 400 by 200 narrowed to 300 becomes 300 by 150.
    if ((left || right) && !(top || bottom)) {
      const std::int32_t follow = TruncateToInt32(static_cast<float>(w) / r);
      if (h > follow) h = std::max(follow, limits.minHeight);
    }
    // In other drags the height leads. Adding 0.999 before truncating rounds the width up, so the
    // ratio is not undershot: height 101 at ratio 1.5 needs 151.5 and gets 152.
    w = std::max(w, TruncateToInt32(static_cast<float>(h) * r + 0.999f));
  }
  w = std::max(w, limits.minWidth);
  // If the maximum height is below the minimum, the minimum wins here.
  h = std::max(h, limits.minHeight);
  RECT out;
  PlaceSpan(start.left, start.right, left, right, w, out.left, out.right);
  PlaceSpan(start.top, start.bottom, top, bottom, h, out.top, out.bottom);
  return out;
}

std::unique_ptr<Window> Window::CreatePopup(const WindowOptions& options) {
  if (!g_classRegistered) {
    g_classRegistered = true;  // one attempt per process, whatever its result
    WNDCLASSW wc{};
    // The class starts with the default procedure, because messages already arrive during
    // CreateWindowExW, before the handle is tied to a Window.
    wc.lpfnWndProc = DefWindowProcW;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    RegisterClassW(&wc);
  }
  std::unique_ptr<Window> window(new Window(options));
  window->hwnd_ =
      CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOREDIRECTIONBITMAP | WS_EX_NOACTIVATE,
                      kClassName, options.title.c_str(), WS_POPUP, options.x, options.y, options.width, options.height,
                      nullptr, nullptr, nullptr, nullptr);
  if (!window->hwnd_) {
    Log(kError, "Window: CreateWindowExW failed (%lu)", static_cast<unsigned long>(GetLastError()));
    return nullptr;
  }
  // A layered window stays invisible until its attributes are set; 255 is fully opaque.
  SetLayeredWindowAttributes(window->hwnd_, 0, 255, LWA_ALPHA);
  // Set before the procedure is swapped, so WindowProc finds its Window from the first message.
  // The address stays valid when the unique_ptr is moved.
  SetWindowLongPtrW(window->hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window.get()));
  SetWindowLongPtrW(window->hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Window::WindowProc));
  return window;
}

Window::Window(const WindowOptions& options)
    : limits(options.limits), border_(options.border), clientWidth_(options.width), clientHeight_(options.height) {}

Window::~Window() {
  if (hwnd_) {
    // DestroyWindow sends messages synchronously; with the user data cleared they go to the
    // default procedure and not to an object being destroyed.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

// Keeps one handler per message; a later one replaces the earlier.
void Window::On(UINT message, Handler handler) { handlers_[message] = std::move(handler); }

void Window::Show() { ShowWindow(hwnd_, SW_SHOWNOACTIVATE); }
void Window::Hide() { ShowWindow(hwnd_, SW_HIDE); }

void Window::SetClickThrough(bool on) {
  const DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd_, GWL_EXSTYLE));
  const DWORD wanted = on ? (style | WS_EX_TRANSPARENT) : (style & ~WS_EX_TRANSPARENT);
  if (wanted != style) SetWindowLongW(hwnd_, GWL_EXSTYLE, static_cast<LONG>(wanted));
}

LRESULT Window::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
  // Minimising would report a useless size, so the last real one is kept for hit testing. The
  // message still goes on to a registered handler.
  if (message == WM_SIZE && wParam != SIZE_MINIMIZED) {
    self->clientWidth_ = LOWORD(static_cast<std::uintptr_t>(lParam));
    self->clientHeight_ = HIWORD(static_cast<std::uintptr_t>(lParam));
  }
  LRESULT result = 0;
  // Built-in handling comes first, so handlers for mouse moves or button releases are not called
  // for those that belong to a drag.
  if (self->HandleBuiltIn(message, wParam, lParam, result)) return result;
  if (auto it = self->handlers_.find(message); it != self->handlers_.end()) return it->second(wParam, lParam);
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool Window::HandleBuiltIn(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  result = 0;
  switch (message) {
    case WM_NCHITTEST:
      result = HitTest(lParam);
      return true;
    case WM_NCLBUTTONDOWN: {
      const DragMode mode = ModeForHit(wParam);
      if (mode == DragMode::kNone) return false;
      StartDrag(mode, lParam);
      return true;
    }
    case WM_MOUSEMOVE:
      if (!dragging()) return false;
      DragTo(lParam);
      return true;
    case WM_LBUTTONUP:
      if (!dragging()) return false;
      // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED at once; that case would
      // otherwise see a drag and post a second WM_EXITSIZEMOVE.
      dragMode_ = DragMode::kNone;
      ReleaseCapture();
      PostMessageW(hwnd_, WM_EXITSIZEMOVE, 0, 0);
      return true;
    case WM_CAPTURECHANGED:
      // Something else took the capture: the drag ends with the window where it is.
      if (!dragging()) return false;
      dragMode_ = DragMode::kNone;
      PostMessageW(hwnd_, WM_EXITSIZEMOVE, 0, 0);
      return true;
    default:
      return false;
  }
}

LRESULT Window::HitTest(LPARAM lParam) {
  if (dragging()) return HTCLIENT;
  if (editMode) {
    // The coordinates are signed, as monitors left of or above the primary one have negative
    // positions.
    POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    ScreenToClient(hwnd_, &p);
    return BorderHitTest(p.x, p.y, border_, clientWidth_, clientHeight_);
  }
  // Without an `isInteractive` callback the window counts as not interactive.
  return (isInteractive && isInteractive()) ? HTCLIENT : HTTRANSPARENT;
}

void Window::StartDrag(DragMode mode, LPARAM lParam) {
  dragMode_ = mode;
  // Non-client messages carry screen coordinates, so the point is stored as it comes.
  dragStart_ = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  GetWindowRect(hwnd_, &dragStartRect_);
  // With the capture, moves and the release arrive even when the pointer leaves the window.
  SetCapture(hwnd_);
  PostMessageW(hwnd_, WM_ENTERSIZEMOVE, 0, 0);
}

void Window::DragTo(LPARAM lParam) {
  POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  // WM_MOUSEMOVE gives client coordinates, whose origin moves with the window, so they are turned
  // into screen coordinates before comparing with the start.
  ClientToScreen(hwnd_, &p);
  const std::int32_t dx = p.x - dragStart_.x;
  const std::int32_t dy = p.y - dragStart_.y;
  RECT r = dragStartRect_;
  const auto m = dragMode_;
  if (m == DragMode::kMove) {
    r = {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
  } else {
    const bool left = m == DragMode::kLeft || m == DragMode::kTopLeft || m == DragMode::kBottomLeft;
    const bool right = m == DragMode::kRight || m == DragMode::kTopRight || m == DragMode::kBottomRight;
    const bool top = m == DragMode::kTop || m == DragMode::kTopLeft || m == DragMode::kTopRight;
    const bool bottom = m == DragMode::kBottom || m == DragMode::kBottomLeft || m == DragMode::kBottomRight;
    // Always computed from the starting rectangle, so steps held back by a limit do not add up to
    // an offset.
    r = ResizeRect(dragStartRect_, left, right, top, bottom, dx, dy, limits);
  }
  SetWindowPos(hwnd_, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace kivo::overlay_host
