// Slot packing and the stage's layout pass: page size, swapchain resizes
// only on outgrowth, bindings and hidden state, and a failed resize.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "browser_stage.h"
#include "cef/fake.h"
#include "cef_host.h"
#include "d3d/software.h"
#include "json_helpers.h"
#include "stage_layout.h"
#include "test_support.h"
#include "text.h"

namespace kivo::overlay_host {
namespace {

namespace fs = std::filesystem;

TEST(SlotPacking, WorkedSizes) {
  struct Case {
    const char* name;
    std::vector<SlotRequest> requests;
    std::vector<SlotRect> slots;
    std::int32_t width, height;
  } cases[] = {
      {"three 300x150 on one row",
       {{300, 150, {}}, {300, 150, {}}, {300, 150, {}}},
       {{0, 0, 384, 192}, {384, 0, 384, 192}, {768, 0, 384, 192}},
       1152,
       192},
      {"1024 + 1024 fill a row, 64 opens the next",
       {{819, 10, {}}, {819, 100, {}}, {1, 1, {}}},
       {{0, 0, 1024, 64}, {1024, 0, 1024, 128}, {0, 128, 64, 64}},
       2048,
       192},
      {"a slot wider than a row stays alone on it",
       {{100, 10, {}}, {3000, 10, {}}, {100, 10, {}}},
       {{0, 0, 128, 64}, {0, 64, 3776, 64}, {0, 128, 128, 64}},
       3776,
       192},
      {"a kept slot never shrinks",
       {{200, 150, SlotRect{0, 0, 384, 192}}, {400, 150, SlotRect{384, 0, 384, 192}}},
       {{0, 0, 384, 192}, {384, 0, 512, 192}},
       896,
       192},
      {"sizes below 2 count as 1", {{0, -5, {}}}, {{0, 0, 64, 64}}, 64, 64},
      {"no windows: a 1x1 page", {}, {}, 1, 1},
  };
  for (const Case& c : cases) {
    const Packing p = PackSlots(c.requests);
    EXPECT_EQ(p.slots, c.slots) << c.name;
    EXPECT_EQ(p.width, c.width) << c.name;
    EXPECT_EQ(p.height, c.height) << c.name;
  }
}

TEST(SlotPacking, OnlyMissingOrOutgrownSlotsPackAgain) {
  const SlotRect slot{0, 0, 384, 192};
  EXPECT_FALSE(NeedsPacking({{200, 100, slot}, {384, 192, slot}}));
  EXPECT_TRUE(NeedsPacking({{200, 100, slot}, {385, 192, slot}}));
  EXPECT_TRUE(NeedsPacking({{200, 100, slot}, {300, 193, slot}}));
  EXPECT_TRUE(NeedsPacking({{200, 100, slot}, {10, 10, {}}}));
  EXPECT_EQ(SlotSize(std::numeric_limits<std::int32_t>::max()), std::numeric_limits<std::int32_t>::max());
}

class StageLayoutTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    cef::fake::Reset();
    setenv("KIVO_OVERLAY_HANDOVER", "pixels", 1);
    root = fs::temp_directory_path() / ("kivo-stage-layout-test-" + std::to_string(getpid()));
    fs::remove_all(root);
    for (const fs::path& file :
         {root / "bin" / kHelperFileName, root / "bin" / cef::CefRuntimeLibraryPath(), root / "web/stage/index.html"}) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "";
    }
    ASSERT_TRUE(runtime.Initialize({Utf8ToUtf16((root / "bin").string()), Utf8ToUtf16((root / "web").string()),
                                    Utf8ToUtf16((root / "cache").string()), 50123, false}));
  }
  void TearDown() override {
    stage.reset();
    windows.clear();
    runtime.Shutdown(1);
    unsetenv("KIVO_OVERLAY_HANDOVER");
    fs::remove_all(root);
    HostTest::TearDown();
  }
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
    subscription = cef::fake::Query(browser, R"({"type":"stage"})", true);
  }
  void Resize(OverlayWindow& w, int width) {
    WidgetSpec spec = w.spec();
    spec.width = width;
    w.Update(spec);
    cef::fake::Flush();
  }
  nlohmann::json LastPush() { return ParseMessage(cef::fake::Answers(browser).back().text); }

  fs::path root;
  CefHost runtime;
  std::vector<std::unique_ptr<OverlayWindow>> windows;
  std::unique_ptr<BrowserStage> stage;
  int browser = 0;
  int subscription = 0;
};

TEST_F(StageLayoutTest, ResizingWithinASlotKeepsThePageAndTheSwapchain) {
  OverlayWindow& a = AddWindow("a", 300, 150);
  AddWindow("b", 300, 150);
  Open();
  const int resizes = d3d::software::GetStats().resizes;
  for (int width : {200, 250, 384, 210}) {
    Resize(a, width);
    const nlohmann::json layout = LastPush();
    EXPECT_EQ(layout["width"], 768);
    EXPECT_EQ(layout["widgets"][0]["width"], width);
    EXPECT_EQ(layout["widgets"][1]["x"], 384);
  }
  EXPECT_EQ(d3d::software::GetStats().resizes, resizes);
  EXPECT_EQ(cef::fake::Calls(browser).resized, 0);

  Resize(a, 400);  // outgrown: packed again at 512
  const nlohmann::json layout = LastPush();
  EXPECT_EQ(layout["width"], 896);
  EXPECT_EQ(layout["widgets"][1]["x"], 512);
  EXPECT_EQ(d3d::software::GetStats().resizes, resizes + 1);
  EXPECT_EQ(cef::fake::Calls(browser).resized, 1);
  EXPECT_EQ(cef::fake::ViewRect(browser).width, 896);
  EXPECT_TRUE(log.Has("Stage: 2 slots on a 896x192 page"));
}

TEST_F(StageLayoutTest, HiddenWindowsKeepTheirSlotsButLeaveTheMessage) {
  OverlayWindow& a = AddWindow("a", 300, 150);
  OverlayWindow& b = AddWindow("b", 300, 150);
  Open();
  a.Hide();
  cef::fake::Flush();
  nlohmann::json layout = LastPush();
  EXPECT_EQ(layout["width"], 768);
  ASSERT_EQ(layout["widgets"].size(), 1u);
  EXPECT_EQ(layout["widgets"][0]["instance"], "b");
  EXPECT_EQ(layout["widgets"][0]["x"], 384);
  EXPECT_EQ(cef::fake::Calls(browser).hidden.back(), false);
  b.Hide();
  cef::fake::Flush();
  layout = LastPush();
  EXPECT_TRUE(layout["widgets"].empty());
  EXPECT_EQ(cef::fake::Calls(browser).hidden.back(), true);
  EXPECT_EQ(stage->slots().size(), 2u);
}

TEST_F(StageLayoutTest, FailedResizeKeepsTheOldSlotsAndPushesNothing) {
  OverlayWindow& a = AddWindow("a", 300, 150);
  Open();
  const std::size_t answers = cef::fake::Answers(browser).size();
  d3d::software::Fail(d3d::software::Step::ResizeBuffers, static_cast<d3d::HRESULT>(0x887A0005u));
  Resize(a, 1000);
  EXPECT_TRUE(log.Has("Stage: swapchain resize to 1280x192 failed (0x887A0005)"));
  EXPECT_EQ(cef::fake::Answers(browser).size(), answers);
  ASSERT_EQ(stage->slots().size(), 1u);
  EXPECT_EQ(stage->slots()[0].width, 384);
  EXPECT_EQ(cef::fake::ViewRect(browser).width, 384);
}

}  // namespace
}  // namespace kivo::overlay_host
