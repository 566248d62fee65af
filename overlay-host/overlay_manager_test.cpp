/*
 * Runs OverlayManager against a modelled Win32 desktop, a recording link and a recording stage,
 * and checks the resulting window order, positions, messages and log lines. The fixture feeds JSON
 * through Handle, as the host does, and Tick advances the model's clock together with the manager.
 * Foreign windows stand for the simulator and other programs. Tests that count calls reset the
 * model's statistics right before the step they measure.
 */
#include "overlay_manager.h"

#include <gtest/gtest.h>

#include "recording_stage.h"
#include "test_support.h"
#include "win32/model.h"

namespace kivo::overlay_host {
namespace {

using namespace win32;
using nlohmann::json;

constexpr DWORD kSimPid = 7000;

// Instance and widget share the id. Fields in extra override the defaults, and without a size
// ParseWidgetSpec supplies 300 by 150.
json Widget(const std::string& id, std::vector<std::string> modes, json extra = json::object()) {
  json w = {{"instance", id}, {"widget", id}, {"modes", modes}, {"offsetX", 10}, {"offsetY", 20}};
  w.update(extra);
  return w;
}

class OverlayManagerTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // All stages write to one shared record, so its counts carry on when the manager replaces a
    // stage.
    manager = std::make_unique<OverlayManager>(link, "kivo-widget://stage/index.html?port=1&token=t",
                                               [this] { return std::make_unique<RecordingStage>(record); });
  }
  void TearDown() override {
    // The manager has to go before the base class tears down, as its windows live in the model.
    manager.reset();
    HostTest::TearDown();
  }
  void Config(bool editMode, json widgets) {
    manager->Handle({{"type", "config"}, {"editMode", editMode}, {"widgets", std::move(widgets)}});
  }
  void Session(bool active, const std::string& mode = "live", bool hide = false) {
    manager->Handle(
        {{"type", "session"}, {"active", active}, {"mode", mode}, {"hideOverlays", hide}, {"windowTitle", "Sim"}});
  }
  // The title equals the windowTitle that Session sends, which is how the tracker can find this
  // window. It is 1280 by 720 at (100, 100) and starts in the foreground, so stacking begins as
  // topmost.
  HWND StartSim() {
    sim = model::CreateForeignWindow(
        {.processId = kSimPid, .threadId = kSimPid + 1, .title = u"Sim", .rect = {100, 100, 1380, 820}});
    SetForegroundWindow(sim);
    return sim;
  }
  // The first pump delivers what became due in the 250 ms, such as cursor timers; the second
  // delivers what the manager's tick caused.
  void Tick() {
    model::AdvanceClock(250);
    model::Pump();
    manager->Tick();
    model::Pump();
  }
  HWND Hwnd(std::size_t i) const { return manager->windows()[i]->hwnd(); }
  // Reads the overlay's own flag, in the order of the manager's windows.
  std::vector<bool> Shown() const {
    std::vector<bool> out;
    for (const auto& w : manager->windows()) out.push_back(w->shown());
    return out;
  }
  static bool Topmost(HWND h) { return (GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }

  RecordingLink link;
  std::shared_ptr<StageRecord> record = std::make_shared<StageRecord>();
  std::unique_ptr<OverlayManager> manager;
  HWND sim = nullptr;
};

// Walks through one session: simulator in front, another program in front, a simulator dialog in
// front, then minimized and restored.
TEST_F(OverlayManagerTest, FollowsTheSimulatorWindow) {
  StartSim();
  HWND browser = model::CreateForeignWindow({.processId = 9000, .title = u"Browser", .rect = {0, 0, 800, 600}});
  SetWindowPos(browser, sim, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);  // just below the sim for now
  Config(false, {Widget("a", {"live"}), Widget("b", {"live", "replay"})});
  EXPECT_EQ(Shown(), (std::vector<bool>{false, false}));  // no session yet
  Session(true);
  ASSERT_EQ(Shown(), (std::vector<bool>{true, true}));
  RECT r;
  GetWindowRect(Hwnd(0), &r);
  // 100 + 10 and 100 + 20: the simulator's corner plus the widget's offsets.
  EXPECT_EQ(std::tie(r.left, r.top), std::make_tuple(110, 120));  // anchored in the sim window
  EXPECT_EQ(model::ZOrder(), (std::vector<HWND>{Hwnd(0), Hwnd(1), sim, browser}));
  EXPECT_TRUE(Topmost(Hwnd(0)) && Topmost(Hwnd(1)));

  // Another program takes the foreground above the sim: the overlays sit just
  // above the sim, beneath that program's window.
  // The sim's own dialog above it is passed over.
  SetWindowPos(browser, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  HWND dialog =
      model::CreateForeignWindow({.processId = kSimPid, .title = u"Setup", .rect = {0, 0, 10, 10}, .owner = sim});
  // The normal band is now browser, dialog, sim. The walk up from the sim skips the dialog and
  // stops at the browser, so the overlays land between browser and dialog.
  SetWindowPos(dialog, browser, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetForegroundWindow(browser);
  model::ResetStats();
  Tick();
  EXPECT_EQ(model::ZOrder(), (std::vector<HWND>{browser, Hwnd(0), Hwnd(1), dialog, sim}));
  EXPECT_FALSE(Topmost(Hwnd(0)) || Topmost(Hwnd(1)));
  EXPECT_EQ(model::GetStats().endDefer, 1);  // one round was enough
  Tick();
  EXPECT_EQ(model::GetStats().endDefer, 1);  // and it holds
  // Foreground in any window of the simulator counts, so the overlays become topmost again.
  SetForegroundWindow(dialog);               // another window of the sim's process
  Tick();
  EXPECT_TRUE(Topmost(Hwnd(0)));
  // Back to the normal band, so that the next step really has to make them topmost once more.
  SetForegroundWindow(browser);
  Tick();

  SetForegroundWindow(sim);
  Tick();
  EXPECT_EQ(model::ZOrder().front(), Hwnd(0));
  EXPECT_TRUE(Topmost(Hwnd(1)));

  // A minimized simulator isn't usable, so the overlays are hidden and fitted to the primary
  // monitor: 0 + 10 and 0 + 20.
  ShowWindow(sim, SW_MINIMIZE);
  Tick();
  EXPECT_EQ(Shown(), (std::vector<bool>{false, false}));
  GetWindowRect(Hwnd(0), &r);
  EXPECT_EQ(std::tie(r.left, r.top), std::make_tuple(10, 20));  // the primary monitor
  ShowWindow(sim, SW_RESTORE);
  Tick();
  EXPECT_EQ(Shown(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(log.Has("OverlayManager: 2 overlays"));
  for (const std::string& m : log.Messages()) EXPECT_EQ(m.find("couldn't be stacked"), std::string::npos) << m;
  // Changes of visibility and stacking alone must not reopen the stage.
  EXPECT_EQ(record->opened, 1);
  EXPECT_EQ(record->url, "kivo-widget://stage/index.html?port=1&token=t");
}

// Covers the case where the walk up from the simulator finds no window to insert behind.
TEST_F(OverlayManagerTest, SimRaisedAboveTheOverlaysWithoutTheForegroundGetsThemBack) {
  StartSim();
  HWND browser = model::CreateForeignWindow({.processId = 9000, .title = u"Browser", .rect = {0, 0, 800, 600}});
  Config(false, {Widget("a", {"live"}), Widget("b", {"live"})});
  Session(true);
  SetForegroundWindow(browser);
  SetWindowPos(browser, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  Tick();
  ASSERT_EQ(model::ZOrder(), (std::vector<HWND>{browser, Hwnd(0), Hwnd(1), sim}));
  // The sim raises itself while the browser keeps the foreground: nothing
  // above the sim, so the overlays go to the top of the normal band.
  SetWindowPos(sim, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // The overlays are not topmost here, so they are inserted at HWND_TOP; HWND_NOTOPMOST would
  // leave them where they are.
  Tick();
  EXPECT_EQ(model::ZOrder(), (std::vector<HWND>{Hwnd(0), Hwnd(1), sim, browser}));
  EXPECT_FALSE(Topmost(Hwnd(0)) || Topmost(Hwnd(1)));
  for (const std::string& m : log.Messages()) EXPECT_EQ(m.find("couldn't be stacked"), std::string::npos) << m;
}

// Each tick still checks the stacking, but the check only reads the window order. One needless
// move per tick would show up here as 240 calls.
TEST_F(OverlayManagerTest, SettledScreenDoesNoWindowPositioning) {
  StartSim();
  Config(false, {Widget("a", {"live"}), Widget("b", {"live"}), Widget("c", {"live"})});
  Session(true);
  model::ResetStats();
  for (int i = 0; i < 240; ++i) Tick();  // 60 s
  const model::Stats stats = model::GetStats();
  EXPECT_EQ(stats.setWindowPos, 0);
  EXPECT_EQ(stats.beginDefer, 0);
  EXPECT_EQ(stats.deferWindowPos, 0);
}

TEST_F(OverlayManagerTest, RestackMovesAllOverlaysInOneBatch) {
  StartSim();
  Config(false, {Widget("a", {"live"}), Widget("b", {"live"}), Widget("c", {"live"})});
  Session(true);
  // The order becomes c, a, b, so the check meets index 2 where it expects 0.
  SetWindowPos(Hwnd(2), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);  // out of order
  model::ResetStats();
  Tick();
  EXPECT_EQ(model::GetStats().beginDefer, 1);
  // All three are deferred, including those in the right order relative to each other, because the
  // whole stack is rebuilt in one batch.
  EXPECT_EQ(model::GetStats().deferWindowPos, 3);
  EXPECT_EQ(model::GetStats().endDefer, 1);
  const std::vector<HWND> z = model::ZOrder();
  EXPECT_EQ(std::vector<HWND>(z.begin(), z.begin() + 3), (std::vector<HWND>{Hwnd(0), Hwnd(1), Hwnd(2)}));
}

// Checks both halves of the rule: silence while failures continue, and a fresh warning after a
// success in between.
TEST_F(OverlayManagerTest, StackingFailureWarnsOncePerStreak) {
  StartSim();
  Config(false, {Widget("a", {"live"}), Widget("b", {"live"})});
  Session(true);
  Tick();  // the tracker settles, so each tick below restacks once
  const std::string warning = "OverlayManager: the overlays couldn't be stacked topmost (error 5)";
  const auto failingTick = [&] {
    // Only the next call fails. The batch is rejected as a whole, so no overlay moves and the
    // manager doesn't try a second round.
    model::FailNext(model::Call::EndDeferWindowPos, 5);
    model::ResetStats();
    Tick();
    EXPECT_EQ(model::GetStats().endDefer, 1);     // one try, and it failed
    EXPECT_EQ(model::ZOrder().front(), Hwnd(1));  // still out of order
  };
  SetWindowPos(Hwnd(1), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  for (int tick = 0; tick < 3; ++tick) failingTick();  // one streak of three failures
  EXPECT_EQ(log.Count(warning), 1);
  // This success clears the remembered failure; without it the second streak would log nothing and
  // the count would stay 1.
  Tick();  // stacks again: the streak ends
  EXPECT_EQ(model::ZOrder().front(), Hwnd(0));
  SetWindowPos(Hwnd(1), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  failingTick();
  failingTick();
  EXPECT_EQ(log.Count(warning), 2);
}

// No simulator and no session exist here, yet the widget shows. The one without modes doesn't.
TEST_F(OverlayManagerTest, EditModeShowsOnPrimaryMonitorAndDragSendsPlacement) {
  Config(true, {Widget("a", {"live"}), Widget("none", {})});
  EXPECT_EQ(Shown(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(Topmost(Hwnd(0)));
  RECT r;
  GetWindowRect(Hwnd(0), &r);
  ASSERT_EQ(std::tie(r.left, r.top), std::make_tuple(10, 20));
  // The widget covers (10, 20) to (310, 170), so the press is well away from the resize border.
  model::MouseButton({100, 100}, true);  // the interior moves
  model::Pump();
  model::MouseMove({130, 90});
  model::Pump();
  model::MouseButton({130, 90}, false);
  model::Pump();
  ASSERT_EQ(link.sent.size(), 1u);
  // The drag moves by +30 and -10, so offsets 10, 20 become 40, 10. One message for the whole drag
  // shows that it is sent at the end, not per move.
  EXPECT_EQ(link.sent[0], (json{{"type", "placement"},
                                {"instance", "a"},
                                {"anchor", "left"},
                                {"offsetX", 40},
                                {"offsetY", 10},
                                {"width", 300},
                                {"height", 150}}));
}

TEST_F(OverlayManagerTest, SameSetUpdatesInPlaceAndChangedSetRebuilds) {
  StartSim();
  Config(false, {Widget("a", {"live"}), Widget("b", {"live"})});
  Session(true);
  const HWND a = Hwnd(0), b = Hwnd(1);
  // The specs arrive in reverse order with new values for a only, which still counts as the same
  // set.
  Config(false, {Widget("b", {"live"}), Widget("a", {"live"}, {{"settings", {{"x", 1}}}, {"offsetX", 50}})});
  EXPECT_EQ(record->opened, 1);
  EXPECT_EQ(record->settingsPushed, (std::vector<std::string>{"a"}));
  EXPECT_EQ(std::make_pair(Hwnd(0), Hwnd(1)), std::make_pair(a, b));  // order kept
  RECT r;
  // Simulator left 100 plus the new offset 50.
  GetWindowRect(a, &r);
  EXPECT_EQ(r.left, 150);

  // Instance b now names another widget, so the set differs: the stage is opened again, a keeps
  // its window and b gets a new one.
  Config(false, {Widget("a", {"live"}), {{"instance", "b"}, {"widget", "other"}, {"modes", {"live"}}}});
  EXPECT_EQ(record->opened, 2);
  EXPECT_EQ(Hwnd(0), a);
  EXPECT_NE(Hwnd(1), b);
  EXPECT_FALSE(IsWindow(b));
  EXPECT_EQ(record->openedWith, (std::vector<std::string>{"a", "b"}));
}

TEST_F(OverlayManagerTest, ConfigWithoutWidgets) {
  // Nothing existed and nothing is asked for, so no rebuild happens and no count is logged.
  manager->Handle({{"type", "config"}, {"editMode", true}});
  EXPECT_FALSE(log.Has("OverlayManager: 0 overlays"));
  Config(false, {Widget("a", {"live"})});
  // A widgets value that isn't an array reads as an empty list. That removes the existing overlay
  // and closes the stage without opening another.
  manager->Handle({{"type", "config"}, {"widgets", 7}});
  EXPECT_TRUE(manager->windows().empty());
  EXPECT_TRUE(log.Has("OverlayManager: 0 overlays"));
  EXPECT_EQ(record->opened, 1);
  EXPECT_EQ(record->closed, 1);
}

// A widget shows only if the session is active, hiding is off and the widget lists the mode; each
// step changes one or two of these.
TEST_F(OverlayManagerTest, ModesHideOverlaysAndInactiveSessions) {
  StartSim();
  Config(false, {Widget("a", {"live"}), Widget("b", {"live", "replay"})});
  Session(true, "replay");
  EXPECT_EQ(Shown(), (std::vector<bool>{false, true}));
  Session(true, "replay", true);
  EXPECT_EQ(Shown(), (std::vector<bool>{false, false}));
  Session(true, "live");
  EXPECT_EQ(Shown(), (std::vector<bool>{true, true}));
  Session(false, "live");
  EXPECT_EQ(Shown(), (std::vector<bool>{false, false}));
}

TEST_F(OverlayManagerTest, StageTroubles) {
  // A failed open still counts in opened, so the replacement below brings it to 2.
  record->failOpen = true;
  Config(false, {Widget("a", {"live"})});
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0], (json{{"type", "error"}, {"message", "The overlay page could not open"}}));

  record->failOpen = false;
  record->failed = true;
  // The failed stage is replaced within a single tick, after the pixel fallback has been switched
  // on.
  Tick();
  record->failed = false;
  EXPECT_TRUE(Stage::PixelsFallback());
  EXPECT_EQ(record->opened, 2);
  // A healthy stage is left alone on the next tick.
  Tick();
  EXPECT_EQ(record->opened, 2);
}

TEST_F(OverlayManagerTest, MessageTypes) {
  // Type names are case-sensitive. A message that isn't an object reads as having an empty type,
  // and only shutdown returns false.
  EXPECT_TRUE(manager->Handle({{"type", "Config"}}));
  EXPECT_TRUE(manager->Handle(json::array({1})));
  EXPECT_FALSE(manager->Handle({{"type", "shutdown"}}));
  EXPECT_TRUE(log.Has("OverlayManager: unknown message 'Config'"));
  EXPECT_TRUE(log.Has("OverlayManager: unknown message ''"));
}

TEST_F(OverlayManagerTest, ReceivedTextIsLoggedWholeAndEscaped) {
  // The explicit length 13 keeps the text beyond the NUL, which would otherwise end the string.
  manager->Handle({{"type", std::string("con\0fig\nnext\\", 13)}});
  EXPECT_TRUE(log.Has("OverlayManager: unknown message 'con\\u0000fig\\u000Anext\\\\'"));
  // A failed window creation is what brings the instance name into the log.
  model::FailNext(model::Call::CreateWindow, ERROR_NOT_ENOUGH_MEMORY);
  Config(false, {Widget(std::string("a\0b", 3), {"live"})});
  EXPECT_TRUE(log.Has("OverlayManager: no window for 'a\\u0000b'"));
}

// Only the first creation fails, so b takes index 0 and later code sees no gap.
TEST_F(OverlayManagerTest, WidgetWithoutWindowIsLeftOut) {
  model::FailNext(model::Call::CreateWindow, ERROR_NOT_ENOUGH_MEMORY);
  Config(false, {Widget("a", {"live"}), Widget("b", {"live"})});
  ASSERT_EQ(manager->windows().size(), 1u);
  EXPECT_EQ(manager->windows()[0]->spec().instance, "b");
  EXPECT_TRUE(log.Has("OverlayManager: no window for 'a'"));
}

}  // namespace
}  // namespace kivo::overlay_host
