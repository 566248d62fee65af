/*
 * Checks the size fitting and part toggling against the shipped pedal-trace manifest, plus a small
 * inline manifest without an aspect ratio. The expected sizes follow from that shipped file, so
 * changing its widths or limits means working them out again. The toggle steps share one entry,
 * and each starts from the size the step before stored.
 */
#include "pkg/overlays/size.h"

#include <gtest/gtest.h>

#include "pkg/overlays/testing/pages.h"

namespace kivo::overlays {
namespace {

Manifest PedalTrace() {
  auto parsed = ParseManifest(testing::ReadText(std::filesystem::path(KIVO_SOURCE_DIR) /
                                                "kivo-desktop/overlays/web/widgets/pedal-trace/manifest.json"));
  EXPECT_TRUE(parsed.has_value());
  return parsed->manifest;
}

TEST(Size, FitsStoredSizes) {
  Manifest m = PedalTrace();
  EXPECT_EQ(m.PartsBase, 8);
  Values all_on = m.SettingValues({});
  struct Case {
    std::int64_t w, h;
    // The ratio with all parts on is 2.6: height 100 needs width 260, and 500 is cut to 400, which
    // needs 1040. A zero size falls back to the default.
    Size want;
  } cases[] = {{100, 100, {260, 100}}, {300, 500, {1040, 400}}, {0, 0, {620, 150}}};
  for (const Case& c : cases) {
    WidgetConfig entry;
    entry.Width = c.w;
    entry.Height = c.h;
    EXPECT_EQ(OverlaySize(m, &entry, all_on), c.want) << c.w << "x" << c.h;
  }
  EXPECT_EQ(OverlaySize(m, nullptr, all_on), (Size{620, 150}));
}

TEST(Size, PartsMoveTheWidth) {
  Manifest m = PedalTrace();
  WidgetConfig entry;
  entry.Widget = m.Id;
  ASSERT_TRUE(ShowPart(m, entry, false, *m.FindSetting("showGearSpeed")));
  EXPECT_EQ((Size{entry.Width, entry.Height}), (Size{512, 150}));
  // The part that is off takes 108 / 150 = 0.72 from 2.6.
  EXPECT_NEAR(MinAspectRatio(m, m.SettingValues(entry.Settings)), 1.88, 1e-9);
  ASSERT_TRUE(ShowPart(m, entry, false, *m.FindSetting("showTraces")));
  // No stretching part is on now, so the width is the base 8 plus 186 for the remaining parts.
  EXPECT_EQ((Size{entry.Width, entry.Height}), (Size{194, 150}));
  ASSERT_TRUE(ShowPart(m, entry, true, *m.FindSetting("showTraces")));
  EXPECT_EQ((Size{entry.Width, entry.Height}), (Size{512, 150}));

  WidgetConfig big;
  big.Width = 1240;
  big.Height = 300;
  ASSERT_TRUE(ShowPart(m, big, false, *m.FindSetting("showSteering")));
  // At height 300 the scale is 2, so a part 142 wide takes 284 from 1240.
  EXPECT_EQ((Size{big.Width, big.Height}), (Size{956, 300}));
}

TEST(Size, LastPartStaysOn) {
  Manifest m = PedalTrace();
  WidgetConfig entry;
  entry.Settings = {{"showGearSpeed", false}, {"showBars", false}, {"showSteering", false}};
  WidgetConfig before = entry;
  auto refused = ShowPart(m, entry, false, *m.FindSetting("showTraces"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kLastPartText);
  EXPECT_EQ(entry.Settings, before.Settings);
  // A refusal comes before anything is written, so the entry keeps its unset size.
  EXPECT_EQ(entry.Width, 0);
}

TEST(Size, WithoutRatioOnlyClamps) {
  auto parsed =
      ParseManifest(R"({"id":"w","size":{"width":100,"height":100,"minWidth":80,"minHeight":40,"maxHeight":90}})");
  ASSERT_TRUE(parsed);
  // The height drops to its maximum and the width rises to its minimum, independently of each
  // other.
  EXPECT_EQ(FitSize(parsed->manifest, {10, 500}, {}), (Size{80, 90}));
  EXPECT_EQ(FitSize(parsed->manifest, {10, 1}, {}), (Size{80, 40}));
}

}  // namespace
}  // namespace kivo::overlays
