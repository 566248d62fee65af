/*
 * Checks how widget specs are parsed and how overlay windows size, place and feed input, using a
 * simulated desktop and a software compositor. The fixture's Make builds a window from JSON and
 * collects its pointer and placement callbacks in two vectors. A test that needs its own monitors
 * sets them before making the window, then fits it to a target, moves the simulated mouse or clock
 * and pumps messages so the handlers run before results are compared. Expected rectangles are in
 * pixels, spec sizes and offsets in DIPs.
 */
#include "overlay_window.h"

#include <gtest/gtest.h>

#include <climits>

#include "d3d/software.h"
#include "gpu_device.h"
#include "test_support.h"
#include "win32/model.h"

namespace kivo::overlay_host {
namespace {

using namespace win32;
using nlohmann::json;
using Event = OverlayWindow::PointerEvent;

TEST(ParseWidgetSpec, DefaultsClampsAndTruncation) {
  struct Case {
    const char* name;
    json input;
    std::function<void(const WidgetSpec&)> check;
  } cases[] = {
      {"defaults", json::object(),
       [](const WidgetSpec& s) {
         EXPECT_EQ(s.title, "");
         EXPECT_EQ(s.anchor, Anchor::kLeft);
         EXPECT_EQ(std::tie(s.offsetX, s.offsetY, s.width, s.height), std::make_tuple(0, 0, 300, 150));
         EXPECT_EQ(std::tie(s.minWidth, s.minHeight, s.maxHeight), std::make_tuple(50, 30, 0));
         EXPECT_EQ(s.minAspectRatio, 0.0f);
         EXPECT_EQ(s.settings, json::object());
       }},
      {"title falls back to the widget",
       {{"widget", "delta"}},
       [](const WidgetSpec& s) { EXPECT_EQ(s.title, "delta"); }},
      {"width raised to minWidth",
       {{"width", 20}, {"minWidth", 50}},
       [](const WidgetSpec& s) { EXPECT_EQ(s.width, 50); }},
      {"width 10 with minWidth 40",
       {{"width", 10}, {"minWidth", 40}},
       [](const WidgetSpec& s) { EXPECT_EQ(s.width, 40); }},
      {"least values clamp",
       {{"minWidth", 0}, {"minHeight", -3}, {"maxHeight", -5}, {"minAspectRatio", -1}},
       [](const WidgetSpec& s) {
         // Least sizes of 0 and -3 are raised to 1, while a negative maxHeight or aspect ratio
         // becomes 0.
         EXPECT_EQ(std::tie(s.minWidth, s.minHeight, s.maxHeight), std::make_tuple(1, 1, 0));
         EXPECT_EQ(s.minAspectRatio, 0.0f);
       }},
      {"offsets truncate toward zero",
       {{"offsetX", 12.9}, {"offsetY", -12.9}},
       [](const WidgetSpec& s) { EXPECT_EQ(std::tie(s.offsetX, s.offsetY), std::make_tuple(12, -12)); }},
      {"huge numbers are clamped",
       {{"offsetX", 1e300}, {"offsetY", -1e300}, {"width", 1e12}, {"minHeight", 18446744073709551615u}},
       [](const WidgetSpec& s) {
         EXPECT_EQ(std::tie(s.offsetX, s.offsetY), std::make_tuple(kMaxDipOffset, -kMaxDipOffset));
         // 2^64 - 1 is cut to 16384 as minHeight, and the default height of 150 is then raised to
         // that minimum, so the third value reads 16384 as well.
         EXPECT_EQ(std::tie(s.width, s.minHeight, s.height), std::make_tuple(kMaxDipSize, kMaxDipSize, kMaxDipSize));
       }},
      {"huge aspect ratio stays finite",
       {{"minAspectRatio", 1e300}},
       [](const WidgetSpec& s) { EXPECT_EQ(s.minAspectRatio, 1e6f); }},
      {"anchors are exact", {{"anchor", "Right"}}, [](const WidgetSpec& s) { EXPECT_EQ(s.anchor, Anchor::kLeft); }},
      {"center", {{"anchor", "center"}}, [](const WidgetSpec& s) { EXPECT_EQ(s.anchor, Anchor::kCenter); }},
      {"right", {{"anchor", "right"}}, [](const WidgetSpec& s) { EXPECT_EQ(s.anchor, Anchor::kRight); }},
      {"only string modes",
       {{"modes", {"live", 3, "replay"}}},
       [](const WidgetSpec& s) {
         // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
         // comma inside the braces.
         EXPECT_EQ(s.modes, (std::vector<std::string>{"live", "replay"}));
       }},
      {"modes not an array", {{"modes", "live"}}, [](const WidgetSpec& s) { EXPECT_TRUE(s.modes.empty()); }},
      {"numbers as text take the default", {{"width", "100"}}, [](const WidgetSpec& s) { EXPECT_EQ(s.width, 300); }},
      {"settings not an object", {{"settings", 5}}, [](const WidgetSpec& s) { EXPECT_EQ(s.settings, json::object()); }},
      {"settings kept",
       {{"settings", {{"a", 1}}}},
       [](const WidgetSpec& s) {
         EXPECT_EQ(s.settings, (json{{"a", 1}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(ParseWidgetSpec(c.input));
  }
}

class OverlayWindowTest : public HostTest {
 protected:
  // Overwrites instance and widget, so a test's JSON need not carry them. The callbacks are
  // attached after Create and hold the fixture's address: nothing sent during creation is
  // recorded, and the window must not outlive the fixture. No target is set, so tests of placement
  // call FitTo themselves.
  std::unique_ptr<OverlayWindow> Make(json spec) {
    spec["instance"] = "delta";
    spec["widget"] = "delta";
    auto w = std::make_unique<OverlayWindow>(ParseWidgetSpec(spec));
    EXPECT_TRUE(w->Create());
    w->onPointer = [this](Event e, int x, int y, bool held) { events.push_back({e, x, y, held}); };
    w->onPlacement = [this](OverlayWindow& window) { placements.push_back(window.spec()); };
    return w;
  }
  static RECT Rect(const OverlayWindow& w) {
    RECT r;
    GetWindowRect(w.hwnd(), &r);
    return r;
  }
  // One onPointer call; the defaulted equality lets a test compare the whole event sequence at
  // once, so an extra, missing or reordered event fails it.
  struct Pointer {
    Event event;
    int x, y;
    bool held;
    bool operator==(const Pointer&) const = default;
  };
  std::vector<Pointer> events;
  std::vector<WidgetSpec> placements;
};

TEST_F(OverlayWindowTest, NativeWindowTakesTheTitleOrTheWidget) {
  // The accented title checks that the spec's narrow text reaches the window as UTF-16; the empty
  // spec has no title and falls back to the widget.
  for (auto [spec, title] : {std::pair{json::object(), u"delta"}, {json{{"title", "D\u00e9lta"}}, u"D\u00e9lta"}}) {
    auto w = Make(spec);
    WCHAR buffer[64];
    const int n = GetWindowTextW(w->hwnd(), buffer, 64);
    EXPECT_EQ(std::u16string(buffer, static_cast<std::size_t>(n)), title);
  }
}

TEST_F(OverlayWindowTest, AspectRuleSizesTheWindow) {
  // A least aspect ratio caps the height at width / ratio: 400 / 2 = 200, so 300 is cut to 200. In
  // the second window minHeight 250 is above that cap and wins.
  EXPECT_EQ(Rect(*Make({{"width", 400}, {"height", 300}, {"minAspectRatio", 2}, {"minHeight", 30}})),
            (RECT{0, 0, 400, 200}));
  EXPECT_EQ(Rect(*Make({{"width", 400}, {"height", 300}, {"minAspectRatio", 2}, {"minHeight", 250}})),
            (RECT{0, 0, 400, 250}));
}

TEST_F(OverlayWindowTest, ScaleFollowsTheMonitorNearestTheTarget) {
  model::SetMonitors({{{0, 0, 1920, 1080}, 144, true}, {{1920, 0, 3840, 1080}, 96, false}});
  model::SetSystemDpi(144);
  auto w = Make({{"offsetX", 20}, {"offsetY", 10}});
  // Before there is a target, the primary monitor's scale applies, 144 / 96 = 1.5, giving 300 x
  // 1.5 = 450 by 225, and the offsets are not yet used.
  EXPECT_EQ(Rect(*w), (RECT{0, 0, 450, 225}));
  w->FitTo({0, 0, 1920, 1080});
  // Offsets scale as well: 20 x 1.5 = 30 and 10 x 1.5 = 15. On the second monitor the scale is 1,
  // so the left edge is 1920 + 20 = 1940 and the width is back to 300.
  EXPECT_EQ(Rect(*w), (RECT{30, 15, 480, 240}));
  w->FitTo({1920, 0, 3840, 1080});
  EXPECT_EQ(Rect(*w), (RECT{1940, 10, 2240, 160}));
  // Changing monitors must leave the DIP values alone, or rounding would build up in the spec with
  // each move.
  EXPECT_EQ(std::tie(w->spec().width, w->spec().height, w->spec().offsetX), std::make_tuple(300, 150, 20));
}

// The offset is added to the anchored edge, so a right anchor needs a negative one to stay inside:
// 1920 - 400 - 10 = 1510. Centering takes half the spare width, (1921 - 400) / 2 = 760, and a
// window wider than its target gets a negative half, (100 - 401) / 2 = -150.
TEST_F(OverlayWindowTest, AnchorsPlaceWithinTheTarget) {
  struct Case {
    const char* anchor;
    int offsetX;
    RECT target;
    int width;
    LONG left;
  } cases[] = {
      {"right", -10, {0, 0, 1920, 1080}, 400, 1510},
      {"right", -10, {100, 0, 2020, 1080}, 400, 1610},
      {"center", 0, {0, 0, 1921, 1080}, 400, 760},
      {"center", 0, {0, 0, 100, 100}, 401, -150},  // the half truncates toward zero
      {"left", 7, {50, 0, 1000, 100}, 400, 57},
  };
  for (const Case& c : cases) {
    auto w = Make({{"anchor", c.anchor}, {"offsetX", c.offsetX}, {"width", c.width}});
    w->FitTo(c.target);
    EXPECT_EQ(Rect(*w).left, c.left) << c.anchor << " " << c.offsetX;
  }
}

// At scale 2 the clamped offset of 1000000 DIPs is 2000000 pixels and the default size is 600 x
// 300. The right anchor thus starts at 1920 - 600 + 2000000. In the center case the sum passes
// INT_MAX, so both side edges stop there and the expected rectangle has no width.
TEST_F(OverlayWindowTest, HugeOffsetsPlaceAtTheClampedOffsetWithoutOverflow) {
  model::SetMonitors({{{0, 0, 1920, 1080}, 192, true}});
  model::SetSystemDpi(192);
  struct Case {
    const char* anchor;
    double offsetX, offsetY;
    RECT target;
    RECT want;
  } cases[] = {
      {"right", 4e9, 4e9, {0, 0, 1920, 1080}, {2000000 + 1320, 2000000, 2000000 + 1920, 2000300}},
      {"left", -4e9, -1e300, {-1000, -1000, 0, 0}, {-2001000, -2001000, -2000400, -2000700}},
      {"center", INT_MAX, INT_MIN, {INT_MAX - 100, 0, INT_MAX, 100}, {INT_MAX, -2000000, INT_MAX, -1999700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchor);
    auto w = Make({{"anchor", c.anchor}, {"offsetX", c.offsetX}, {"offsetY", c.offsetY}});
    w->FitTo(c.target);
    EXPECT_EQ(Rect(*w), c.want);
    // Looking at the sign is enough because each offset in the table lies beyond the limit.
    const auto clamped = [](double offset) { return offset > 0 ? kMaxDipOffset : -kMaxDipOffset; };
    EXPECT_EQ(std::tie(w->spec().offsetX, w->spec().offsetY), std::make_tuple(clamped(c.offsetX), clamped(c.offsetY)));
  }
}

TEST_F(OverlayWindowTest, EditModeDragReportsPlacementFromTheFinalRectangle) {
  // The window spans 1510 to 1910, so a press at 1512 lands on its left border. Dragging 100
  // pixels left makes it 500 wide with the right edge still at 1910, which is why the reported
  // offsetX stays -10.
  auto w = Make({{"anchor", "right"}, {"offsetX", -10}, {"width", 400}, {"height", 150}});
  w->SetEditMode(true);
  w->FitTo({0, 0, 1920, 1080});
  w->Show();
  model::MouseButton({1512, 50}, true);  // the left border
  model::Pump();
  model::MouseMove({1412, 50});
  model::Pump();
  // A spec arriving in mid-drag must not move the window under the user's hand; the rectangle at
  // release decides the size and the one placement reported.
  w->Update(ParseWidgetSpec({{"instance", "delta"},
                             {"widget", "delta"},
                             {"anchor", "right"},
                             {"offsetX", -10},
                             {"width", 100}}));  // the drag wins
  model::MouseButton({1412, 50}, false);
  model::Pump();
  EXPECT_EQ(Rect(*w), (RECT{1410, 0, 1910, 150}));
  // An assertion that stops the test, since the next line reads placements[0].
  ASSERT_EQ(placements.size(), 1u);
  EXPECT_EQ(std::tie(placements[0].width, placements[0].height, placements[0].offsetX, placements[0].offsetY),
            std::make_tuple(500, 150, -10, 0));
}

TEST_F(OverlayWindowTest, PageSizeRequestResizesWithinLimitsAndSendsOnePlacement) {
  model::SetMonitors({{{0, 0, 1920, 1080}, 192, true}});
  auto w = Make({{"maxHeight", 100}});
  w->FitTo({0, 0, 1920, 1080});
  // The message carries the wanted size in pixels, width first. At scale 2 the width of 1000
  // becomes 500 DIPs, and the height is held to maxHeight, 100 DIPs or 200 pixels.
  PostMessageW(w->hwnd(), WM_APP + 1, 1000, 1000);
  model::Pump();
  EXPECT_EQ(Rect(*w), (RECT{0, 0, 1000, 200}));
  ASSERT_EQ(placements.size(), 1u);
  EXPECT_EQ(std::tie(placements[0].width, placements[0].height), std::make_tuple(500, 100));
  PostMessageW(w->hwnd(), WM_APP + 1, 0x7FFFFFFF, 0x7FFFFFFF);  // saturates, then clamps to the screen
  model::Pump();
  EXPECT_EQ(w->spec().width, 960);
}

// A damaged overlays.json can carry any size: the window stays within its screen.
TEST_F(OverlayWindowTest, AWindowIsNoLargerThanItsScreen) {
  model::SetMonitors({{{0, 0, 1920, 1080}, 192, true}, {{1920, 0, 3200, 720}, 96, false}});
  model::SetSystemDpi(192);
  auto w = Make({{"width", 1e308}, {"height", 1e308}, {"minWidth", 20}});
  EXPECT_EQ(Rect(*w), (RECT{0, 0, 1920, 1080}));
  // The cut is written back to the spec: 1920 x 1080 pixels at scale 2 are 960 x 540 DIPs. After
  // the move to the second monitor the window therefore keeps 960 x 540, now at scale 1, and grows
  // to that screen's 1280 x 720 only when Update asks for more.
  EXPECT_EQ(std::tie(w->spec().width, w->spec().height), std::make_tuple(960, 540));
  w->FitTo({1920, 0, 3200, 720});
  EXPECT_EQ(Rect(*w), (RECT{1920, 0, 2880, 540})) << "the smaller monitor's size in its own pixels";
  w->Update(ParseWidgetSpec({{"instance", "delta"}, {"widget", "delta"}, {"width", 5000}, {"height", 5000}}));
  EXPECT_EQ(Rect(*w), (RECT{1920, 0, 3200, 720}));
  // The primary screen is just 540 DIPs high, yet minHeight 2000 is applied over the screen limit.
  auto tall = Make({{"width", 100}, {"height", 1e308}, {"minHeight", 2000}});
  EXPECT_EQ(tall->spec().height, 2000) << "the manifest's least height still holds";
}

TEST_F(OverlayWindowTest, ClickGivesMovesDownHeldMovesAndUpAtTheLastPosition) {
  auto w = Make({});
  w->FitTo({0, 0, 1920, 1080});
  w->SetInteractiveRegions({{0, 0, 300, 150}});
  w->Show();
  // The cursor poll turns click-through off over the interactive region.
  model::SetCursorPos({10, 10});
  model::AdvanceClock(33);
  model::Pump();
  // The second value is -1 for a move, 1 for a press and 0 for a release. The first move repeats
  // the polled position and adds no event, and the release at (25, 18) is reported at the last
  // move's (20, 15).
  for (auto [p, down] : {std::pair{POINT{10, 10}, -1}, {{10, 10}, 1}, {{20, 15}, -1}, {{25, 18}, 0}}) {
    down < 0 ? model::MouseMove(p) : model::MouseButton(p, down == 1);
    model::Pump();
  }
  EXPECT_EQ(events, (std::vector<Pointer>{{Event::kMove, 10, 10, false},
                                          {Event::kDown, 10, 10, true},
                                          {Event::kMove, 20, 15, true},
                                          {Event::kUp, 20, 15, false}}));
  EXPECT_EQ(GetCapture(), nullptr);
  // With no cursor set by the page, the arrow is used; a cursor given to SetCursor shows from the
  // next mouse move.
  EXPECT_EQ(model::CurrentCursor(), LoadCursorW(nullptr, IDC_ARROW));
  const HCURSOR hand = reinterpret_cast<HCURSOR>(0x1234);
  w->SetCursor(hand);  // the page's cursor
  model::MouseMove({30, 30});
  EXPECT_EQ(model::CurrentCursor(), hand);
}

TEST_F(OverlayWindowTest, EnteringEditModeWhileHeldEndsThePressThenLeaves) {
  auto w = Make({});
  w->FitTo({0, 0, 1920, 1080});
  w->SetInteractiveRegions({{0, 0, 300, 150}});
  w->Show();
  // The cursor poll turns click-through off over the interactive region.
  model::SetCursorPos({10, 10});
  model::AdvanceClock(33);
  model::Pump();
  model::MouseButton({10, 10}, true);
  model::Pump();
  // Drops the hover and the press, leaving just what SetEditMode sends. Those events come within
  // the call itself, so no pump follows; the release must precede the leave, or the page would
  // keep a button held.
  events.clear();
  w->SetEditMode(true);
  EXPECT_EQ(events, (std::vector<Pointer>{{Event::kUp, 10, 10, false}, {Event::kLeave, 0, 0, false}}));
  EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(OverlayWindowTest, CursorPollForwardsHoverAndFlipsClickThroughOnlyOnChange) {
  auto w = Make({});
  w->FitTo({0, 0, 1920, 1080});
  w->Show();
  const auto clickThrough = [&] { return (GetWindowLongW(w->hwnd(), GWL_EXSTYLE) & WS_EX_TRANSPARENT) != 0; };
  EXPECT_TRUE(clickThrough());
  model::SetCursorPos({40, 40});
  model::AdvanceClock(33);
  model::Pump();
  model::AdvanceClock(33);
  model::Pump();  // same position: no second move
  // Hover is forwarded even where no region is interactive, while clicks still pass through.
  EXPECT_EQ(events, (std::vector<Pointer>{{Event::kMove, 40, 40, false}}));
  EXPECT_TRUE(clickThrough());

  // Counting starts after creation and Show, so the five polls over the region must account for a
  // single style write, made when click-through is turned off.
  model::ResetStats();
  w->SetInteractiveRegions({{30, 30, 50, 50}});
  for (int i = 0; i < 5; ++i) {
    model::AdvanceClock(33);
    model::Pump();
  }
  EXPECT_FALSE(clickThrough());
  EXPECT_EQ(model::GetStats().setWindowLong, 1);
  // A point outside the 300 x 150 window ends the hover, which sends a leave and restores
  // click-through.
  model::SetCursorPos({900, 900});
  model::AdvanceClock(33);
  model::Pump();
  EXPECT_TRUE(clickThrough());
  EXPECT_EQ(events.back(), (Pointer{Event::kLeave, 0, 0, false}));
}

TEST_F(OverlayWindowTest, UpdateReportsSettingsAndMovesWithoutRecreating) {
  auto w = Make({{"settings", {{"units", "metric"}}}});
  w->FitTo({0, 0, 1920, 1080});
  const HWND hwnd = w->hwnd();
  json next = {{"instance", "delta"}, {"widget", "delta"}, {"settings", {{"units", "metric"}}}, {"offsetX", 5}};
  // The result speaks of settings alone: a changed offset moves the window but returns false.
  EXPECT_FALSE(w->Update(ParseWidgetSpec(next)));
  EXPECT_EQ(Rect(*w).left, 5);
  next["settings"]["units"] = "imperial";
  EXPECT_TRUE(w->Update(ParseWidgetSpec(next)));
  EXPECT_EQ(w->hwnd(), hwnd);
}

TEST_F(OverlayWindowTest, VisualShowsItsSlotOfTheSwapchain) {
  GpuDevice* gpu = GetGpuDevice();
  ASSERT_NE(gpu, nullptr);
  auto w = Make({{"width", 100}, {"height", 50}});
  d3d::DXGI_SWAP_CHAIN_DESC1 desc;
  desc.Width = 256;
  desc.Height = 64;
  d3d::ComPtr<d3d::IDXGISwapChain1> swapChain;
  ASSERT_EQ(gpu->factory->CreateSwapChainForComposition(gpu->device.Get(), &desc, nullptr, swapChain.GetAddressOf()),
            d3d::S_OK);
  std::vector<std::uint32_t> pixels(256 * 64);
  // Index x without a row term is row 0, so the slot starting at (128, 0) is red in its first row
  // and empty below, which tells a correct offset from a wrong one.
  for (int x = 128; x < 256; ++x) pixels[x] = 0xFF0000FFu;  // row 0, right half red
  d3d::ComPtr<d3d::ID3D11Texture2D> back;
  swapChain->GetBuffer(0, d3d::uuidof<d3d::ID3D11Texture2D>(), reinterpret_cast<void**>(back.GetAddressOf()));
  gpu->context->UpdateSubresource(back.Get(), 0, nullptr, pixels.data(), 256 * 4, 0);
  // Present hands the drawn buffer to the swapchain's visible side, and the visual's new content
  // takes effect only with the Commit after binding.
  swapChain->Present(0, 0);
  ASSERT_TRUE(w->BindToStage(swapChain.Get(), 128, 0, w->pixelWidth(), w->pixelHeight()));
  gpu->composition->Commit();
  const d3d::software::Image image = d3d::software::Compose(w->hwnd(), 100, 50);
  EXPECT_EQ(image.At(0, 0), 0xFF0000FFu);
  EXPECT_EQ(image.At(0, 1), 0u);
}

TEST_F(OverlayWindowTest, AWindowOutlivingTheDeviceDoesNotCreateAnother) {
  auto w = Make({});
  ASSERT_NE(CurrentGpuDevice(), nullptr);
  // The device goes first on purpose: destroying the window afterwards must not ask for a device
  // in a way that creates one. The single log line confirms that just one was ever made.
  ReleaseGpuDevice();
  w.reset();
  EXPECT_EQ(CurrentGpuDevice(), nullptr);
  EXPECT_EQ(log.Count("GpuDevice: shared device on Kivo Software Adapter; hardware GPU scheduling off"), 1);
}

TEST_F(OverlayWindowTest, CompositionFailureIsLoggedAndTheWindowStays) {
  // Set before Make so the failure strikes during Create, which must still return true; the logged
  // 0x8007000E is E_OUTOFMEMORY.
  d3d::software::Fail(d3d::software::Step::CreateVisual, d3d::E_OUTOFMEMORY);
  auto w = Make({});
  EXPECT_NE(w->hwnd(), nullptr);
  EXPECT_TRUE(log.Has("OverlayWindow: composition setup failed (0x8007000E) for 'delta'"));
  EXPECT_FALSE(w->BindToStage(nullptr, 0, 0, 1, 1));
}

}  // namespace
}  // namespace kivo::overlay_host
