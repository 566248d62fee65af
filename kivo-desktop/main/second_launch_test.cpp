// What the running program does with its window when it is launched again,
// and says it did.
#include <gtest/gtest.h>

#include "main/program.h"
#include "pkg/services/telemetryupload/bindings.h"
#include "pkg/services/telemetryupload/client.h"
#include "webview/models.h"
#include "webview/single_instance.h"

namespace kivo::main {
namespace {

using webview::HandOver;
using webview::WindowState;

TEST(SecondLaunchTest, TheWindowComesToTheFrontUnlessItIsHiddenInTheTray) {
  struct Case {
    const char* name;
    void (*put)(webview::Window&);
    HandOver did;
    WindowState after;
    bool focused;
  };
  const Case cases[] = {
      {"shown", [](webview::Window&) {}, HandOver::kBroughtToFront, WindowState::kNormal, true},
      {"minimised", [](webview::Window& w) { w.Minimise(); }, HandOver::kBroughtToFront, WindowState::kNormal, true},
      {"maximised", [](webview::Window& w) { w.Maximise(); }, HandOver::kBroughtToFront, WindowState::kNormal, true},
      {"full screen", [](webview::Window& w) { w.Fullscreen(); }, HandOver::kBroughtToFront, WindowState::kNormal,
       true},
      {"hidden in the tray", [](webview::Window& w) { w.Hide(); }, HandOver::kStaysInTray, WindowState::kHidden, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    webview::WindowModel window(1, nullptr);
    p.window = &window;
    c.put(window);
    EXPECT_EQ(ShowForSecondLaunch(p), c.did);
    EXPECT_EQ(window.State(), c.after);
    EXPECT_EQ(window.Focused(), c.focused);
  }
}

TEST(SecondLaunchTest, BeforeTheWindowAndWhileQuittingNothingIsDone) {
  Program p;
  EXPECT_EQ(ShowForSecondLaunch(p), HandOver::kStarting);
  webview::WindowModel window(1, nullptr);
  window.Minimise();
  p.window = &window;
  p.quitting = true;
  EXPECT_EQ(ShowForSecondLaunch(p), HandOver::kQuitting);
  EXPECT_EQ(window.State(), WindowState::kMinimised);
}

}  // namespace
}  // namespace kivo::main
