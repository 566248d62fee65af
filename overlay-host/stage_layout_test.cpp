// Slot packing and the stage's layout pass: the shown windows packed tightly,
// page and swapchain resized only beyond their headroom, hidden windows out of
// the packing, and a failed resize; the layouts' numbers and marks, the
// layouts kept until a frame shows one, and a page loaded anew among them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "browser_stage.h"
#include "cef/fake/fake.h"
#include "cef_host.h"
#include "d3d/software.h"
#include "json_helpers.h"
#include "stage_layout.h"
#include "test_support.h"
#include "text.h"

namespace kivo::overlay_host {
namespace {

namespace fs = std::filesystem;

// In the first case one row of 908x150, 136200, beats three rows of 300x458, 137400. In the third,
// rows of 400 put the 100x30 window on a fifth row, 400x346 or 138400; rows of 408 let it share
// the fourth, and 404x312 is 126048.
TEST(SlotPacking, WorkedSizes) {
  struct Case {
    const char* name;
    std::vector<Extent> sizes;
    std::vector<SlotRect> slots;
    Extent extent;
  } cases[] = {
      {"three 300x150 in one row, a gap apart",
       {{300, 150}, {300, 150}, {300, 150}},
       {{0, 0, 300, 150}, {304, 0, 300, 150}, {608, 0, 300, 150}},
       {908, 150}},
      {"the tallest first; the given order kept in the slots",
       {{100, 20}, {100, 60}},
       {{0, 64, 100, 20}, {0, 0, 100, 60}},
       {100, 84}},
      {"the narrowest rows span least here; two short windows share one",
       {{400, 100}, {400, 100}, {300, 40}, {100, 30}, {396, 60}},
       {{0, 0, 400, 100}, {0, 104, 400, 100}, {0, 272, 300, 40}, {304, 272, 100, 30}, {0, 208, 396, 60}},
       {404, 312}},
      {"a window wider than a row stays alone on it",
       {{3000, 10}, {100, 10}},
       {{0, 0, 3000, 10}, {0, 14, 100, 10}},
       {3000, 24}},
      {"sizes below 1 count as 1", {{0, -5}}, {{0, 0, 1, 1}}, {1, 1}},
      {"no windows: 1x1", {}, {}, {1, 1}},
  };
  for (const Case& c : cases) {
    const Packing p = PackSlots(c.sizes);
    EXPECT_EQ(p.slots, c.slots) << c.name;
    EXPECT_EQ(p.extent, c.extent) << c.name;
  }
}

// Checks the packing by its rules, not by fixed positions: sizes kept, slots inside the extent,
// each pair a gap apart, and little waste. The widgets' own area is 499440, so the span must stay
// below 624300.
TEST(SlotPacking, EightWidgetsSpanLittleMoreThanTheirOwnArea) {
  const std::vector<Extent> sizes = {{480, 88},  {460, 140}, {620, 150}, {180, 180},
                                     {250, 224}, {580, 130}, {340, 250}, {300, 170}};
  const Packing p = PackSlots(sizes);
  std::int64_t own = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const SlotRect& r = p.slots[i];
    EXPECT_EQ(r.width, sizes[i].width);
    EXPECT_EQ(r.height, sizes[i].height);
    EXPECT_LE(r.x + r.width, p.extent.width);
    EXPECT_LE(r.y + r.height, p.extent.height);
    for (std::size_t j = 0; j < i; ++j) {
      const SlotRect& o = p.slots[j];
      const bool apart = r.x >= o.x + o.width + kSlotGap || o.x >= r.x + r.width + kSlotGap ||
                         r.y >= o.y + o.height + kSlotGap || o.y >= r.y + r.height + kSlotGap;
      EXPECT_TRUE(apart) << i << " and " << j << " overlap or touch";
    }
    own += std::int64_t{r.width} * r.height;
  }
  // Their rows of 2048 with headroom spanned 2048x768, three times their area.
  EXPECT_LT(std::int64_t{p.extent.width} * p.extent.height, own * 5 / 4);
}

// Whether the page shrinks is judged with headroom. 400x150 would get 512x192, twice which is
// 196608, more than the page's 147456, so the page stays. 300x150 would get 384x192, twice which
// is just 147456, so it shrinks.
TEST(SlotPacking, ThePageKeepsItsSizeWhileThePackingFitsIt) {
  struct Case {
    const char* name;
    Extent page, packed, want;
  } cases[] = {
      {"a first page", {1, 1}, {604, 150}, {768, 192}},
      {"fits: kept", {768, 192}, {700, 150}, {768, 192}},
      {"outgrown in width", {768, 192}, {769, 150}, {1024, 192}},
      {"outgrown in height", {768, 192}, {604, 193}, {768, 256}},
      {"needs more than half: kept", {768, 192}, {400, 150}, {768, 192}},
      {"needs half or less: shrinks", {768, 192}, {300, 150}, {384, 192}},
  };
  for (const Case& c : cases) EXPECT_EQ(FitPage(c.page, c.packed), c.want) << c.name;
  // A quarter more than the largest 32-bit value does not fit, so the result is held at that value
  // instead of wrapping.
  EXPECT_EQ(WithHeadroom(std::numeric_limits<std::int32_t>::max()), std::numeric_limits<std::int32_t>::max());
}

// Each case paints a whole mark, damages it where it has a spoil, and reads it back, so PaintMark
// and ReadMark must agree on the byte order.
TEST(LayoutMarks, NumbersWrapWithinTheMarkAndOnlyAWholeMarkNamesOne) {
  EXPECT_EQ(NextLayoutNumber(0), 1u);
  EXPECT_EQ(NextLayoutNumber(41), 42u);
  EXPECT_EQ(NextLayoutNumber(0xFFFFFE), 0xFFFFFFu);
  EXPECT_EQ(NextLayoutNumber(0xFFFFFF), 1u) << "past 24 bits: 1, never 0";
  struct Case {
    const char* name;
    std::uint32_t number;
    std::function<void(std::uint8_t* first, std::uint8_t* second)> spoil;
    int height;
    std::optional<std::uint32_t> read;
  } cases[] = {
      {"whole", 0x123456, nullptr, 2, 0x123456},
      {"the highest", 0xFFFFFF, nullptr, 2, 0xFFFFFF},
      {"number 0 names none", 0, nullptr, 2, std::nullopt},
      {"a translucent first pixel", 7, [](std::uint8_t* a, std::uint8_t*) { a[3] = 0xFE; }, 2, std::nullopt},
      {"a translucent second pixel", 7, [](std::uint8_t*, std::uint8_t* b) { b[3] = 0x80; }, 2, std::nullopt},
      {"not the complement", 7, [](std::uint8_t*, std::uint8_t* b) { b[1] ^= 1; }, 2, std::nullopt},
      {"a clear page", 7, [](std::uint8_t* a, std::uint8_t* b) { std::fill_n(a, 4, 0), std::fill_n(b, 4, 0); }, 2,
       std::nullopt},
      {"a page one row high", 7, nullptr, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> page(3 * 2 * 4, 0);
    PaintMark(page.data(), 3, c.number);
    if (c.spoil) c.spoil(&page[0], &page[3 * 4]);
    // The buffer has two rows even where the height says one, so that case rests on the height
    // check alone.
    EXPECT_EQ(ReadMark(page.data(), 3 * 4, 3, c.height), c.read) << c.name;
  }
  EXPECT_EQ(ReadMark(nullptr, 12, 3, 2), std::nullopt);
}

// Runs BrowserStage on the fake browser and the software device. A test adds windows, calls Open,
// changes windows, then reads LastPush for what the page was told and, after ShowFrame, the slots
// for what the windows show.
class StageLayoutTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    cef::fake::Reset();
    // Frames come as plain pixels, as ShowFrame paints them. The variable outlives a test, so
    // TearDown unsets it.
    setenv("KIVO_OVERLAY_HANDOVER", "pixels", 1);
    // The process id keeps test processes running side by side out of each other's files.
    root = fs::temp_directory_path() / ("kivo-stage-layout-test-" + std::to_string(getpid()));
    fs::remove_all(root);
    // Empty files are enough here; their directories come first because ofstream does not create
    // them.
    for (const fs::path& file :
         {root / "bin" / kHelperFileName, root / "bin" / cef::CefRuntimeLibraryPath(), root / "web/stage/index.html"}) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "";
    }
    ASSERT_TRUE(runtime.Initialize({Utf8ToUtf16((root / "bin").string()), Utf8ToUtf16((root / "web").string()),
                                    Utf8ToUtf16((root / "cache").string()), 50123, false}));
  }
  void TearDown() override {
    // The stage was given raw pointers to the windows, so it goes before them, and the runtime is
    // shut down after both.
    stage.reset();
    windows.clear();
    runtime.Shutdown(1);
    unsetenv("KIVO_OVERLAY_HANDOVER");
    fs::remove_all(root);
    HostTest::TearDown();
  }
  // Call before Open, which hands over the windows present at that time. The reference stays good
  // as more are added, because the vector moves the owning pointers and not the windows.
  OverlayWindow& AddWindow(const std::string& id, int w, int h) {
    windows.push_back(std::make_unique<OverlayWindow>(
        ParseWidgetSpec({{"instance", id}, {"widget", "w"}, {"width", w}, {"height", h}})));
    EXPECT_TRUE(windows.back()->Create());
    windows.back()->FitTo({0, 0, 1920, 1080});
    windows.back()->Show();
    return *windows.back();
  }
  void Open() {
    std::vector<OverlayWindow*> list;
    for (auto& w : windows) list.push_back(w.get());
    stage = std::make_unique<BrowserStage>();
    ASSERT_TRUE(stage->Open(list, "kivo-widget://stage/index.html?port=50123&token=abc"));
    cef::fake::Flush();
    browser = cef::fake::Browsers().back();
    // Announces that this page marks its frames. From then on a resized window's new slot waits
    // for a frame; without this query it is taken at once.
    cef::fake::Query(browser, R"({"type":"marks"})", false);
    subscription = cef::fake::Query(browser, R"({"type":"stage"})", true);
  }
  // Flushes the fake so that a push caused by the change is among the answers when the test looks.
  void Resize(OverlayWindow& w, int width) {
    WidgetSpec spec = w.spec();
    spec.width = width;
    w.Update(spec);
    cef::fake::Flush();
  }
  nlohmann::json LastPush() { return ParseMessage(cef::fake::Answers(browser).back().text); }
  // A frame of the page as the view is now, showing the last layout sent.
  void ShowFrame() { ShowFrame(stage->sentLayout()); }
  // One marked `number` (0: unmarked).
  void ShowFrame(std::uint32_t number) {
    const cef::CefRect view = cef::fake::ViewRect(browser);
    std::vector<std::uint8_t> page(std::size_t(view.width) * view.height * 4, 0);
    if (number != 0) PaintMark(page.data(), view.width, number);
    cef::fake::Paint(browser, view.width, view.height, page);
  }
  // Where a window's slot lies in the layout the frames show; -1 for none.
  std::int32_t ShownX(std::size_t window) {
    for (const BrowserStage::Slot& s : stage->slots())
      if (s.window == windows[window].get()) return s.x;
    return -1;
  }

  fs::path root;
  CefHost runtime;
  std::vector<std::unique_ptr<OverlayWindow>> windows;
  std::unique_ptr<BrowserStage> stage;
  int browser = 0;
  int subscription = 0;
};

