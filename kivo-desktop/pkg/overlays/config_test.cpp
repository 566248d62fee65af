#include "pkg/overlays/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"
#include "pkg/overlays/testing/pages.h"

namespace kivo::overlays {
namespace {

TEST(Config, ExactFileForm) {
  Config c;
  c.Enabled = true;
  WidgetConfig& placed = EntryFor(c, "b-widget");
  placed.Shown = {{"replay", false}, {"live", true}};
  placed.Anchor = "center";
  placed.OffsetX = 0;
  placed.OffsetY = 0;
  placed.Width = 300;
  placed.Height = 120;
  placed.Settings = {{"zeta", 0.85}, {"alpha", "<&>"}};
  EntryFor(c, "a-widget");
  c.Shared = {{"speedUnits", "mph"}};
  EXPECT_EQ(EncodeConfig(c), R"({
  "enabled": true,
  "widgets": {
    "a-widget": {
      "widget": "a-widget"
    },
    "b-widget": {
      "widget": "b-widget",
      "shown": {
        "live": true,
        "replay": false
      },
      "anchor": "center",
      "offsetX": 0,
      "offsetY": 0,
      "width": 300,
      "height": 120,
      "settings": {
        "alpha": "\u003c\u0026\u003e",
        "zeta": 0.85
      }
    }
  },
  "shared": {
    "speedUnits": "mph"
  }
})");
  EXPECT_EQ(EncodeConfig(Config{}), "{\n  \"enabled\": false,\n  \"widgets\": {}\n}");
  auto back = DecodeConfig(EncodeConfig(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(EncodeConfig(*back), EncodeConfig(c));
}

TEST(Config, LoadingRules) {
  base::testing::ScratchDir dir;
  int resets = 0;
  auto on_reset = [&](const Error&) { ++resets; };
  auto missing = ConfigStore::Open(dir.path(), on_reset);
  ASSERT_TRUE(missing);
  EXPECT_EQ(resets, 0);

  for (const char* text :
       {R"({"enabled":"yes","widgets":{"w":{"widget":"w"}}})", "{", R"({"widgets":{"w":{"offsetX":1.5}}})"}) {
    testing::WriteText(dir.path() / "overlays.json", text);
    auto store = ConfigStore::Open(dir.path(), on_reset);
    ASSERT_TRUE(store);
    (*store)->Read([](const Config& c) {
      EXPECT_FALSE(c.Enabled);
      EXPECT_TRUE(c.Widgets.empty());
    });
  }
  EXPECT_EQ(resets, 3);

  // Settings nested far past what a JSON value may hold are a bad file too.
  std::string deep = R"({"enabled":true,"widgets":{"w":{"widget":"w","settings":{"s":)";
  deep += std::string(200'000, '[') + std::string(200'000, ']') + "}}}}";
  testing::WriteText(dir.path() / "overlays.json", deep);
  auto deep_store = ConfigStore::Open(dir.path(), on_reset);
  ASSERT_TRUE(deep_store);
  (*deep_store)->Read([](const Config& c) { EXPECT_TRUE(c.Widgets.empty()); });
  EXPECT_EQ(resets, 4);

  testing::WriteText(dir.path() / "overlays.json",
                     R"({"enabled":true,"widgets":null,"comparisonLaps":{"2:1:3":{"lapId":"x"}}})");
  auto store = ConfigStore::Open(dir.path(), on_reset);
  ASSERT_TRUE(store);
  (*store)->Read([](const Config& c) {
    EXPECT_TRUE(c.Enabled);
    EXPECT_EQ(c.ComparisonLaps.at("2:1:3")["lapId"], "x");
  });

  std::filesystem::remove(dir.path() / "overlays.json");
  std::filesystem::create_directory(dir.path() / "overlays.json");
  EXPECT_FALSE(ConfigStore::Open(dir.path(), on_reset));
}

TEST(Config, UnreadableComparisonLapIsDroppedAloneAndLeavesTheFileAtTheNextSave) {
  base::testing::ScratchDir dir;
  testing::WriteText(dir.path() / "overlays.json",
                     R"({"enabled":true,"widgets":{"w":{"widget":"w","anchor":"left"}},"comparisonLaps":{)"
                     R"("2:1:3":{"lapId":5},"2:1:4":7,"2:1:5":{"lapId":"ok","lapTime":"fast"},)"
                     R"("2:1:6":{"lapId":"kept","lapTime":91.5}}})");
  int resets = 0;
  std::vector<std::string> dropped;
  auto store = ConfigStore::Open(
      dir.path(), [&](const Error&) { ++resets; }, [&](const Error& err) { dropped.push_back(err.message()); });
  ASSERT_TRUE(store);
  EXPECT_EQ(resets, 0);
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_NE(dropped[0].find("comparisonLaps.2:1:3"), std::string::npos) << dropped[0];
  (*store)->Read([](const Config& c) {
    EXPECT_TRUE(c.Enabled);
    EXPECT_EQ(c.Widgets.at("w").Anchor, "left");
    ASSERT_EQ(c.ComparisonLaps.size(), 1u);
    EXPECT_EQ(c.ComparisonLaps.at("2:1:6")["lapId"], "kept");
  });
  ASSERT_TRUE((*store)->Update([](Config& c) { c.Shared["speedUnits"] = std::string("kph"); }));
  auto text = testing::ReadText(dir.path() / "overlays.json");
  EXPECT_EQ(text.find("2:1:3"), std::string::npos) << text;
  EXPECT_NE(text.find("\"kept\""), std::string::npos) << text;
}

TEST(Config, UpdateWritesAtomicallyAndKeepsChangeOnFailure) {
  base::testing::ScratchDir dir;
  auto store = ConfigStore::Open(dir.path() / "cache", [](const Error&) {});
  ASSERT_TRUE(store);
  auto failed = (*store)->Update([](Config& c) { c.Enabled = true; });
  EXPECT_FALSE(failed);  // the folder does not exist
  (*store)->Read([](const Config& c) { EXPECT_TRUE(c.Enabled); });
  std::filesystem::create_directory(dir.path() / "cache");
  ASSERT_TRUE((*store)->Update([](Config& c) { EntryFor(c, "w").OffsetX = 4; }));
  EXPECT_EQ(testing::ReadText(dir.path() / "cache/overlays.json"),
            "{\n  \"enabled\": true,\n  \"widgets\": {\n    \"w\": {\n      \"widget\": \"w\",\n      \"offsetX\": 4\n "
            "   }\n  }\n}");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cache/overlays.json.tmp"));
}

}  // namespace
}  // namespace kivo::overlays
