// The model on a real X server: our windows as the server has them (read
// back on an independent connection), other programs' windows, stacking and
// focus read into the model, WinEvents from X events, no requests on a
// settled screen, and an event thread that ends with the attachment.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "win32/model.h"
#include "win32/testing/xvfb.h"
#include "win32/windows.h"
#include "win32/x11.h"

namespace win32 {
namespace {

constexpr char16_t kClass[] = u"KivoX11TestWindow";
constexpr char16_t kPageClass[] = u"KivoX11TestPage";
constexpr UINT kPointerMoved = WM_APP + 7;

std::vector<std::pair<UINT, LPARAM>> g_mouse;
DWORD g_hitTestThread = 0;
LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NCHITTEST) g_hitTestThread = GetCurrentThreadId();
  if (m == WM_LBUTTONDOWN || m == WM_LBUTTONUP) g_mouse.emplace_back(m, l);
  return DefWindowProcW(h, m, w, l);
}

bool Inside(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

// A widget as the overlay host keeps one: interactive (not click-through)
// only while the pointer is over its region, settled only when told the
// pointer moved, never by a timer.
RECT g_region;
POINT g_told{-1, -1};  // where the pointer was when the page was last told
LRESULT PageProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  POINT p;
  GetCursorPos(&p);
  ScreenToClient(h, &p);
  const bool interactive = Inside(g_region, p);
  if (m == kPointerMoved) {
    g_told = p;
    const LONG style = GetWindowLongW(h, GWL_EXSTYLE);
    const LONG want = interactive ? style & ~static_cast<LONG>(WS_EX_TRANSPARENT) : style | WS_EX_TRANSPARENT;
    if (want != style) SetWindowLongW(h, GWL_EXSTYLE, want);
    return 0;
  }
  if (m == WM_NCHITTEST) return interactive ? HTCLIENT : HTTRANSPARENT;
  if (m == WM_LBUTTONDOWN || m == WM_LBUTTONUP) g_mouse.emplace_back(m, l);
  return DefWindowProcW(h, m, w, l);
}

// Waits (bounded, generously) while dispatching this thread's messages.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    model::Pump();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The states ("R", "S", ...) of this process's threads named `name`.
std::vector<std::string> ThreadsNamed(const std::string& name) {
  std::vector<std::string> states;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm, stat;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    std::getline(std::ifstream(task.path() / "stat"), stat);
    const auto close = stat.rfind(')');
    if (comm == name && close != std::string::npos && close + 2 < stat.size())
      states.push_back(stat.substr(close + 2, 1));
  }
  return states;
}
constexpr char kEventThread[] = "win32-x11";

// This process's open descriptors, the listing's own left out.
std::vector<int> OpenFds() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The descriptor limit under which exactly `spare` more can be opened.
rlim_t LimitLeaving(const std::vector<int>& open, int spare) {
  rlim_t limit = 0;
  for (int free = 0;; ++limit) {
    if (!std::binary_search(open.begin(), open.end(), static_cast<int>(limit)) && free++ == spare) return limit;
  }
}

