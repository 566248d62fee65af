// The model on a real X server: our windows as the server has them (read
// back on an independent connection), other programs' windows, stacking and
// focus read into the model, WinEvents from X events, and no requests on a
// settled screen.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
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

std::vector<std::pair<UINT, LPARAM>> g_mouse;
DWORD g_hitTestThread = 0;
LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NCHITTEST) g_hitTestThread = GetCurrentThreadId();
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
  HWND Find(const char16_t* title) {
    HWND found = nullptr;
    Eventually([&] { return (found = FindWindowW(nullptr, title)) != nullptr; });
    return found;
  }

  testing::Xvfb xvfb;
  Display* peer = nullptr;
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
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  EXPECT_EQ(pid, 4242u);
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

}  // namespace
}  // namespace win32