// Two windows of 300 need 5 + 300 + 4 + 300 = 609, which with headroom makes a 768 page. The
// widest step, 384, needs 693 and still fits; the narrowest, 200, needs 509, which is too much for
// the page to shrink.
TEST_F(StageLayoutTest, ResizingPacksAgainWithinThePagesHeadroom) {
  OverlayWindow& a = AddWindow("a", 300, 150);
  AddWindow("b", 300, 150);
  Open();
  const int resizes = d3d::software::GetStats().resizes;
  for (int width : {200, 250, 384, 210}) {
    Resize(a, width);
    const nlohmann::json layout = LastPush();
    EXPECT_EQ(layout["width"], 768);
    EXPECT_EQ(layout["number"], stage->sentLayout());
    EXPECT_EQ(layout["widgets"][0]["x"], kSlotsLeft) << "right of the mark's column and a gap";
    EXPECT_EQ(layout["widgets"][0]["width"], width);
    EXPECT_EQ(layout["widgets"][1]["x"], kSlotsLeft + width + kSlotGap) << "b follows a, a gap after it";
    ShowFrame();
    ASSERT_EQ(stage->slots().size(), 2u);
    EXPECT_EQ(stage->slots()[1].x, kSlotsLeft + width + kSlotGap);
  }
  EXPECT_EQ(d3d::software::GetStats().resizes, resizes);
  EXPECT_EQ(cef::fake::Calls(browser).resized, 0);

  Resize(a, 500);  // 809 wide: the page grows, with headroom
  const nlohmann::json layout = LastPush();
  EXPECT_EQ(layout["width"], 1024);
  EXPECT_EQ(layout["widgets"][1]["x"], kSlotsLeft + 504);
  EXPECT_EQ(d3d::software::GetStats().resizes, resizes + 1);
  EXPECT_EQ(cef::fake::Calls(browser).resized, 1);
  EXPECT_EQ(cef::fake::ViewRect(browser).width, 1024);
  EXPECT_TRUE(log.Has("Stage: 2 slots on a 1024x192 page"));
}