std::vector<HWND> g_events;
DWORD g_eventKinds = 0;
void OnEvent(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG, LONG, DWORD, DWORD) {
  g_events.push_back(hwnd);
  g_eventKinds |= 1u << (event - EVENT_OBJECT_DESTROY);
}

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    model::Reset();
    WNDCLASSW wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = kClass;
    RegisterClassW(&wc);
    wc.lpfnWndProc = PageProc;
    wc.lpszClassName = kPageClass;
    RegisterClassW(&wc);
    std::string error;
    ASSERT_TRUE(xvfb.Start(error)) << error;
    peer = XOpenDisplay(nullptr);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(x11::Attach());
  }
  void TearDown() override {
    x11::Detach();
    if (peer) XCloseDisplay(peer);
    model::Reset();
    g_events.clear();
    g_eventKinds = 0;
    g_mouse.clear();
    g_hitTestThread = 0;
    g_told = {-1, -1};
  }

  HWND Overlay(DWORD exStyle, RECT r) {
    HWND h =
        CreateWindowExW(exStyle | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kClass, u"overlay", WS_POPUP,
                        r.left, r.top, r.right - r.left, r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
    ShowWindow(h, SW_SHOWNOACTIVATE);
    return h;
  }

  // Root children of this process, bottom first, as the server has them.
  std::vector<::Window> OursOnServer() {
    ::Window root, parent, *children = nullptr;
    unsigned count = 0;
    std::vector<::Window> ours;
    XQueryTree(peer, DefaultRootWindow(peer), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i)
      if (PidOf(children[i]) == getpid()) ours.push_back(children[i]);
    if (children) XFree(children);
    return ours;
  }
  std::vector<::Window> Tree() {
    ::Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(peer, DefaultRootWindow(peer), &root, &parent, &children, &count);
    std::vector<::Window> all(children, children + count);
    if (children) XFree(children);
    return all;
  }
  long PidOf(::Window w) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(peer, w, XInternAtom(peer, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data && items == 1)
      pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
  }
  int InputRectangles(::Window w) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(peer, w, ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    return count;
  }
  ::Window ForeignWindow(const char* title, long pid, int x, int y) {
    ::Window w = XCreateSimpleWindow(peer, DefaultRootWindow(peer), x, y, 400, 300, 0, 0, 0x204060);
    XStoreName(peer, w, title);
    XChangeProperty(peer, w, XInternAtom(peer, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(peer, w);
    XSync(peer, False);
    return w;
  }
  // A sim's window that takes the mouse, as the stand-in sim's does.
  ::Window SimWindow(const char* title, int x, int y) {
    const ::Window w = ForeignWindow(title, 4242, x, y);
    XSelectInput(peer, w, ButtonPressMask | ButtonReleaseMask);
    XSync(peer, False);
    return w;
  }
  // The buttons the window got so far, as (type, x, y, button).
  std::vector<std::tuple<int, int, int, unsigned>> ButtonsOn(::Window w) {
    while (XPending(peer) > 0) {
      XEvent e;
      XNextEvent(peer, &e);
      if ((e.type == ButtonPress || e.type == ButtonRelease) && e.xbutton.window == w)
        simButtons.emplace_back(e.type, e.xbutton.x, e.xbutton.y, e.xbutton.button);
    }
    return simButtons;
  }
  ::Window MappedOurs() {
    ::Window found = 0;
    EXPECT_TRUE(Eventually([&] {
      const auto ours = OursOnServer();
      XWindowAttributes a;
      if (ours.size() != 1 || !XGetWindowAttributes(peer, ours[0], &a) || a.map_state != IsViewable) return false;
      found = ours[0];
      return true;
    }));
    return found;
  }
  bool CursorAt(POINT p) {
    return Eventually([&] {
      POINT c;
      GetCursorPos(&c);
      return c.x == p.x && c.y == p.y;
    });
  }
  // The pointer as a device moves it, through XTest: raw motion and all.
  void MoveTo(int x, int y) {
    XTestFakeMotionEvent(peer, -1, x, y, CurrentTime);
    XSync(peer, False);
  }
  void Click(unsigned button) {
    XTestFakeButtonEvent(peer, button, True, CurrentTime);
    XTestFakeButtonEvent(peer, button, False, CurrentTime);
    XSync(peer, False);
  }
  bool ClickThrough(HWND h) { return (GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TRANSPARENT) != 0; }

  HWND Find(const char16_t* title) {
    HWND found = nullptr;
    Eventually([&] { return (found = FindWindowW(nullptr, title)) != nullptr; });
    return found;
  }

  testing::Xvfb xvfb;
  Display* peer = nullptr;
  std::vector<std::tuple<int, int, int, unsigned>> simButtons;
};

TEST_F(X11Test, OurWindowsAreOverrideRedirectArgbWithOurPidAndTheirInputShape) {
  HWND through = Overlay(WS_EX_TRANSPARENT | WS_EX_TOPMOST, {10, 20, 310, 170});
  HWND solid = Overlay(WS_EX_TOPMOST, {400, 20, 500, 120});
  ASSERT_TRUE(Eventually([&] { return OursOnServer().size() == 2; }));
  for (::Window w : OursOnServer()) {
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(peer, w, &a));
    EXPECT_TRUE(a.override_redirect);
    EXPECT_EQ(a.depth, 32);
    EXPECT_EQ(a.map_state, IsViewable);
    EXPECT_EQ(InputRectangles(w), a.x == 10 ? 0 : 1) << "click-through windows take no input";
    if (a.x == 10) {
      EXPECT_EQ(std::tuple(a.y, a.width, a.height), std::tuple(20, 300, 150));
    }
  }

  SetWindowLongW(through, GWL_EXSTYLE, GetWindowLongW(through, GWL_EXSTYLE) & ~static_cast<LONG>(WS_EX_TRANSPARENT));
  SetWindowPos(solid, nullptr, 600, 50, 120, 80, SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(through, SW_HIDE);
  ASSERT_TRUE(Eventually([&] {
    bool ok = true;
    for (::Window w : OursOnServer()) {
      XWindowAttributes a;
      XGetWindowAttributes(peer, w, &a);
      if (a.x == 10) ok = ok && a.map_state == IsUnmapped && InputRectangles(w) == 1;
      if (a.x != 10) ok = ok && std::tuple(a.x, a.y, a.width, a.height) == std::tuple(600, 50, 120, 80);
    }
    return ok;
  }));

  // Click-through with interactive regions: input there and nowhere else.
  SetWindowLongW(through, GWL_EXSTYLE, GetWindowLongW(through, GWL_EXSTYLE) | WS_EX_TRANSPARENT);
  ShowWindow(through, SW_SHOWNOACTIVATE);
  x11::SetInputRegions(through, {{10, 10, 50, 30}, {60, 40, 80, 60}});
  auto throughOnServer = [&] {
    for (::Window w : OursOnServer()) {
      XWindowAttributes a;
      XGetWindowAttributes(peer, w, &a);
      if (a.x == 10) return w;
    }
    return ::Window{0};
  };
  EXPECT_TRUE(Eventually([&] { return InputRectangles(throughOnServer()) == 2; }));
  x11::SetInputRegions(through, {});
  EXPECT_TRUE(Eventually([&] { return InputRectangles(throughOnServer()) == 0; }));

  DestroyWindow(solid);
  DestroyWindow(through);
  EXPECT_TRUE(Eventually([&] { return OursOnServer().empty(); }));
}

TEST_F(X11Test, OtherProgramsWindowsAreReadIntoTheModelWithTheirEvents) {
  const ::Window sim = ForeignWindow("Stand-in Sim", 4242, 100, 80);
  HWND h = Find(u"stand-in sim");  // the system's comparison ignores case
  ASSERT_NE(h, nullptr);
  // Read in between the peer's name and its pid, the window gets its pid at
  // the next read of the tree (its map at the latest).
  DWORD pid = 0;
  EXPECT_TRUE(Eventually([&] { return GetWindowThreadProcessId(h, &pid) && pid == 4242u; })) << pid;
  RECT r;
  ASSERT_TRUE(GetWindowRect(h, &r));
  EXPECT_EQ(std::tuple(r.left, r.top, r.right, r.bottom), std::tuple(100, 80, 500, 380));
  // The window can be read in before the server's map event for it arrives.
  EXPECT_TRUE(Eventually([&] { return IsWindowVisible(h); }));
  EXPECT_FALSE(IsIconic(h));

  DWORD tid = GetWindowThreadProcessId(h, &pid);
  HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_LOCATIONCHANGE, nullptr, OnEvent, pid, tid,
                                       WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
  ASSERT_NE(hook, nullptr);
  XMoveWindow(peer, sim, 220, 160);
  XSync(peer, False);
  ASSERT_TRUE(Eventually([&] { return g_eventKinds & (1u << (EVENT_OBJECT_LOCATIONCHANGE - EVENT_OBJECT_DESTROY)); }));
  ASSERT_TRUE(GetWindowRect(h, &r));
  EXPECT_EQ(std::tuple(r.left, r.top), std::tuple(220, 160));

  // Minimised as a window manager does it: iconic state, then unmapped.
  const Atom wmState = XInternAtom(peer, "WM_STATE", False);
  long iconic[2] = {IconicState, 0};
  XChangeProperty(peer, sim, wmState, wmState, 32, PropModeReplace, reinterpret_cast<unsigned char*>(iconic), 2);
  XUnmapWindow(peer, sim);
  XSync(peer, False);
  EXPECT_TRUE(Eventually([&] { return IsIconic(h) && IsWindowVisible(h); }));
  XChangeProperty(peer, sim, wmState, wmState, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&iconic[1]), 1);
  XSync(peer, False);
  EXPECT_TRUE(Eventually([&] { return !IsIconic(h) && !IsWindowVisible(h); }));
  EXPECT_TRUE(g_eventKinds & (1u << (EVENT_OBJECT_HIDE - EVENT_OBJECT_DESTROY)));
  XMapWindow(peer, sim);
  XSync(peer, False);
  EXPECT_TRUE(Eventually([&] { return g_eventKinds & (1u << (EVENT_OBJECT_SHOW - EVENT_OBJECT_DESTROY)); }));

  const ::Window dialog = ForeignWindow("Stand-in Sim options", 4242, 150, 150);
  XSetTransientForHint(peer, dialog, sim);
  XSync(peer, False);
  EXPECT_TRUE(Eventually([&] {
    HWND d = FindWindowW(nullptr, u"Stand-in Sim options");
    return d && GetWindow(d, GW_OWNER) == h;
  }));

  XDestroyWindow(peer, sim);
  XSync(peer, False);
  EXPECT_TRUE(Eventually([&] { return !IsWindow(h); }));
  UnhookWinEvent(hook);
}

TEST_F(X11Test, TheRealStackingAndFocusReachTheModelAndOurRestackingTheServer) {
  const ::Window sim = ForeignWindow("Stacked Sim", 4242, 100, 80);
  HWND s = Find(u"Stacked Sim");
  ASSERT_NE(s, nullptr);
  HWND overlay = Overlay(0, {120, 100, 220, 160});
  // Placed right above the sim, as the host keeps its overlays.
  SetWindowPos(overlay, s, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  SetWindowPos(s, overlay, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  ASSERT_TRUE(Eventually([&] { return OursOnServer().size() == 1; }));
  const ::Window ours = OursOnServer()[0];
  auto above = [&](::Window a, ::Window b) {
    const auto tree = Tree();
    return std::find(tree.begin(), tree.end(), a) > std::find(tree.begin(), tree.end(), b);
  };
  EXPECT_TRUE(Eventually([&] { return above(ours, sim); }));
  const auto order = model::ZOrder();
  EXPECT_LT(std::find(order.begin(), order.end(), overlay), std::find(order.begin(), order.end(), s));

  // The sim raises itself and takes the focus: the model follows the server.
  XRaiseWindow(peer, sim);
  XSetInputFocus(peer, sim, RevertToParent, CurrentTime);
  XSync(peer, False);
  EXPECT_TRUE(Eventually([&] {
    const auto z = model::ZOrder();
    return std::find(z.begin(), z.end(), s) < std::find(z.begin(), z.end(), overlay);
  }));
  EXPECT_TRUE(Eventually([&] { return GetForegroundWindow() == s; }));

  SetWindowPos(overlay, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  EXPECT_TRUE(Eventually([&] { return above(ours, sim); }));

  // Raised again over a topmost window, the sim goes back under it, in the
  // model and on the server.
  XRaiseWindow(peer, sim);
  XSync(peer, False);
  EXPECT_TRUE(Eventually([&] { return above(ours, sim); }));
  const auto after = model::ZOrder();
  EXPECT_LT(std::find(after.begin(), after.end(), overlay), std::find(after.begin(), after.end(), s));
}

TEST_F(X11Test, ClicksOnAWindowThatTakesInputReachItsProcedureOnItsThread) {
  Overlay(WS_EX_TOPMOST, {200, 150, 400, 250});
  ASSERT_TRUE(Eventually([&] {
    const auto ours = OursOnServer();
    XWindowAttributes a;
    return ours.size() == 1 && XGetWindowAttributes(peer, ours[0], &a) && a.map_state == IsViewable;
  }));
  ASSERT_EQ(std::system("xdotool mousemove 250 180 click 1"), 0);
  ASSERT_TRUE(Eventually([&] { return g_mouse.size() == 2; }));
  EXPECT_EQ(g_mouse[0].first, static_cast<UINT>(WM_LBUTTONDOWN));
  EXPECT_EQ(g_mouse[0].second, MAKELPARAM(50, 30));  // client coordinates
  EXPECT_EQ(g_mouse[1].first, static_cast<UINT>(WM_LBUTTONUP));
  EXPECT_EQ(g_hitTestThread, GetCurrentThreadId());
  POINT cursor;
  GetCursorPos(&cursor);
  EXPECT_EQ(std::tuple(cursor.x, cursor.y), std::tuple(250, 180));
}

TEST_F(X11Test, ASettledScreenCostsNoRequests) {
  ForeignWindow("Quiet Sim", 4242, 100, 80);
  ASSERT_NE(Find(u"Quiet Sim"), nullptr);
  HWND overlay = Overlay(WS_EX_TRANSPARENT | WS_EX_TOPMOST, {120, 100, 220, 160});
  const auto place = [&] {
    SetWindowPos(overlay, nullptr, 120, 100, 100, 60, SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowPos(overlay, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ShowWindow(overlay, SW_SHOWNOACTIVATE);
    model::Pump();
  };
  place();
  // Settled: the count stops moving once the server's echoes are read.
  std::uint64_t count = x11::RequestCount();
  int still = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::uint64_t now = x11::RequestCount();
    still = now == count ? still + 1 : 0;
    count = now;
    return still >= 40;
  }));
  for (int i = 0; i < 200; ++i) place();
  EXPECT_EQ(x11::RequestCount(), count);
}

// The widget sits over the sim with one interactive region; each click,
// made right after the move that brings the pointer there, goes to the page
// over the region and to the sim everywhere else, the widget included.
TEST_F(X11Test, ClicksGoToThePageOverItsRegionAndToTheSimEverywhereElse) {
  const ::Window sim = SimWindow("Clicked Sim", 100, 80);
  ASSERT_NE(Find(u"Clicked Sim"), nullptr);
  g_region = {20, 20, 80, 60};
  HWND widget =
      CreateWindowExW(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE,
                      kPageClass, u"widget", WS_POPUP, 200, 150, 200, 100, nullptr, nullptr, nullptr, nullptr);
  ShowWindow(widget, SW_SHOWNOACTIVATE);
  x11::WatchPointer(widget, kPointerMoved);
  x11::SetInputRegions(widget, {g_region});
  const ::Window ours = MappedOurs();
  ASSERT_TRUE(Eventually([&] { return InputRectangles(ours) == 1; }));
  // Over no window at all, the pointer is still followed.
  MoveTo(50, 40);
  ASSERT_TRUE(CursorAt({50, 40}));

  struct Step {
    int x, y;                  // where the pointer moves to, and clicks at once
    std::size_t pageMessages;  // left-button messages the page has had so far
    std::size_t simButtons;    // presses and releases the sim has had so far
    bool clickThrough;         // once settled
  };
  const Step steps[] = {
      {250, 190, 2, 0, false},  // into the region
      {350, 230, 2, 2, true},   // on to a part that is not
      {260, 180, 4, 2, false},  // back into the region
      {450, 300, 4, 4, true},   // out of the widget
      {300, 170, 4, 6, true},   // onto the widget, not its region
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "click at " << step.x << "," << step.y);
    MoveTo(step.x, step.y);
    Click(1);
    ASSERT_TRUE(Eventually([&] {
      return g_mouse.size() >= step.pageMessages && ButtonsOn(sim).size() >= step.simButtons &&
             ClickThrough(widget) == step.clickThrough;
    }));
    EXPECT_EQ(g_mouse.size(), step.pageMessages);
    EXPECT_EQ(ButtonsOn(sim).size(), step.simButtons);
  }
  ASSERT_EQ(g_mouse.size(), 4u);
  EXPECT_EQ(g_mouse[0], std::pair(static_cast<UINT>(WM_LBUTTONDOWN), MAKELPARAM(50, 40)));
  EXPECT_EQ(g_mouse[1].first, static_cast<UINT>(WM_LBUTTONUP));
  EXPECT_EQ(g_mouse[2], std::pair(static_cast<UINT>(WM_LBUTTONDOWN), MAKELPARAM(60, 30)));
  using Button = std::tuple<int, int, int, unsigned>;
  const std::vector<Button> want = {
      {ButtonPress, 250, 150, 1},   {ButtonRelease, 250, 150, 1}, {ButtonPress, 350, 220, 1},
      {ButtonRelease, 350, 220, 1}, {ButtonPress, 200, 90, 1},    {ButtonRelease, 200, 90, 1},
  };
  EXPECT_EQ(ButtonsOn(sim), want);
  // Hover over the widget's other parts is seen too, and the page told.
  MoveTo(380, 240);
  EXPECT_TRUE(CursorAt({380, 240}));
  EXPECT_TRUE(Eventually([] { return g_told.x == 180 && g_told.y == 90; }));
}

// A press the server gave a window that takes input but whose hit test
// passes it on, with any button, is not lost: it reaches the window beneath.
TEST_F(X11Test, APressTheModelRoutesPastOurWindowGoesToTheWindowBeneath) {
  const ::Window sim = SimWindow("Beneath Sim", 100, 80);
  ASSERT_NE(Find(u"Beneath Sim"), nullptr);
  g_region = {};
  HWND widget = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kPageClass,
                                u"widget", WS_POPUP, 200, 150, 200, 100, nullptr, nullptr, nullptr, nullptr);
  ShowWindow(widget, SW_SHOWNOACTIVATE);
  const ::Window ours = MappedOurs();
  ASSERT_TRUE(Eventually([&] { return InputRectangles(ours) == 1; }));
  MoveTo(300, 200);
  Click(1);
  Click(3);
  ASSERT_TRUE(Eventually([&] { return ButtonsOn(sim).size() >= 4; }));
  using Button = std::tuple<int, int, int, unsigned>;
  const std::vector<Button> want = {{ButtonPress, 200, 120, 1},
                                    {ButtonRelease, 200, 120, 1},
                                    {ButtonPress, 200, 120, 3},
                                    {ButtonRelease, 200, 120, 3}};
  EXPECT_EQ(ButtonsOn(sim), want);
  EXPECT_TRUE(g_mouse.empty());
}

// Detach wakes the event thread out of its wait, or out of a stream of
// events, and joins it: no thread is left behind.
TEST_F(X11Test, DetachEndsTheEventThreadWhetherItWaitsOrReads) {
  struct Case {
    const char* name;
    int moves;  // pointer moves sent just before the detach
  };
  for (const Case& c : {Case{"waiting", 0}, Case{"reading", 5000}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(x11::Attach());
    Overlay(WS_EX_TOPMOST, {200, 150, 400, 250});
    MappedOurs();
    if (c.moves == 0) {
      ASSERT_TRUE(Eventually([&] { return ThreadsNamed(kEventThread) == std::vector<std::string>{"S"}; }))
          << "the event thread settles into its wait";
    } else {
      ASSERT_EQ(ThreadsNamed(kEventThread).size(), 1u);
      for (int i = 0; i < c.moves; ++i) XTestFakeMotionEvent(peer, -1, i % 1000, (i / 1000) * 100, CurrentTime);
      XSync(peer, False);
    }
    x11::Detach();
    EXPECT_TRUE(Eventually([&] { return ThreadsNamed(kEventThread).empty(); }));
    model::Reset();
  }
}

// Out of descriptors at each step of the attach in turn: a refused attach
// leaves no thread and no descriptor, and an accepted one detaches whole.
TEST_F(X11Test, AnAttachRefusedPartWayLeavesNothingOpenOrRunning) {
  x11::Detach();
  const std::vector<int> before = OpenFds();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<bool> attached;
  for (int spare = 0; spare <= 6; ++spare) {
    SCOPED_TRACE(spare);
    rlimit low = saved;
    low.rlim_cur = LimitLeaving(before, spare);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    attached.push_back(x11::Attach());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    x11::Detach();
    EXPECT_TRUE(Eventually([&] { return ThreadsNamed(kEventThread).empty(); }));
    EXPECT_EQ(OpenFds(), before);
  }
  EXPECT_FALSE(attached.front()) << "no descriptor to connect with";
  EXPECT_TRUE(attached.back()) << "two connections and two eventfds";
  EXPECT_TRUE(std::is_sorted(attached.begin(), attached.end())) << "each more descriptor gets at least as far";
}

}  // namespace
}  // namespace win32
