#include "win32/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/base/mutex.h"
#include "win32/backend.h"
#include "win32/model.h"

namespace win32::x11 {
namespace {

using XWindow = ::Window;

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Decodes UTF-8, replacing what is not valid by U+FFFD.
std::u16string Utf16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = lead < 0x80             ? 0
                : (lead & 0xE0) == 0xC0 ? 1
                : (lead & 0xF0) == 0xE0 ? 2
                : (lead & 0xF8) == 0xF0 ? 3
                                        : -1;
    char32_t c = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
    bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (!valid || c < kLeast[extra] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(extra) + 1;
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// What the X server was last told about one of our windows.
struct Mirror {
  XWindow xid = 0;
  backend::OwnWindow sent;
  bool mapped = false;
  // The input shape the server has: the whole window, or these rectangles.
  bool shaped = false;
  std::vector<XRectangle> shape;
};

bool SameShape(const std::vector<XRectangle>& a, const std::vector<XRectangle>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const XRectangle& x, const XRectangle& y) {
    return x.x == y.x && x.y == y.y && x.width == y.width && x.height == y.height;
  });
}

// A window of another program: its top-level (a frame when a window manager
// reparents) and the client inside it that carries the properties.
struct Imported {
  HWND hwnd = nullptr;
  XWindow client = 0;
  backend::Foreign last;
};

struct Atoms {
  Atom netWmPid, netWmName, utf8, wmState, netWmState, netWmStateHidden, netActiveWindow;
};

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// What our windows select on the event connection.
constexpr long kOwnEvents =
    ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask | LeaveWindowMask;
// Bounds the walks down and up the window tree.
constexpr int kMaxDepth = 64;

bool Contains(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

bool Ours(HWND h) {
  DWORD pid = 0;
  return h && GetWindowThreadProcessId(h, &pid) && pid == GetCurrentProcessId();
}

// The event thread's name, as /proc and debuggers show it.
constexpr char kThreadName[] = "win32-x11";

// Windows that want to hear of the pointer, with their message.
kivo::base::Mutex g_watchMu;
std::map<HWND, UINT> g_watches;

std::map<HWND, UINT> Watches() {
  std::lock_guard lock(g_watchMu);
  return g_watches;
}

UINT WatchOf(HWND h) {
  std::lock_guard lock(g_watchMu);
  auto it = g_watches.find(h);
  return it == g_watches.end() ? 0 : it->second;
}

void Unwatch(HWND h) {
  std::lock_guard lock(g_watchMu);
  g_watches.erase(h);
}

// Owns the two connections and the event thread; the thread is joined by
// Stop, which the destructor calls, so none outlives the object.
class Backend final : public backend::Listener {
 public:
  ~Backend() override { Stop(); }

  // On false nothing is left open or running.
  bool Start() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    events_ = XOpenDisplay(DisplayString(display_));
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    XVisualInfo want{};
    want.screen = DefaultScreen(display_);
    want.depth = 32;
    want.c_class = TrueColor;
    int count = 0;
    XVisualInfo* found = XGetVisualInfo(display_, VisualScreenMask | VisualDepthMask | VisualClassMask, &want, &count);
    if (found && count > 0) visual_ = found[0].visual;
    if (found) XFree(found);
    int eventBase = 0, errorBase = 0;
    if (!events_ || !visual_ || stopFd_ < 0 || wakeFd_ < 0 || !XFixesQueryExtension(display_, &eventBase, &errorBase)) {
      Close();
      return false;
    }
    XSetErrorHandler(IgnoreErrors);
    root_ = DefaultRootWindow(display_);
    colormap_ = XCreateColormap(display_, root_, static_cast<Visual*>(visual_), AllocNone);
    for (Display* d : {display_, events_}) atoms_[d == events_] = InternAtoms(d);
    base_ = XNextRequest(display_) + XNextRequest(events_);
    backend::SetScreen(
        {0, 0, DisplayWidth(display_, DefaultScreen(display_)), DisplayHeight(display_, DefaultScreen(display_))});
    XSelectInput(events_, DefaultRootWindow(events_), SubstructureNotifyMask | PropertyChangeMask);
    FollowPointer();
    // Windows made from here on are seen being made.
    XSync(events_, False);
    backend::SetListener(this);
    try {
      thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    } catch (const std::system_error&) {
      backend::SetListener(nullptr);
      Close();
      return false;
    }
    pthread_setname_np(thread_.native_handle(), kThreadName);
    return true;
  }

  // Idempotent. The event thread is woken from its wait and joined, then
  // the connections close.
  void Stop() {
    if (!display_) return;
    backend::SetListener(nullptr);
    if (thread_.joinable()) {
      thread_.request_stop();
      // The event thread may be sending the mouse to a window of this
      // thread: serve it until the thread is out.
      MSG msg;
      while (!exited_.load()) {
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      thread_.join();
    }
    if (detaching_) detaching_(display_);
    {
      std::lock_guard lock(mu_);
      for (auto& [hwnd, mirror] : mirrors_) XDestroyWindow(display_, mirror.xid);
      mirrors_.clear();
    }
    Close();
  }

  void OwnWindowsChanged() override {
    std::vector<HWND> redraw;
    {
      std::lock_guard lock(mu_);
      Sync(redraw);
    }
    Notify(redraw);
  }

  bool Draw(HWND hwnd, const std::function<void(const Surface&)>& draw) {
    std::lock_guard lock(mu_);
    auto it = mirrors_.find(hwnd);
    if (it == mirrors_.end() || !it->second.mapped) return false;
    const RECT& r = it->second.sent.rect;
    draw({display_, it->second.xid, visual_, std::max<int>(1, r.right - r.left), std::max<int>(1, r.bottom - r.top),
          generation_});
    return true;
  }

  void WithConnection(const std::function<void(_XDisplay*, std::uint64_t)>& use) {
    std::lock_guard lock(mu_);
    use(display_, generation_);
  }

  std::uint64_t generation_ = 0;
  std::function<void(_XDisplay*)> detaching_;

  std::uint64_t Requests() {
    std::lock_guard lock(mu_);
    return XNextRequest(display_) + XNextRequest(events_) - base_;
  }

  void SetContentCallback(std::function<void(HWND)> callback) {
    std::lock_guard lock(callbackMu_);
    contentNeeded_ = std::move(callback);
  }

 private:
  static Atoms InternAtoms(Display* d) {
    return {XInternAtom(d, "_NET_WM_PID", False),       XInternAtom(d, "_NET_WM_NAME", False),
            XInternAtom(d, "UTF8_STRING", False),       XInternAtom(d, "WM_STATE", False),
            XInternAtom(d, "_NET_WM_STATE", False),     XInternAtom(d, "_NET_WM_STATE_HIDDEN", False),
            XInternAtom(d, "_NET_ACTIVE_WINDOW", False)};
  }

  // Raw motion comes from every pointer whichever window it is over, so the
  // model's cursor follows the real one across the screen. Without XInput 2
  // only crossing our windows and moving on them are seen.
  void FollowPointer() {
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(events_, "XInputExtension", &xiOpcode_, &event, &error) ||
        XIQueryVersion(events_, &major, &minor) != Success) {
      xiOpcode_ = -1;
      return;
    }
    unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(events_, DefaultRootWindow(events_), &mask, 1);
  }

  void Close() {
    for (int* fd : {&stopFd_, &wakeFd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    if (events_) XCloseDisplay(events_);
    if (display_) XCloseDisplay(display_);
    events_ = display_ = nullptr;
  }

  void Notify(const std::vector<HWND>& windows) {
    std::function<void(HWND)> callback;
    {
      std::lock_guard lock(callbackMu_);
      callback = contentNeeded_;
    }
    if (callback)
      for (HWND h : windows) callback(h);
  }

  // Brings the server's copy of our windows in line with the model; sends
  // requests only for what differs from what was sent before.
  void Sync(std::vector<HWND>& redraw) {
    const backend::Scene scene = backend::Snapshot();
    const unsigned long before = XNextRequest(display_);
    std::map<HWND, Mirror> next;
    for (const backend::OwnWindow& w : scene.own) {
      auto it = mirrors_.find(w.hwnd);
      Mirror mirror = it == mirrors_.end() ? Create(w) : it->second;
      if (it != mirrors_.end()) mirrors_.erase(it);
      Update(mirror, w, redraw);
      next[w.hwnd] = mirror;
    }
    for (auto& [hwnd, mirror] : mirrors_) {
      Destroy(hwnd, mirror.xid);
      regions_.erase(hwnd);
      Unwatch(hwnd);
    }
    mirrors_ = std::move(next);
    Restack(scene.zorder);
    pushedSerial_ = scene.serial;
    // The event connection must see these changes before it reads the tree.
    if (XNextRequest(display_) != before) XSync(display_, False);
  }

  // The window above a destroyed one now sits on what was below it.
  void Destroy(HWND hwnd, XWindow xid) {
    XDestroyWindow(display_, xid);
    auto gone = stackedBelow_.find(hwnd);
    const XWindow under = gone == stackedBelow_.end() ? 0 : gone->second;
    if (gone != stackedBelow_.end()) stackedBelow_.erase(gone);
    for (auto& [other, below] : stackedBelow_)
      if (below == xid) below = under;
  }

  Mirror Create(const backend::OwnWindow& w) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.colormap = colormap_;
    a.border_pixel = 0;
    a.background_pixel = 0;
    Mirror m;
    m.xid = XCreateWindow(display_, root_, w.rect.left, w.rect.top, Extent(w.rect.right - w.rect.left),
                          Extent(w.rect.bottom - w.rect.top), 0, 32, InputOutput, static_cast<Visual*>(visual_),
                          CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel, &a);
    const long pid = getpid();
    XChangeProperty(display_, m.xid, atoms_[0].netWmPid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    std::string className = Utf8(w.className);
    std::string resName = "KivoOverlay";
    XClassHint hint{resName.data(), className.data()};
    XSetClassHint(display_, m.xid, &hint);
    m.sent = w;
    m.sent.visible = false;
    m.sent.exStyle = 0;
    SetTitle(m.xid, w.title);
    {
      std::lock_guard lock(xidMu_);
      ownByXid_[m.xid] = w.hwnd;
    }
    SelectOwn(m.xid);
    return m;
  }

  // The event connection selects the mouse on a new window before the window
  // can be mapped, so no press on it goes unseen. What this thread's round
  // trip read into the event queue is announced to the event thread.
  void SelectOwn(XWindow xid) {
    XSync(display_, False);
    XSelectInput(events_, xid, kOwnEvents);
    XSync(events_, False);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }

  static unsigned Extent(long v) { return static_cast<unsigned>(std::clamp<long>(v, 1, 32767)); }

  void SetTitle(XWindow xid, const std::u16string& title) {
    const std::string text = Utf8(title);
    XChangeProperty(display_, xid, atoms_[0].netWmName, atoms_[0].utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  }

  void Update(Mirror& m, const backend::OwnWindow& w, std::vector<HWND>& redraw) {
    const RECT& r = w.rect;
    const RECT& s = m.sent.rect;
    const bool resized = r.right - r.left != s.right - s.left || r.bottom - r.top != s.bottom - s.top;
    if (resized || r.left != s.left || r.top != s.top)
      XMoveResizeWindow(display_, m.xid, r.left, r.top, Extent(r.right - r.left), Extent(r.bottom - r.top));
    if (w.title != m.sent.title) SetTitle(m.xid, w.title);
    Shape(w.hwnd, m, (w.exStyle & WS_EX_LAYERED) && (w.exStyle & WS_EX_TRANSPARENT));
    const bool mapped = w.visible && !w.minimized;
    if (mapped != m.mapped) {
      mapped ? XMapWindow(display_, m.xid) : XUnmapWindow(display_, m.xid);
      m.mapped = mapped;
    }
    if (mapped && (resized || !m.sent.visible)) redraw.push_back(w.hwnd);
    m.sent = w;
    m.sent.visible = mapped;
  }

  // A click-through window takes input only on its interactive regions (none
  // unless told): elsewhere clicks fall through to what is below, and over a
  // region the pointer reaches us, so the window can turn interactive.
  void Shape(HWND hwnd, Mirror& m, bool clickThrough) {
    std::vector<XRectangle> shape;
    if (auto it = regions_.find(hwnd); it != regions_.end() && clickThrough)
      for (const RECT& r : it->second)
        shape.push_back({static_cast<short>(std::clamp<long>(r.left, -32768, 32767)),
                         static_cast<short>(std::clamp<long>(r.top, -32768, 32767)),
                         static_cast<unsigned short>(std::clamp<long>(long{r.right} - r.left, 0, 65535)),
                         static_cast<unsigned short>(std::clamp<long>(long{r.bottom} - r.top, 0, 65535))});
    if (clickThrough == m.shaped && SameShape(shape, m.shape)) return;
    XserverRegion region =
        clickThrough ? XFixesCreateRegion(display_, shape.data(), static_cast<int>(shape.size())) : None;
    XFixesSetWindowShapeRegion(display_, m.xid, ShapeInput, 0, 0, region);
    if (region != None) XFixesDestroyRegion(display_, region);
    m.shaped = clickThrough;
    m.shape = std::move(shape);
  }

 public:
  void SetInputRegions(HWND hwnd, std::vector<RECT> regions) {
    std::lock_guard lock(mu_);
    regions_[hwnd] = std::move(regions);
    auto it = mirrors_.find(hwnd);
    if (it == mirrors_.end()) return;
    const DWORD style = it->second.sent.exStyle;
    Shape(hwnd, it->second, (style & WS_EX_LAYERED) && (style & WS_EX_TRANSPARENT));
    XFlush(display_);
  }

 private:
  XWindow XidOf(HWND h) const {
    if (auto it = mirrors_.find(h); it != mirrors_.end()) return it->second.xid;
    for (const auto& [xid, imported] : imported_)
      if (imported.hwnd == h) return xid;
    return 0;
  }

  // Each of our windows goes right above the window the model has below it.
  // Moving one changes its old neighbour's too, so when any differs from
  // what the server has, all of ours are stacked again, from the bottom up;
  // a settled stacking costs nothing.
  void Restack(const std::vector<HWND>& zorder) {
    std::map<HWND, XWindow> below;
    for (std::size_t i = 0; i < zorder.size(); ++i) {
      if (!mirrors_.count(zorder[i])) continue;
      XWindow under = 0;
      for (std::size_t j = i + 1; j < zorder.size() && !under; ++j) under = XidOf(zorder[j]);
      below[zorder[i]] = under;
    }
    if (below == stackedBelow_) return;
    for (auto it = zorder.rbegin(); it != zorder.rend(); ++it) {
      auto b = below.find(*it);
      if (b == below.end()) continue;
      XWindowChanges c{};
      c.sibling = b->second;
      c.stack_mode = b->second ? Above : Below;
      XConfigureWindow(display_, mirrors_[*it].xid, b->second ? (CWSibling | CWStackMode) : CWStackMode, &c);
    }
    stackedBelow_ = std::move(below);
  }

  // The event thread: X events feed the model; a refused or pending read of
  // the tree is retried shortly. A stop request wakes its wait.
  void Run(const std::stop_token& stop) {
    const std::stop_callback wake(stop, [this] {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
    });
    Loop(stop);
    exited_ = true;
  }

  void Loop(const std::stop_token& stop) {
    bool pending = true;
    while (!stop.stop_requested()) {
      if (pending) pending = !Rescan();
      pollfd fds[3] = {{ConnectionNumber(events_), POLLIN, 0}, {stopFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (XPending(events_) == 0 && poll(fds, 3, pending ? 20 : -1) < 0) continue;
      if (fds[1].revents & POLLIN) return;
      if (fds[2].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = read(wakeFd_, &count, sizeof count);
      }
      std::vector<HWND> exposed;
      std::vector<XEvent> input;
      while (XPending(events_) > 0) {
        XEvent e;
        XNextEvent(events_, &e);
        if (IsPointer(e))
          input.push_back(e);
        else if (Concerns(e, exposed))
          pending = true;
      }
      Notify(exposed);
      Deliver(input);
    }
  }

  // Mouse input for the model: moves, crossings and buttons on our windows,
  // and raw motion from anywhere.
  bool IsPointer(XEvent& e) {
    switch (e.type) {
      case ButtonPress:
      case ButtonRelease:
      case MotionNotify:
      case EnterNotify:
      case LeaveNotify:
        return true;
      case GenericEvent:
        break;
      default:
        return false;
    }
    if (e.xcookie.extension != xiOpcode_ || !XGetEventData(events_, &e.xcookie)) return false;
    const bool raw = e.xcookie.evtype == XI_RawMotion;
    XFreeEventData(events_, &e.xcookie);
    return raw;
  }

  static bool IsMove(const XEvent& e) { return e.type != ButtonPress && e.type != ButtonRelease; }

  // The mouse goes through the model's routing, which sends to each window's
  // own thread; moves in a row count once.
  void Deliver(const std::vector<XEvent>& input) {
    for (std::size_t i = 0; i < input.size(); ++i) {
      const XEvent& e = input[i];
      if (IsMove(e)) {
        if (i + 1 < input.size() && IsMove(input[i + 1])) continue;
        if (auto p = PointerOf(e)) Moved(*p);
      } else if (e.type == ButtonPress) {
        Press(e.xbutton);
      } else {
        Release(e.xbutton);
      }
    }
  }

  // Raw motion carries no position: the server is asked.
  std::optional<POINT> PointerOf(const XEvent& e) {
    switch (e.type) {
      case MotionNotify:
        return POINT{e.xmotion.x_root, e.xmotion.y_root};
      case EnterNotify:
      case LeaveNotify:
        return POINT{e.xcrossing.x_root, e.xcrossing.y_root};
      default:
        break;
    }
    XWindow rootReturn, child;
    int x, y, wx, wy;
    unsigned buttons;
    if (!XQueryPointer(events_, root_, &rootReturn, &child, &x, &y, &wx, &wy, &buttons)) return std::nullopt;
    return POINT{x, y};
  }

  // The model's cursor moves, and the windows the pointer came over or left
  // hear of it at once.
  void Moved(POINT p) {
    if (pointer_ && pointer_->x == p.x && pointer_->y == p.y) return;
    const std::optional<POINT> before = pointer_;
    pointer_ = p;
    model::MouseMove(p);
    for (const auto& [hwnd, message] : Watches()) {
      RECT r;
      if (!GetWindowRect(hwnd, &r)) continue;
      if (Contains(r, p) || (before && Contains(r, *before))) PostMessageW(hwnd, message, 0, 0);
    }
  }

  // The server gave us the press because the point was in the window's input
  // shape as it last had it. The window settles its state for the point
  // first; when the model then routes the press past our windows, it was
  // meant for what is beneath, and goes there with its release.
  void Press(const XButtonEvent& b) {
    const POINT p{b.x_root, b.y_root};
    Moved(p);
    HWND own = OwnHwnd(b.window);
    if (UINT message = WatchOf(own)) SendMessageW(own, message, 0, 0);
    // Only the left button has messages here; the others go where a move would.
    const HWND to = b.button == Button1 ? model::MouseButton(p, true) : model::MouseMove(p);
    if (Ours(to)) return;
    const XWindow beneath = Beneath(p);
    Replay(b, beneath, ButtonPressMask);
    replayed_[b.button] = beneath;
  }

  void Release(const XButtonEvent& b) {
    const POINT p{b.x_root, b.y_root};
    Moved(p);
    if (auto it = replayed_.find(b.button); it != replayed_.end()) {
      Replay(b, it->second, ButtonReleaseMask);
      replayed_.erase(it);
    } else if (b.button == Button1) {
      model::MouseButton(p, false);
    }
  }

  // The deepest window at a point, under the topmost window of another
  // program there, else the root.
  XWindow Beneath(POINT p) {
    XWindow rootReturn, parent, *children = nullptr;
    unsigned count = 0;
    XWindow top = root_;
    if (XQueryTree(events_, root_, &rootReturn, &parent, &children, &count)) {
      for (unsigned i = count; i-- > 0 && top == root_;) {
        XWindowAttributes a;
        if (OwnHwnd(children[i]) || !XGetWindowAttributes(events_, children[i], &a) || a.map_state != IsViewable ||
            a.c_class != InputOutput)
          continue;
        const RECT r{a.x, a.y, a.x + a.width + 2 * a.border_width, a.y + a.height + 2 * a.border_width};
        if (Contains(r, p)) top = children[i];
      }
      if (children) XFree(children);
    }
    XWindow deepest = top;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      XWindow child = 0;
      int x, y;
      if (!XTranslateCoordinates(events_, root_, deepest, p.x, p.y, &x, &y, &child) || !child) break;
      deepest = child;
    }
    return deepest;
  }

  // As the server delivers it: to the first window up from `from` that a
  // client selected the event on, unless a window on the way stops it.
  XWindow Receiver(XWindow from, long mask) {
    XWindow w = from;
    for (int depth = 0; w && depth < kMaxDepth; ++depth) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(events_, w, &a)) return 0;
      if (a.all_event_masks & mask) return w;
      if ((a.do_not_propagate_mask & mask) || w == root_) return 0;
      XWindow rootReturn, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(events_, w, &rootReturn, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      w = parent;
    }
    return 0;
  }

  void Replay(const XButtonEvent& b, XWindow beneath, long mask) {
    const XWindow to = Receiver(beneath, mask);
    if (!to) return;
    XEvent out{};
    out.xbutton = b;
    out.xbutton.window = to;
    out.xbutton.subwindow = None;
    XWindow child;
    XTranslateCoordinates(events_, root_, to, b.x_root, b.y_root, &out.xbutton.x, &out.xbutton.y, &child);
    XSendEvent(events_, to, False, mask, &out);
    XFlush(events_);
  }

  HWND OwnHwnd(XWindow xid) {
    std::lock_guard lock(xidMu_);
    auto it = ownByXid_.find(xid);
    return it == ownByXid_.end() ? nullptr : it->second;
  }

  // Whether the event changes what the model must know of other windows;
  // our own windows' echoes change nothing.
  bool Concerns(const XEvent& e, std::vector<HWND>& exposed) {
    XWindow subject = e.xany.window;
    switch (e.type) {
      case Expose:
        if (HWND h = OwnHwnd(e.xexpose.window); h && e.xexpose.count == 0) exposed.push_back(h);
        return false;
      case CreateNotify:
        subject = e.xcreatewindow.window;
        break;
      case DestroyNotify:
        subject = e.xdestroywindow.window;
        if (OwnHwnd(subject)) {
          std::lock_guard lock(xidMu_);
          ownByXid_.erase(subject);
          return false;
        }
        break;
      case ConfigureNotify:
        subject = e.xconfigure.window;
        break;
      case MapNotify:
        subject = e.xmap.window;
        break;
      case UnmapNotify:
        subject = e.xunmap.window;
        break;
      case ReparentNotify:
        subject = e.xreparent.window;
        break;
      case PropertyNotify:
        break;
      default:
        return false;
    }
    // Moving one of ours restacks the others' neighbours: the tree is read
    // again only when a window of another program is concerned.
    return OwnHwnd(subject) == nullptr || e.type == ConfigureNotify;
  }

  std::optional<std::vector<unsigned char>> Property(XWindow w, Atom property, Atom type) {
    Atom actualType;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(events_, w, property, 0, 4096, False, type, &actualType, &format, &items, &after, &data) !=
            Success ||
        !data)
      return std::nullopt;
    const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
    std::vector<unsigned char> bytes(data, data + items * unit);
    XFree(data);
    if (actualType == None) return std::nullopt;
    return bytes;
  }

  std::optional<long> Cardinal(XWindow w, Atom property, Atom type) {
    auto bytes = Property(w, property, type);
    if (!bytes || bytes->size() < sizeof(long)) return std::nullopt;
    long v;
    std::copy_n(bytes->data(), sizeof v, reinterpret_cast<unsigned char*>(&v));
    return v;
  }

  std::u16string Title(XWindow w) {
    const Atoms& a = atoms_[1];
    if (auto name = Property(w, a.netWmName, a.utf8)) return Utf16(std::string(name->begin(), name->end()));
    if (auto name = Property(w, XA_WM_NAME, AnyPropertyType)) return Utf16(std::string(name->begin(), name->end()));
    return {};
  }

  bool Minimized(XWindow client) {
    const Atoms& a = atoms_[1];
    if (auto state = Cardinal(client, a.wmState, a.wmState); state && *state == IconicState) return true;
    auto states = Property(client, a.netWmState, XA_ATOM);
    if (!states) return false;
    for (std::size_t i = 0; i + sizeof(long) <= states->size(); i += sizeof(long)) {
      long atom;
      std::copy_n(states->data() + i, sizeof atom, reinterpret_cast<unsigned char*>(&atom));
      if (static_cast<Atom>(atom) == a.netWmStateHidden) return true;
    }
    return false;
  }

  // The client inside a window manager's frame, or the window itself.
  XWindow ClientOf(XWindow top) {
    const Atoms& a = atoms_[1];
    if (Property(top, a.wmState, a.wmState)) return top;
    XWindow rootReturn, parent, *children = nullptr;
    unsigned count = 0;
    XWindow client = top;
    if (XQueryTree(events_, top, &rootReturn, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && client == top; ++i)
        if (Property(children[i], a.wmState, a.wmState)) client = children[i];
      if (children) XFree(children);
    }
    return client;
  }

  // Reads the tree, the other programs' windows and the active window into
  // the model; false when the model had changes the server had not seen.
  bool Rescan() {
    std::lock_guard lock(mu_);
    XWindow rootReturn, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(events_, DefaultRootWindow(events_), &rootReturn, &parent, &children, &count)) return true;
    std::vector<XWindow> tops(children, children + count);
    if (children) XFree(children);
    std::map<XWindow, Imported> seen;
    std::map<XWindow, HWND> byClient;
    std::vector<HWND> topFirst;
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
      if (HWND own = OwnHwnd(*it)) {
        topFirst.push_back(own);
        continue;
      }
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(events_, *it, &attributes) || attributes.c_class != InputOutput) continue;
      Imported imported;
      if (auto old = imported_.find(*it); old != imported_.end()) imported = old->second;
      imported.client = ClientOf(*it);
      const bool named = Property(imported.client, XA_WM_NAME, AnyPropertyType) ||
                         Property(imported.client, atoms_[1].netWmName, atoms_[1].utf8);
      if (!named && !imported.hwnd) continue;
      if (!imported.hwnd) XSelectInput(events_, imported.client, PropertyChangeMask);
      backend::Foreign f;
      f.processId = static_cast<DWORD>(Cardinal(imported.client, atoms_[1].netWmPid, XA_CARDINAL).value_or(0));
      f.title = Title(imported.client);
      f.minimized = Minimized(imported.client);
      f.visible = attributes.map_state == IsViewable || f.minimized;
      const int b = attributes.border_width;
      f.rect = {attributes.x, attributes.y, attributes.x + attributes.width + 2 * b,
                attributes.y + attributes.height + 2 * b};
      if (auto owner = Cardinal(imported.client, XA_WM_TRANSIENT_FOR, XA_WINDOW)) f.owner = OwnerOf(*owner, byClient);
      if (!imported.hwnd) {
        imported.hwnd = backend::AddForeign(f);
      } else if (!backend::Same(f, imported.last)) {
        backend::UpdateForeign(imported.hwnd, f);
      }
      imported.last = f;
      byClient[imported.client] = imported.hwnd;
      byClient[*it] = imported.hwnd;
      topFirst.push_back(imported.hwnd);
      seen[*it] = imported;
    }
    for (auto& [xid, gone] : imported_)
      if (!seen.count(xid)) backend::RemoveForeign(gone.hwnd);
    imported_ = std::move(seen);
    backend::SetForeground(Active(byClient));
    const bool applied = backend::SetStacking(topFirst, pushedSerial_);
    if (applied) {
      RecordStacking(tops);
      // Another program's window raised over our topmost ones goes back under them.
      Restack(backend::Snapshot().zorder);
      XFlush(display_);
    }
    return applied;
  }

