/*
 * Checks the window system model by making the calls a program would make and comparing the
 * outcome with exact expectations. The fixture resets the model and empties the message log, so a
 * test starts without the windows or messages of the one before. Sent messages reach the log
 * inside the call that causes them, while posted messages, due timers and hook events wait until
 * the test pumps or reads its queue. Some tests add a second thread or process.
 */
#include "win32/model.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testing/bounded_wait.h"
#include "pkg/base/testing/child_process.h"
#include "win32/backend.h"

namespace win32 {
namespace {

std::vector<std::pair<UINT, LPARAM>> g_seen;

// Answers hit tests before logging, so mouse routing adds no entries to the log, and lets the
// mouse fall through windows of this class.
LRESULT RecordingProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCHITTEST) return HTTRANSPARENT;
  g_seen.emplace_back(msg, lp);
  return DefWindowProcW(h, msg, wp, lp);
}

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model::Reset();
    g_seen.clear();
    WNDCLASSW wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = u"Test";
    RegisterClassW(&wc);  // stays registered across tests
  }
  // Takes edges but passes on a width and height. Without WS_VISIBLE the window starts hidden, so
  // a test that routes input to it has to show it first.
  HWND Own(DWORD ex = 0, RECT r = {0, 0, 100, 100}) {
    return CreateWindowExW(ex, u"Test", u"own", WS_POPUP, r.left, r.top, r.right - r.left, r.bottom - r.top, nullptr,
                           nullptr, nullptr, nullptr);
  }
  static bool Topmost(HWND h) { return (GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }
};