// The page is sized for all windows, the slots only for the shown ones. One window of 300 alone
// would need 305, a 384 page, just small enough for a shrink, so the width of 768 proves that
// hidden windows still count.
TEST_F(StageLayoutTest, HiddenWindowsGiveUpTheirSlots) {
  OverlayWindow& a = AddWindow("a", 300, 150);
  OverlayWindow& b = AddWindow("b", 300, 150);
  Open();
  const int resizes = d3d::software::GetStats().resizes;
  a.Hide();
  cef::fake::Flush();
  nlohmann::json layout = LastPush();
  ASSERT_EQ(layout["widgets"].size(), 1u);
  EXPECT_EQ(layout["widgets"][0]["instance"], "b");
  EXPECT_EQ(layout["widgets"][0]["x"], kSlotsLeft) << "b takes the room a left";
  EXPECT_EQ(layout["width"], 768) << "the page keeps room for both";
  ShowFrame();
  ASSERT_EQ(stage->slots().size(), 1u);
  EXPECT_EQ(stage->slots()[0].window, &b);
  EXPECT_EQ(cef::fake::Calls(browser).hidden.back(), false);
  b.Hide();
  cef::fake::Flush();
  layout = LastPush();
  EXPECT_TRUE(layout["widgets"].empty());
  EXPECT_EQ(cef::fake::Calls(browser).hidden.back(), true);
  // No frame is painted before this check: the slots empty without waiting for one.
  EXPECT_TRUE(stage->slots().empty());
  a.Show();
  cef::fake::Flush();
  layout = LastPush();
  ASSERT_EQ(layout["widgets"].size(), 1u);
  EXPECT_EQ(layout["widgets"][0]["instance"], "a");
  EXPECT_EQ(layout["widgets"][0]["x"], kSlotsLeft);
  EXPECT_EQ(cef::fake::Calls(browser).hidden.back(), false);
  EXPECT_EQ(d3d::software::GetStats().resizes, resizes) << "showing and hiding never resize the page";
  EXPECT_EQ(cef::fake::Calls(browser).resized, 0);
}

