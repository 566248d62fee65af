/*
 * Drives a Tracker against the modelled window system, with a fake clock and windows made to
 * belong to another process. The fixture counts calls of `notify`, and most checks compare that
 * count, the followed window or the log. Time passes only through Tick, which advances the clock,
 * polls and then pumps, so timing cases are exact.
 */
#include "tracker.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "win32/model.h"

namespace kivo::overlay_host {
namespace {

using namespace win32;

constexpr DWORD kSimPid = 7000;
constexpr DWORD kSimTid = 7001;

class TrackerTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    tracker.notify = [this] { ++notes; };
  }
  // Makes a window of another process; its thread id is the process id plus one.
  HWND Sim(std::u16string title, bool visible = true, DWORD pid = kSimPid) {
    return model::CreateForeignWindow({.processId = pid,
                                       .threadId = pid + 1,
                                       .title = std::move(title),
                                       .rect = {0, 0, 1280, 720},
                                       .visible = visible});
  }
  void Tick(DWORD ms = 250) {
    model::AdvanceClock(ms);
    tracker.Poll();
    // Pumped after polling, so queued hook events are delivered before the test looks at `notes`.
    model::Pump();
  }
  Tracker tracker;
  int notes = 0;
};

TEST_F(TrackerTest, ExactTitleWinsEvenHiddenElseFirstVisibleContaining) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::u16string, bool>> windows;  // top first
    int expected;                                           // index, -1 none
  } cases[] = {
      {"exact beats containing", {{u"Racing Simulator (x64)", true}, {u"Racing Simulator", true}}, 1},
      {"hidden exact match", {{u"Racing Simulator - dialog", true}, {u"Racing Simulator", false}}, 1},
      {"exact match ignores case", {{u"RACING SIMULATOR", true}}, 0},
      {"containing is case-sensitive", {{u"RACING SIMULATOR (x64)", true}}, -1},
      {"first visible containing in z-order",
       {{u"a Racing Simulator", false}, {u"b Racing Simulator", true}, {u"c Racing Simulator", true}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows of the previous case would otherwise still be found, so each case starts from an
    // empty model and sets the clock again.
    model::Reset();
    model::UseFakeClock(1000);
    std::vector<HWND> made;
    // The list is top first, so windows are created from the last to the first; inserting at the
    // front keeps `made` in the order of the list, and `expected` indexes both.
    for (auto it = c.windows.rbegin(); it != c.windows.rend(); ++it)
      made.insert(made.begin(), Sim(std::get<0>(*it), std::get<1>(*it)));
    Tracker t;
    t.SetTitle(u"Racing Simulator");
    EXPECT_EQ(t.window(), c.expected < 0 ? nullptr : made[static_cast<std::size_t>(c.expected)]);
  }
}

TEST_F(TrackerTest, TitleOfMoreThan255UnitsOnlyMatchesInItsFirst255) {
  std::u16string title(255, u'x');
  // The window's title is 258 units long. The 255 that are read are all 'x', so "xSim", which
  // straddles the end of the buffer, is not found.
  Sim(title + u"Sim");
  tracker.SetTitle(u"xSim");
  EXPECT_EQ(tracker.window(), nullptr);
}

TEST_F(TrackerTest, SetTitleNotifiesOnChangeOnly) {
  Sim(u"Sim");
  tracker.SetTitle(u"Sim");
  EXPECT_EQ(notes, 1);
  tracker.SetTitle(u"Sim");
  EXPECT_EQ(notes, 1);
  tracker.SetTitle(u"");
  EXPECT_EQ(notes, 2);
  EXPECT_EQ(tracker.window(), nullptr);
  // Setting the same title again returned before any search, so the line was logged once.
  EXPECT_EQ(log.Count("Tracker: following 'Sim'"), 1);
}

TEST_F(TrackerTest, SearchesAtMostOncePerSecondUntilFound) {
  tracker.SetTitle(u"Sim");
  // Leaves the immediate search made by SetTitle out of the count.
  model::ResetStats();
  // Each tick is 250 ms, so every fourth one reaches the 1000 ms a new search needs: 10 searches
  // in 40 ticks.
  for (int i = 0; i < 40; ++i) Tick();  // 10 s
  EXPECT_EQ(model::GetStats().findWindow, 10);
  // The one notification is SetTitle's own; failed searches stay silent.
  EXPECT_EQ(notes, 1);
  HWND sim = Sim(u"Sim");
  for (int i = 0; i < 4; ++i) Tick();
  EXPECT_EQ(tracker.window(), sim);
  EXPECT_EQ(notes, 3);  // found, then usable
  EXPECT_TRUE(log.Has("Tracker: following 'Sim'"));
}

TEST_F(TrackerTest, SearchRetryWorksAcrossTickWrapAround) {
  // The counter wraps 256 ms after this value, within the first tick. At 500 ms no search is due
  // yet; at 1000 ms one is.
  model::UseFakeClock(0xFFFFFF00u);
  tracker.SetTitle(u"Sim");
  Sim(u"Sim");
  Tick(500);
  EXPECT_EQ(tracker.window(), nullptr);
  Tick(500);  // the tick count wrapped
  EXPECT_NE(tracker.window(), nullptr);
}

TEST_F(TrackerTest, FollowsUsableStateMovesAndClosing) {
  HWND sim = Sim(u"Sim");
  tracker.SetTitle(u"Sim");
  // Lets the first change to usable be notified before the counting starts.
  Tick();
  ASSERT_TRUE(tracker.IsUsable());
  notes = 0;
  ShowWindow(sim, SW_MINIMIZE);
  Tick();
  EXPECT_FALSE(tracker.IsUsable());
  const int afterMinimise = notes;
  // At least one, because the hook and the usability check in Poll can both report the same
  // change.
  EXPECT_GE(afterMinimise, 1);
  ShowWindow(sim, SW_RESTORE);
  Tick();
  EXPECT_GT(notes, afterMinimise);

  notes = 0;
  SetWindowPos(sim, nullptr, 50, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  // Pumping without polling shows that the notification comes from the hook.
  model::Pump();
  EXPECT_EQ(notes, 1);  // the hook's location change
  // The first event names an object other than the window, the second a child of it; each must
  // fail a different part of the filter in OnWinEvent.
  model::RaiseWinEvent(EVENT_OBJECT_LOCATIONCHANGE, sim, -4, 0);
  model::RaiseWinEvent(EVENT_OBJECT_LOCATIONCHANGE, sim, OBJID_WINDOW, 3);
  model::Pump();
  EXPECT_EQ(notes, 1);  // child objects are ignored
  RECT r;
  ASSERT_TRUE(tracker.GetRect(r));
  EXPECT_EQ(r.left, 50);
  model::FailNext(model::Call::GetWindowRect, ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(tracker.GetRect(r));

  DestroyWindow(sim);
  Tick();
  Tick();
  EXPECT_EQ(tracker.window(), nullptr);
  // Poll clears the window as it reports the closing, so the second tick does not report it again.
  EXPECT_EQ(log.Count("Tracker: window closed"), 1);
}

TEST_F(TrackerTest, HookFailureFallsBackToPolling) {
  Sim(u"Sim");
  model::FailNext(model::Call::SetWinEventHook, ERROR_NOT_ENOUGH_MEMORY);
  tracker.SetTitle(u"Sim");
  EXPECT_NE(tracker.window(), nullptr);
  // The 8 is the value of ERROR_NOT_ENOUGH_MEMORY, passed through GetLastError.
  EXPECT_TRUE(log.Has("Tracker: SetWinEventHook failed (8); polling only"));
}

TEST_F(TrackerTest, ForegroundAndBelongingToTheSim) {
  HWND sim = Sim(u"Sim");
  // Four relations to the simulator: a visible window it owns, a hidden one of its process, a
  // visible one of its process that it does not own, and one of another process.
  HWND dialog =
      model::CreateForeignWindow({.processId = kSimPid, .title = u"dlg", .rect = {0, 0, 10, 10}, .owner = sim});
  HWND hiddenHelper = model::CreateForeignWindow({.processId = kSimPid, .title = u"h", .rect = {}, .visible = false});
  HWND sibling = model::CreateForeignWindow({.processId = kSimPid, .title = u"s", .rect = {0, 0, 10, 10}});
  HWND other = Sim(u"Browser", true, 9000);
  EXPECT_FALSE(SimHasForeground(sim));
  SetForegroundWindow(sibling);
  // The sibling counts here because the process decides, although BelongsToSim rejects it below
  // for being visible and unowned.
  EXPECT_TRUE(SimHasForeground(sim));
  SetForegroundWindow(other);
  EXPECT_FALSE(SimHasForeground(sim));
  EXPECT_TRUE(BelongsToSim(sim, dialog));
  EXPECT_TRUE(BelongsToSim(sim, hiddenHelper));
  EXPECT_FALSE(BelongsToSim(sim, sibling));
  EXPECT_FALSE(BelongsToSim(sim, other));
}

}  // namespace
}  // namespace kivo::overlay_host
