/*
 * Pins the popup's behaviour at two levels. The border hit test and the resize arithmetic are
 * plain functions, checked by tables of literal numbers. The window itself runs against the
 * simulated win32 model: a test injects mouse input, pumps the messages, then reads the rectangle,
 * the capture and the counters its fixture's handlers keep. Injected input has to be pumped before
 * its effect on the window is read; only the window an injection returns can be checked at once.
 */
#include "window.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "win32/model.h"

namespace kivo::overlay_host {
namespace {

using namespace win32;

TEST(BorderHitTest, OrderedRulesOverA200x100Window) {
  // Points sit on either side of each boundary. With a border of 5, x = 4 is still the left zone
  // and x = 5 is not; the right zone starts at 200 - 5 = 195, so 194 is outside it. (4, 4) lies in
  // both the left and the top zone and must give the corner.
  struct Case {
    int x, y;
    LRESULT hit;
  } cases[] = {
      {0, 0, HTTOPLEFT},    {4, 4, HTTOPLEFT},    {5, 4, HTTOP},         {194, 0, HTTOP},
      {195, 0, HTTOPRIGHT}, {199, 4, HTTOPRIGHT}, {0, 95, HTBOTTOMLEFT}, {199, 99, HTBOTTOMRIGHT},
      {100, 95, HTBOTTOM},  {4, 50, HTLEFT},      {195, 50, HTRIGHT},    {5, 5, HTCAPTION},
      {194, 94, HTCAPTION},
  };
  for (const Case& c : cases) EXPECT_EQ(BorderHitTest(c.x, c.y, 5, 200, 100), c.hit) << c.x << "," << c.y;
}

TEST(ResizeRect, EdgesLimitsAndAspect) {
  // Limits are written in field order: minimum width, minimum height, maximum height, minimum
  // aspect. In the fractional case the height becomes 101, which needs a width of 101 * 1.5 =
  // 151.5, rounded up to 152 and centred on x = 50: -26 to 126. In the last case the width would
  // be 20, but the minimum height 30 at aspect 2 demands 60, which outweighs the minimum width of
  // 50.
  struct Case {
    const char* name;
    RECT start;
    bool left, right, top, bottom;
    int dx, dy;
    WindowLimits limits;
    RECT expected;
  } cases[] = {
      {"left edge keeps the right edge",
       {100, 100, 300, 200},
       true,
       false,
       false,
       false,
       50,
       0,
       {},
       {150, 100, 300, 200}},
      {"left edge stops at the minimum width",
       {100, 100, 300, 200},
       true,
       false,
       false,
       false,
       1000,
       0,
       {},
       {250, 100, 300, 200}},
      {"top-left corner", {100, 100, 300, 200}, true, false, true, false, -10, -20, {}, {90, 80, 300, 200}},
      {"bottom edge stops at the minimum height",
       {0, 0, 200, 100},
       false,
       false,
       false,
       true,
       0,
       -90,
       {},
       {0, 0, 200, 30}},
      {"right edge narrowing with aspect 2 shrinks the height about its centre",
       {0, 0, 400, 200},
       false,
       true,
       false,
       false,
       -100,
       0,
       {50, 30, 0, 2},
       {0, 25, 300, 175}},
      {"bottom edge with aspect 2 widens about the horizontal centre",
       {0, 0, 400, 200},
       false,
       false,
       false,
       true,
       0,
       50,
       {50, 30, 0, 2},
       {-50, 0, 450, 250}},
      {"corner beyond the maximum height",
       {0, 0, 200, 100},
       false,
       true,
       false,
       true,
       100,
       300,
       {50, 30, 150, 0},
       {0, 0, 300, 150}},
      {"corner beyond the maximum height keeps the aspect rule",
       {0, 0, 200, 100},
       false,
       true,
       false,
       true,
       10,
       300,
       {50, 30, 150, 2},
       {0, 0, 300, 150}},
      {"aspect width rounds up from a fractional product",
       {0, 0, 100, 100},
       false,
       false,
       false,
       true,
       0,
       1,
       {50, 30, 0, 1.5f},
       {-26, 0, 126, 101}},
      {"the height never follows below the minimum height",
       {0, 0, 400, 200},
       false,
       true,
       false,
       false,
       -380,
       0,
       {50, 30, 0, 2},
       {0, 85, 60, 115}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ResizeRect(c.start, c.left, c.right, c.top, c.bottom, c.dx, c.dy, c.limits), c.expected) << c.name;
}

// The handlers capture the fixture, so its counters add up over all windows a test makes; each
// window is a local of the test body and is gone before the fixture.
class WindowTest : public HostTest {
 protected:
  std::unique_ptr<Window> Make(int x = 100, int y = 100, int w = 200, int h = 100) {
    WindowOptions options;
    options.title = u"w";
    options.x = x;
    options.y = y;
    options.width = w;
    options.height = h;
    auto window = Window::CreatePopup(options);
    window->On(WM_ENTERSIZEMOVE, [this](WPARAM, LPARAM) -> LRESULT { return ++enters, 0; });
    window->On(WM_EXITSIZEMOVE, [this](WPARAM, LPARAM) -> LRESULT { return ++exits, 0; });
    window->On(WM_CAPTURECHANGED, [this](WPARAM, LPARAM) -> LRESULT { return ++captureChanges, 0; });
    window->Show();
    return window;
  }
  static RECT Rect(const Window& w) {
    RECT r;
    GetWindowRect(w.hwnd(), &r);
    return r;
  }
  int enters = 0, exits = 0, captureChanges = 0;
};

TEST_F(WindowTest, CreatesALayeredTopmostToolWindowHidden) {
  WindowOptions options;
  auto window = Window::CreatePopup(options);
  ASSERT_TRUE(window);
  const auto ex = static_cast<DWORD>(GetWindowLongW(window->hwnd(), GWL_EXSTYLE));
  // Compared as a whole, so an extra style fails too: WS_EX_TRANSPARENT must be absent until
  // click-through is switched on.
  EXPECT_EQ(ex, WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOREDIRECTIONBITMAP | WS_EX_NOACTIVATE);
  EXPECT_FALSE(IsWindowVisible(window->hwnd()));
  // Armed after the first window exists, so the second creation takes the failure; the 8 in the
  // log is this error code.
  model::FailNext(model::Call::CreateWindow, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(Window::CreatePopup(options));
  EXPECT_TRUE(log.Has("Window: CreateWindowExW failed (8)"));
}

TEST_F(WindowTest, EditModeCornerPressResizesAndReleaseEndsTheDragOnce) {
  auto window = Make();
  // Screen (102, 102) is client (2, 2), inside the top-left corner of the border.
  model::MouseButton({102, 102}, true);
  model::Pump();
  EXPECT_EQ(GetCapture(), window->hwnd());
  // The pointer moves by (-10, -20), so left goes from 100 to 90 and top from 100 to 80 while
  // right and bottom stay; the width grows to 210.
  model::MouseMove({92, 82});
  model::Pump();
  EXPECT_EQ(Rect(*window), (RECT{90, 80, 300, 200}));
  EXPECT_EQ(window->clientWidth(), 210);
  model::MouseButton({92, 82}, false);
  model::Pump();
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(enters, 1);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(captureChanges, 1);  // the drag was over, so the owner sees it
}

TEST_F(WindowTest, EditModeInteriorPressMovesTheWindow) {
  auto window = Make();
  // Client (100, 50) is far from the border, so the drag of (30, -10) shifts all four sides and
  // leaves the size alone.
  model::MouseButton({200, 150}, true);
  model::Pump();
  model::MouseMove({230, 140});
  model::Pump();
  model::MouseButton({230, 140}, false);
  model::Pump();
  EXPECT_EQ(Rect(*window), (RECT{130, 90, 330, 190}));
  EXPECT_EQ(exits, 1);
}

TEST_F(WindowTest, OutsideEditModeInputPassesThrough) {
  HWND below = model::CreateForeignWindow({.title = u"sim", .rect = {0, 0, 1000, 1000}});
  auto window = Make();
  window->editMode = false;
  bool interactive = false;
  // Reads the variable by reference, so flipping it later changes the answer of the next hit test.
  window->isInteractive = [&] { return interactive; };
  EXPECT_EQ(model::MouseButton({150, 150}, true), nullptr);  // HTTRANSPARENT stays within the thread
  interactive = true;
  EXPECT_EQ(model::MouseButton({150, 150}, true), window->hwnd());
  window->SetClickThrough(true);
  // With the extended style set, the press reaches the other program's window, which HTTRANSPARENT
  // alone could not do.
  EXPECT_EQ(model::MouseButton({150, 150}, true), below);
  // Clears the count of the write made by the first call, so that only the repeated one is
  // measured.
  model::ResetStats();
  window->SetClickThrough(true);
  EXPECT_EQ(model::GetStats().setWindowLong, 0);  // unchanged style is not written
}

TEST_F(WindowTest, MinimisedSizeKeepsTheClientSize) {
  auto window = Make();
  // Windows reports a zero client size on minimising; taking it over would lose the 200 x 100.
  ShowWindow(window->hwnd(), SW_MINIMIZE);
  EXPECT_EQ(window->clientWidth(), 200);
  EXPECT_EQ(window->clientHeight(), 100);
}

}  // namespace
}  // namespace kivo::overlay_host