// The first window needs 305, a page of 384; at 1000 it needs 1005, which asks for 1280. When that
// fails, the view, the slots and the page's last layout all stay as they were, so they still
// agree.
TEST_F(StageLayoutTest, FailedResizeKeepsTheOldSlotsAndPushesNothing) {
  OverlayWindow& a = AddWindow("a", 300, 150);
  Open();
  const std::size_t answers = cef::fake::Answers(browser).size();
  d3d::software::Fail(d3d::software::Step::ResizeBuffers, static_cast<d3d::HRESULT>(0x887A0005u));
  Resize(a, 1000);
  EXPECT_TRUE(log.Has("Stage: swapchain resize to 1280x192 failed (0x887A0005)"));
  EXPECT_EQ(cef::fake::Answers(browser).size(), answers);
  ASSERT_EQ(stage->slots().size(), 1u);
  EXPECT_EQ(stage->slots()[0].width, 300);
  EXPECT_EQ(cef::fake::ViewRect(browser).width, 384);
}

// The steps run in order on one stage, each from where the last one left it. A frame moves the
// windows only to a layout still kept; once sent[40] is shown, the older sent[30] no longer
// counts.
TEST_F(StageLayoutTest, TheWindowsTakeTheLayoutAFrameNamesOfThoseStillKept) {
  OverlayWindow& a = AddWindow("a", 300, 150);
  AddWindow("b", 300, 150);
  Open();
  ShowFrame();
  const std::uint32_t first = stage->shownLayout();
  // More layouts than the host keeps while no frame shows one: a page that
  // stopped drawing.
  std::vector<std::uint32_t> sent;
  for (int i = 0; i < 70; ++i) {
    Resize(a, 200 + i);
    sent.push_back(stage->sentLayout());
  }
  // Step i made the first window 200 + i wide, so for i = 40 the second lies at 5 + 240 + 4 = 249.
  const auto bAt = [](int i) { return kSlotsLeft + 200 + i + kSlotGap; };
  struct Step {
    const char* name;
    std::uint32_t mark;
    std::uint32_t shown;
    std::int32_t x;
  } steps[] = {
      {"the first sent since, no longer kept", sent[0], first, kSlotsLeft + 300 + kSlotGap},
      {"one kept", sent[40], sent[40], bAt(40)},
      {"an older one, late", sent[30], sent[40], bAt(40)},
      {"the one shown again", sent[40], sent[40], bAt(40)},
      {"none", 0, sent[40], bAt(40)},
      {"one never sent", sent.back() + 1, sent[40], bAt(40)},
      {"the newest", sent.back(), sent.back(), bAt(69)},
  };
  for (const Step& step : steps) {
    ShowFrame(step.mark);
    EXPECT_EQ(stage->shownLayout(), step.shown) << step.name;
    EXPECT_EQ(ShownX(1), step.x) << step.name;
  }
}