  // What the server really has right below each of our windows, among the
  // windows the model knows.
  void RecordStacking(const std::vector<XWindow>& bottomFirst) {
    stackedBelow_.clear();
    XWindow under = 0;
    for (XWindow xid : bottomFirst) {
      if (HWND own = OwnHwnd(xid)) {
        stackedBelow_[own] = under;
        under = xid;
      } else if (imported_.count(xid)) {
        under = xid;
      }
    }
  }

  HWND OwnerOf(long xid, const std::map<XWindow, HWND>& byClient) {
    if (auto it = byClient.find(static_cast<XWindow>(xid)); it != byClient.end()) return it->second;
    for (const auto& [top, imported] : imported_)
      if (imported.client == static_cast<XWindow>(xid)) return imported.hwnd;
    return OwnHwnd(static_cast<XWindow>(xid));
  }

  // _NET_ACTIVE_WINDOW when a window manager keeps it, else the focus.
  HWND Active(const std::map<XWindow, HWND>& byClient) {
    XWindow active = 0;
    if (auto v = Cardinal(DefaultRootWindow(events_), atoms_[1].netActiveWindow, XA_WINDOW)) {
      active = static_cast<XWindow>(*v);
    } else {
      int revert;
      XGetInputFocus(events_, &active, &revert);
    }
    for (int depth = 0; active > PointerRoot && depth < 8; ++depth) {
      if (auto it = byClient.find(active); it != byClient.end()) return it->second;
      if (HWND own = OwnHwnd(active)) return own;
      XWindow rootReturn, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(events_, active, &rootReturn, &parent, &children, &count)) break;
      if (children) XFree(children);
      if (parent == rootReturn) break;
      active = parent;
    }
    return nullptr;
  }

  kivo::base::Mutex mu_;  // the request connection, mirrors and imports
  Display* display_ = nullptr;
  Display* events_ = nullptr;
  void* visual_ = nullptr;
  XWindow root_ = 0;
  Colormap colormap_ = 0;
  Atoms atoms_[2]{};  // for the request and the event connection
  std::map<HWND, Mirror> mirrors_;
  std::map<HWND, XWindow> stackedBelow_;
  std::map<HWND, std::vector<RECT>> regions_;
  std::map<XWindow, Imported> imported_;
  std::uint64_t pushedSerial_ = 0;
  unsigned long base_ = 0;
  int xiOpcode_ = -1;
  std::optional<POINT> pointer_;          // event thread only
  std::map<unsigned, XWindow> replayed_;  // event thread only: held buttons passed on
  kivo::base::Mutex xidMu_;
  std::map<XWindow, HWND> ownByXid_;
  kivo::base::Mutex callbackMu_;
  std::function<void(HWND)> contentNeeded_;
  int stopFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> exited_{false};
  std::jthread thread_;  // last: a thread never outlives what it uses
};