// Each step starts from the order the last one left, so the steps cannot be swapped. A new window
// enters at the top of its own band.
TEST_F(ModelTest, ZOrderFollowsTheTopmostBandRules) {
  HWND normal = model::CreateForeignWindow({.title = u"normal", .rect = {0, 0, 10, 10}});
  HWND top = Own(WS_EX_TOPMOST);
  HWND mine = Own();
  EXPECT_EQ(model::ZOrder(), (std::vector<HWND>{top, mine, normal}));

  // Inserting after a normal window takes the topmost style off.
  ASSERT_TRUE(SetWindowPos(top, normal, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  EXPECT_EQ(model::ZOrder(), (std::vector<HWND>{mine, normal, top}));
  EXPECT_FALSE(Topmost(top));

  // Moves normal alone into the topmost band, giving normal, mine, top. The next placement can
  // then lift top over mine but not over normal.
  ASSERT_TRUE(SetWindowPos(normal, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_TRUE(Topmost(normal));
  // A normal window placed after a topmost one lands at the top of the normal band.
  ASSERT_TRUE(SetWindowPos(top, normal, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_EQ(model::ZOrder(), (std::vector<HWND>{normal, top, mine}));
  ASSERT_TRUE(SetWindowPos(normal, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  // Leaving the topmost band puts normal at the head of the other windows, where it already stood,
  // so only the style bit shows the change.
  EXPECT_EQ(model::ZOrder(), (std::vector<HWND>{normal, top, mine}));
  EXPECT_FALSE(Topmost(normal));
  // On a window that is not topmost, HWND_NOTOPMOST changes nothing; HWND_TOP
  // raises it to the top of the normal band.
  ASSERT_TRUE(SetWindowPos(mine, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_EQ(model::ZOrder(), (std::vector<HWND>{normal, top, mine}));
  ASSERT_TRUE(SetWindowPos(mine, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_EQ(model::ZOrder(), (std::vector<HWND>{mine, normal, top}));
  // The style bit cannot be set behind the z-order's back.
  SetWindowLongW(mine, GWL_EXSTYLE, static_cast<LONG>(WS_EX_TOPMOST));
  EXPECT_FALSE(Topmost(mine));
}

TEST_F(ModelTest, SizeAndCaptureMessagesAreSentInsideTheCall) {
  HWND h = Own();
  // The window goes from 100x100 to 120x80. Nothing is pumped before the log is read, so a posted
  // WM_SIZE would not be counted.
  ASSERT_TRUE(SetWindowPos(h, nullptr, 5, 5, 120, 80, SWP_NOZORDER));
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].first, WM_SIZE);
  EXPECT_EQ(g_seen[0].second, MAKELPARAM(120, 80));
  SetWindowPos(h, nullptr, 9, 9, 0, 0, SWP_NOZORDER | SWP_NOSIZE);
  EXPECT_EQ(g_seen.size(), 1u);  // a move alone sends no WM_SIZE

  SetCapture(h);
  ReleaseCapture();
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].first, WM_CAPTURECHANGED);
  EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(ModelTest, TheRealStackingKeepsTopmostWindowsAboveTheOthers) {
  // mine is created after sim and so starts above it. The request lifts sim past mine and asks for
  // overlay at the bottom, yet overlay keeps both its place and its topmost style.
  HWND sim = model::CreateForeignWindow({.title = u"sim", .rect = {0, 0, 500, 500}});
  HWND other = model::CreateForeignWindow({.title = u"other", .rect = {0, 0, 50, 50}});
  HWND overlay = Own(WS_EX_TOPMOST);
  HWND mine = Own();
  // The server has the sim raised over everything: it stays below the
  // topmost band; the order within each band is the server's.
  ASSERT_TRUE(backend::SetStacking({sim, mine, other, overlay}, backend::Snapshot().serial));
  EXPECT_EQ(model::ZOrder(), (std::vector<HWND>{overlay, sim, mine, other}));
  EXPECT_TRUE(Topmost(overlay));
  EXPECT_FALSE(Topmost(sim));
}

TEST_F(ModelTest, InputSkipsTransparentWindowsAndReachesTheWindowBeneath) {
  HWND below = model::CreateForeignWindow({.title = u"sim", .rect = {0, 0, 500, 500}});
  HWND layered = Own(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOPMOST);
  ShowWindow(layered, SW_SHOWNOACTIVATE);
  EXPECT_EQ(model::MouseMove({10, 10}), below);
  // Without WS_EX_TRANSPARENT the window is now asked for a hit test, and RecordingProc answers
  // HTTRANSPARENT. The foreign window has thread 4243 by default, not this one, so no receiver is
  // left.
  SetWindowLongW(layered, GWL_EXSTYLE, static_cast<LONG>(WS_EX_LAYERED));
  // HTTRANSPARENT passes on only within the thread; the foreign window is skipped.
  EXPECT_EQ(model::MouseMove({10, 10}), nullptr);
}

TEST_F(ModelTest, DeferredBatchesApplyInOrderOrFailWhole) {
  HWND a = Own();
  HWND b = Own();
  HDWP batch = BeginDeferWindowPos(2);
  batch = DeferWindowPos(batch, a, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  batch = DeferWindowPos(batch, b, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  ASSERT_TRUE(EndDeferWindowPos(batch));
  EXPECT_EQ(model::ZOrder(), (std::vector<HWND>{b, a}));

  model::FailNext(model::Call::DeferWindowPos, ERROR_NOT_ENOUGH_MEMORY, 1);
  batch = BeginDeferWindowPos(2);
  batch = DeferWindowPos(batch, b, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(DeferWindowPos(batch, a, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // The entry for b had been accepted, but entries take effect in EndDeferWindowPos, which this
  // batch never reaches, so both windows stay topmost.
  EXPECT_TRUE(Topmost(a) && Topmost(b));
}

std::vector<DWORD> g_events;
void OnEvent(HWINEVENTHOOK, DWORD event, HWND, LONG, LONG, DWORD, DWORD) { g_events.push_back(event); }

TEST_F(ModelTest, HookEventsAreQueuedToTheHookingThread) {
  g_events.clear();
  HWND sim = model::CreateForeignWindow({.processId = 7, .threadId = 8, .title = u"sim", .rect = {0, 0, 50, 50}});
  HWND other = model::CreateForeignWindow({.processId = 9, .threadId = 10, .title = u"x", .rect = {0, 0, 5, 5}});
  // The range from SHOW to LOCATIONCHANGE includes HIDE. The filter for process 7 and thread 8
  // lets events of sim through and drops those of other.
  HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_LOCATIONCHANGE, nullptr, OnEvent, 7, 8,
                                       WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
  ASSERT_NE(hook, nullptr);
  std::thread([&] {
    SetWindowPos(sim, nullptr, 10, 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(sim, SW_HIDE);
    ShowWindow(other, SW_HIDE);
  }).join();
  EXPECT_TRUE(g_events.empty());  // nothing runs until this thread reads its queue
  model::Pump();
  EXPECT_EQ(g_events, (std::vector<DWORD>{EVENT_OBJECT_LOCATIONCHANGE, EVENT_OBJECT_HIDE}));
  EXPECT_TRUE(UnhookWinEvent(hook));
}

TEST_F(ModelTest, TimersFollowTheFakeClockAndQuitEndsTheLoop) {
  model::UseFakeClock(0xFFFFFF00u);  // wraps around during the test
  HWND h = Own();
  SetTimer(h, 1, 250, nullptr);
  // At 249 ms the 250 ms timer is one short and Pump finds nothing; one more millisecond makes it
  // due, for exactly one message.
  model::AdvanceClock(249);
  EXPECT_EQ(model::Pump(), 0);
  model::AdvanceClock(1);
  EXPECT_EQ(model::Pump(), 1);
  EXPECT_EQ(g_seen.back().first, WM_TIMER);
  PostMessageW(h, WM_APP, 0, 0);
  PostQuitMessage(0);
  MSG msg;
  EXPECT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_APP);  // posted messages come before the quit
  EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));
}

TEST_F(ModelTest, MonitorsAnswerNearestAndDpi) {
  model::SetMonitors({{{0, 0, 1920, 1080}, 96, true}, {{1920, 0, 3840, 1080}, 144, false}});
  // 120 of its 600 pixels of width lie on the left monitor and 480 on the right one, so the larger
  // overlap picks the one at 144 DPI.
  RECT mostlyRight{1800, 0, 2400, 100};
  UINT x = 0, y = 0;
  ASSERT_EQ(GetDpiForMonitor(MonitorFromRect(&mostlyRight, MONITOR_DEFAULTTONEAREST), MDT_EFFECTIVE_DPI, &x, &y), S_OK);
  EXPECT_EQ(x, 144u);
  // Touches no monitor: it starts 1160 pixels past the second one's right edge and 3080 past the
  // first one's, so the second is nearest.
  RECT far{5000, 0, 5100, 100};
  MONITORINFO info;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromRect(&far, MONITOR_DEFAULTTONEAREST), &info));
  EXPECT_EQ(info.rcMonitor.left, 1920);
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &info));
  EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
}

// Run once from a copy of this program in a folder with a non-ASCII name: the
// module path comes back as UTF-16, not as one code unit per UTF-8 byte.
TEST(ModuleFileName, IsTheProgramPathInUtf16) {
  // The name "kivö-€" takes nine bytes in UTF-8 but six units in UTF-16, so a copy byte by byte
  // would come out longer.
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "kiv\xc3\xb6-\xe2\x82\xac";
  // The variable marks the copy's run. Without it the child would make another copy and fork in
  // turn.
  if (std::getenv("KIVO_MODULE_PATH_CHILD")) {
    WCHAR buffer[4096];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 4096);
    std::u16string expected;
    // Widening byte by byte gives UTF-16 only while the temporary folder's path is ASCII.
    for (char c : ::testing::TempDir()) expected += static_cast<char16_t>(static_cast<unsigned char>(c));
    if (!expected.ends_with(u'/')) expected += u'/';
    expected += u"kiv\u00f6-\u20ac/copy";
    EXPECT_EQ(std::u16string(buffer, n), expected);
    return;
  }
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy = dir / "copy";
  std::filesystem::copy_file("/proc/self/exe", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("KIVO_MODULE_PATH_CHILD", "1", 1);
    execl(copy.c_str(), copy.c_str(), "--gtest_filter=ModuleFileName.*", static_cast<char*>(nullptr));
    _exit(127);
  }
  auto status = kivo::base::testing::WaitChild(child, kivo::base::testing::kChildLimit);
  if (!status) kivo::base::testing::EndChild(child, SIGKILL);
  // Cleaned up before the assertion, which would leave the function early on failure.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(ModelTest, EdgesSaturateAtTheEndsOfTheCoordinateRange) {
  constexpr LONG kMax = std::numeric_limits<LONG>::max();
  constexpr LONG kMin = std::numeric_limits<LONG>::min();
  HWND h = CreateWindowExW(0, u"Test", u"far", WS_POPUP, kMax - 10, kMin, 100, 50, nullptr, nullptr, nullptr, nullptr);
  const auto edges = [h] {
    RECT r;
    EXPECT_TRUE(GetWindowRect(h, &r));
    return std::vector<LONG>{r.left, r.top, r.right, r.bottom};
  };
  EXPECT_EQ(edges(), (std::vector<LONG>{kMax - 10, kMin, kMax, kMin + 50}));
  struct Case {
    int x, y, cx, cy;
    UINT flags;
    std::vector<LONG> rect;
  } cases[] = {
      {0, 0, 100, 50, SWP_NOMOVE, {kMax - 10, kMin, kMax, kMin + 50}},
      {kMax, kMax, 0, 0, SWP_NOSIZE, {kMax, kMax, kMax, kMax}},
      {kMin, kMin, 0, 0, SWP_NOSIZE, {kMin, kMin, kMin, kMin}},  // the size is lost at the far edge and stays lost
      {kMin, kMin, kMax, kMax, 0, {kMin, kMin, -1, -1}},
      {kMax - 5, 0, kMax, 20, 0, {kMax - 5, 0, kMax, 20}},
  };
  // The cases run in sequence on one window, so their order matters: moving to kMax squeezes the
  // size to zero, and the move to kMin keeps that zero. With explicit sizes, kMin + kMax gives -1.
  for (const Case& c : cases) {
    ASSERT_TRUE(SetWindowPos(h, nullptr, c.x, c.y, c.cx, c.cy, c.flags | SWP_NOZORDER | SWP_NOACTIVATE));
    EXPECT_EQ(edges(), c.rect) << c.x << "," << c.y << " " << c.cx << "x" << c.cy;
  }
  // Sizes reported to the window are those of the saturated rectangle.
  g_seen.clear();
  ASSERT_TRUE(SetWindowPos(h, nullptr, kMax - 300, 0, 1000, 200, SWP_NOZORDER | SWP_NOACTIVATE));
  ASSERT_FALSE(g_seen.empty());
  EXPECT_EQ(g_seen.back(), (std::pair<UINT, LPARAM>{WM_SIZE, MAKELPARAM(300, 200)}));
  // The window's left edge is kMax - 300, so the client x would fall far below kMin and stops at
  // that limit; the top is 0, so y is unchanged.
  POINT p{kMin, kMax};
  ASSERT_TRUE(ScreenToClient(h, &p));
  EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(kMin, kMax));
  const RECT huge{kMin, kMin, kMax, kMax};
  EXPECT_NE(MonitorFromRect(&huge, MONITOR_DEFAULTTONEAREST), nullptr);
  const RECT far{kMax - 1, kMax - 1, kMax, kMax};
  EXPECT_NE(MonitorFromRect(&far, MONITOR_DEFAULTTONEAREST), nullptr);
}

// A plain variable is enough because SetWindowPos returns only after the window's thread has
// handled the message.
DWORD g_sizeThread = 0;
// WM_APP ends the loop from inside, as PostQuitMessage acts on the calling thread's queue; WM_APP
// + 1 reports the handling thread to the sender.
LRESULT ThreadRecordingProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_SIZE) g_sizeThread = GetCurrentThreadId();
  if (msg == WM_APP) PostQuitMessage(0);
  if (msg == WM_APP + 1) return static_cast<LRESULT>(GetCurrentThreadId());
  return DefWindowProcW(h, msg, wp, lp);
}

TEST_F(ModelTest, WindowProceduresRunOnTheirWindowsThread) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = ThreadRecordingProc;
  wc.lpszClassName = u"ThreadTest";
  RegisterClassW(&wc);
  HWND hwnd = nullptr;
  DWORD owner = 0;
  std::promise<void> created;
  kivo::base::testing::Thread ui([&] {
    hwnd = CreateWindowExW(0, u"ThreadTest", u"ui", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    owner = GetCurrentThreadId();
    // Set after hwnd and owner are written, so the test thread reads both only once they are
    // complete.
    created.set_value();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  });
  kivo::base::testing::AwaitWithin(created.get_future(), "the window's creation");
  g_sizeThread = 0;
  // Sent from here, handled there, and done when the call returns.
  EXPECT_TRUE(SetWindowPos(hwnd, nullptr, 0, 0, 20, 20, SWP_NOMOVE | SWP_NOZORDER));
  EXPECT_EQ(g_sizeThread, owner);
  EXPECT_NE(g_sizeThread, GetCurrentThreadId());
  EXPECT_EQ(SendMessageW(hwnd, WM_APP + 1, 0, 0), static_cast<LRESULT>(owner));
  PostMessageW(hwnd, WM_APP, 0, 0);
  ui.Join("the window's thread once told to quit");

  // The window's thread has ended: a send no longer waits for it.
  EXPECT_TRUE(SetWindowPos(hwnd, nullptr, 0, 0, 30, 30, SWP_NOMOVE | SWP_NOZORDER));
  // The window is still there after its thread, and its procedure now runs on the caller's thread.
  // The size changes from 20 to 30, so a new WM_SIZE is due.
  EXPECT_EQ(g_sizeThread, GetCurrentThreadId());
}

}  // namespace
}  // namespace win32