// Both cases run on one browser, which ends and loads again with layouts still waiting for a
// frame. The page that comes back is sent the last layout, so its first frame is taken to show
// that one even without a mark.
TEST_F(StageLayoutTest, APageLoadedAnewMidQueueHasTheLastLayoutWhetherItMarksOrNot) {
  OverlayWindow& a = AddWindow("a", 300, 150);
  AddWindow("b", 300, 150);
  Open();
  ShowFrame();
  struct Case {
    const char* name;
    bool marks;
  } cases[] = {{"a page that marks its frames", true}, {"one that never does", false}};
  int width = 200;
  for (const Case& c : cases) {
    const std::uint32_t shown = stage->shownLayout();
    const std::int32_t before = ShownX(1);
    // Two layouts go out with no frame between, so the windows lag behind the page when the
    // renderer ends.
    Resize(a, width += 10);
    Resize(a, width += 10);
    ASSERT_NE(stage->sentLayout(), shown) << c.name;
    EXPECT_EQ(ShownX(1), before) << c.name << ": the windows wait for a frame";
    cef::fake::Crash(browser, cef::TS_PROCESS_CRASHED, 1, "test");
    // A later end has its reload a second later.
    if (&c != &cases[0]) {
      // Slept for real and past the second, so that the reload is due when Poll looks.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      stage->Poll();
    }
    if (c.marks) cef::fake::Query(browser, R"({"type":"marks"})", false);
    const int again = cef::fake::Query(browser, R"({"type":"stage"})", true);
    const std::vector<cef::fake::Answer> answers = cef::fake::Answers(browser);
    // Searched from the end for the newest answer to the new query; older answers belong to the
    // page before.
    const auto last = std::find_if(answers.rbegin(), answers.rend(), [&](const auto& x) { return x.query == again; });
    ASSERT_NE(last, answers.rend()) << c.name;
    EXPECT_EQ(ParseMessage(last->text)["number"], stage->sentLayout()) << c.name << ": the last layout again";
    ShowFrame(0);
    EXPECT_EQ(ShownX(1), kSlotsLeft + width + kSlotGap) << c.name << ": the windows are where the page will draw";
    Resize(a, width += 10);
    if (!c.marks) {
      EXPECT_EQ(ShownX(1), kSlotsLeft + width + kSlotGap) << c.name << ": every layout taken at once";
      continue;
    }
    // Past its first frame, a page that marks must name a layout: the second window stays where
    // the width before the last 10 put it.
    ShowFrame(0);
    EXPECT_EQ(ShownX(1), kSlotsLeft + width - 10 + kSlotGap) << c.name << ": an unmarked frame passed over";
    ShowFrame();
    EXPECT_EQ(ShownX(1), kSlotsLeft + width + kSlotGap) << c.name;
  }
}

}  // namespace
}  // namespace kivo::overlay_host