kivo::base::Mutex g_mu;
Backend* g_backend = nullptr;
std::function<void(HWND)> g_contentNeeded;
std::function<void(_XDisplay*)> g_detaching;

}  // namespace

bool Attach() {
  Backend* b = nullptr;
  {
    std::lock_guard lock(g_mu);
    if (g_backend) return true;
    if (!std::getenv("DISPLAY")) return false;
    XInitThreads();
    static std::uint64_t generations = 0;
    b = new Backend;
    b->generation_ = ++generations;
    b->SetContentCallback(g_contentNeeded);
    b->detaching_ = g_detaching;
    if (!b->Start()) {
      delete b;
      return false;
    }
    g_backend = b;
  }
  // Windows made before the display was there are mirrored now.
  b->OwnWindowsChanged();
  return true;
}

void Detach() {
  Backend* b = nullptr;
  {
    std::lock_guard lock(g_mu);
    std::swap(b, g_backend);
  }
  if (!b) return;
  // Outside the lock: the event thread may be drawing as it stops.
  delete b;
}

bool Attached() {
  std::lock_guard lock(g_mu);
  return g_backend != nullptr;
}

bool Draw(HWND hwnd, const std::function<void(const Surface&)>& draw) {
  std::lock_guard lock(g_mu);
  return g_backend && g_backend->Draw(hwnd, draw);
}

bool WithConnection(const std::function<void(_XDisplay*, std::uint64_t)>& use) {
  std::lock_guard lock(g_mu);
  if (!g_backend) return false;
  g_backend->WithConnection(use);
  return true;
}

void OnContentNeeded(std::function<void(HWND)> callback) {
  std::lock_guard lock(g_mu);
  g_contentNeeded = callback;
  if (g_backend) g_backend->SetContentCallback(std::move(callback));
}

void OnDetach(std::function<void(_XDisplay*)> callback) {
  std::lock_guard lock(g_mu);
  g_detaching = callback;
  if (g_backend) g_backend->detaching_ = std::move(callback);
}

void WatchPointer(HWND hwnd, UINT message) {
  std::lock_guard lock(g_watchMu);
  if (message)
    g_watches[hwnd] = message;
  else
    g_watches.erase(hwnd);
}

void SetInputRegions(HWND hwnd, std::vector<RECT> regions) {
  std::lock_guard lock(g_mu);
  if (g_backend) g_backend->SetInputRegions(hwnd, std::move(regions));
}

std::uint64_t RequestCount() {
  std::lock_guard lock(g_mu);
  return g_backend ? g_backend->Requests() : 0;
}

}  // namespace win32::x11
