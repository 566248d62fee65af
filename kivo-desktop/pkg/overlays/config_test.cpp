/*
 * Drives the settings store against real files in a scratch folder and checks what it writes, what
 * it rescues from damage and what it reports. A typical case puts a text, a folder or a pipe at
 * overlays.json, opens a store on it, reads the configuration back and then updates it to see the
 * file rewritten. The callbacks given to Open collect the faults and the set-aside paths, so their
 * number tells whether a later open took the file as whole. Names for set-aside files are used up
 * from one open to the next, so the order of steps inside a test matters.
 */
#include "pkg/overlays/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/overlays/testing/pages.h"

namespace kivo::overlays {
namespace {

// Widgets, modes and settings go in out of order here, so the sorted output proves the encoder's
// order and not the order of insertion. "a-widget" has nothing but its id, which shows that unset
// fields leave no key, while "b-widget" keeps its offsets although both are 0.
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
  // "enabled" and "widgets" are written even at their defaults; the shared settings and the
  // comparison laps leave no key when empty.
  EXPECT_EQ(EncodeConfig(Config{}), "{\n  \"enabled\": false,\n  \"widgets\": {}\n}");
  // Comparing encoded texts covers each field the encoder writes without needing an equality for
  // Config.
  auto back = DecodeConfig(EncodeConfig(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(EncodeConfig(*back), EncodeConfig(c));
}

// One folder and one `kept` list serve all the steps, so the size of `kept` is a running count of
// damaged files; a later step that found damage by mistake would show there.
TEST(Config, LoadingRules) {
  base::testing::ScratchDir dir;
  std::vector<std::string> kept;
  auto on_damaged = [&](const Error&, const Result<std::filesystem::path>& aside) {
    // A file that couldn't be set aside would add an empty name, which the comparison of names
    // below would catch.
    kept.push_back(aside.value_or("").filename());
  };
  auto missing = ConfigStore::Open(dir.path(), on_damaged);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(kept.empty());

  // A damaged file is set aside as it is, then read as far as it can be and written anew.
  struct Case {
    const char* text;
    bool enabled;
    std::vector<std::string> widgets;
  };
  // In order: a wrong type for "enabled" falls back to false while widget "w" survives; a text
  // that ends before its first key yields nothing; an offset of 1.5 is no integer, yet its widget
  // stays; an array is valid JSON but holds no configuration.
  const Case cases[] = {
      {R"({"enabled":"yes","widgets":{"w":{"widget":"w"}}})", false, {"w"}},
      {"{", false, {}},
      {R"({"widgets":{"w":{"offsetX":1.5}}})", false, {"w"}},
      {"[1,2]", false, {}},
  };
  for (const Case& c : cases) {
    testing::WriteText(dir.path() / "overlays.json", c.text);
    auto store = ConfigStore::Open(dir.path(), on_damaged);
    ASSERT_TRUE(store) << c.text;
    (*store)->Read([&](const Config& config) {
      EXPECT_EQ(config.Enabled, c.enabled) << c.text;
      std::vector<std::string> widgets;
      for (const auto& [id, widget] : config.Widgets) widgets.push_back(id);
      EXPECT_EQ(widgets, c.widgets) << c.text;
    });
    // The last name in `kept` comes from the Open just above, and the file under it must hold the
    // damaged text byte for byte.
    EXPECT_EQ(testing::ReadText(dir.path() / kept.back()), c.text);
    // Reads the rewritten file. Damage found here would add a name to `kept` and break the list of
    // four checked after the loop.
    auto again = ConfigStore::Open(dir.path(), on_damaged);
    ASSERT_TRUE(again) << c.text;
    (*again)->Read([&](const Config& config) { EXPECT_EQ(config.Widgets.size(), c.widgets.size()) << c.text; });
  }
  // The first set-aside file has no number and the next ones count from 2, so the four cases end
  // at 4.
  EXPECT_EQ(kept, (std::vector<std::string>{"overlays.damaged.json", "overlays.damaged-2.json",
                                            "overlays.damaged-3.json", "overlays.damaged-4.json"}));

  // Settings nested far past what a JSON value may hold are a bad file too:
  // read up to that depth.
  std::string deep = R"({"enabled":true,"widgets":{"w":{"widget":"w","settings":{"s":)";
  // The brackets balance and the four braces close settings, "w", widgets and the root, so depth
  // is the one fault in this text.
  deep += std::string(200'000, '[') + std::string(200'000, ']') + "}}}}";
  testing::WriteText(dir.path() / "overlays.json", deep);
  auto deep_store = ConfigStore::Open(dir.path(), on_damaged);
  ASSERT_TRUE(deep_store);
  (*deep_store)->Read([](const Config& c) {
    EXPECT_TRUE(c.Enabled);
    EXPECT_EQ(c.Widgets.at("w").Widget, "w");
  });
  // Four cases from the loop and the deep file.
  EXPECT_EQ(kept.size(), 5u);

  // A null "widgets" counts as none and not as a wrong type, and a lap holding just its id is
  // readable, so this file must not be reported: the count stays at 5.
  testing::WriteText(dir.path() / "overlays.json",
                     R"({"enabled":true,"widgets":null,"comparisonLaps":{"2:1:3":{"lapId":"x"}}})");
  auto store = ConfigStore::Open(dir.path(), on_damaged);
  ASSERT_TRUE(store);
  (*store)->Read([](const Config& c) {
    EXPECT_TRUE(c.Enabled);
    EXPECT_EQ(c.ComparisonLaps.at("2:1:3")["lapId"], "x");
  });
  EXPECT_EQ(kept.size(), 5u);
}

// A folder or a pipe at the name holds no choices: it is set aside without
// being read (a pipe has no writer), and the defaults are used.
TEST(Config, AFolderOrAPipeAtTheNameIsSetAside) {
  base::testing::ScratchDir dir;
  const std::filesystem::path file = dir.path() / "overlays.json";
  std::vector<std::pair<Error, Result<std::filesystem::path>>> told;
  auto on_damaged = [&](const Error& fault, const Result<std::filesystem::path>& aside) {
    told.emplace_back(fault, aside);
  };
  // Creating the inner folder makes overlays.json itself a folder with something in it, so setting
  // it aside has to work for one that isn't empty.
  std::filesystem::create_directories(file / "inside");
  ASSERT_TRUE(ConfigStore::Open(dir.path(), on_damaged));
  // mkfifo fails on a name that exists, so this also proves that the first Open moved the folder
  // away and wrote no defaults in its place.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto store = ConfigStore::Open(dir.path(), on_damaged);
  ASSERT_TRUE(store);
  ASSERT_EQ(told.size(), 2u);
  for (const auto& [fault, aside] : told) {
    EXPECT_TRUE(Is(fault, base::kNotRegular)) << fault.message();
    EXPECT_TRUE(aside) << aside.error().message();
  }
  // Both must still be what they were, a folder and a pipe, in the order they were found.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "overlays.damaged.json"));
  EXPECT_TRUE(std::filesystem::is_fifo(dir.path() / "overlays.damaged-2.json"));
  (*store)->Read([](const Config& c) { EXPECT_FALSE(c.Enabled); });
  // With the pipe gone the name is free, so the first save creates an ordinary file there.
  ASSERT_TRUE((*store)->Update([](Config& c) { c.Enabled = true; }));
  EXPECT_NE(testing::ReadText(file).find("\"enabled\": true"), std::string::npos);
}

// A damaged file that can't be written anew (a full disk) stays where it is,
// so the next start reads it again; the next write that succeeds keeps its bytes.
TEST(Config, ADamagedFileThatCantBeWrittenAnewStaysInPlace) {
  base::testing::ScratchDir dir;
  const std::filesystem::path file = dir.path() / "overlays.json";
  // The text ends inside a key of "shared", after "enabled" and widget "w" are complete, so both
  // can still be read.
  const std::string damaged = R"({"enabled":true,"widgets":{"w":{"widget":"w","anchor":"left"}},"shared":{"a)";
  testing::WriteText(file, damaged);
  const std::filesystem::path blocker = dir.path() / "overlays.json.tmp";
  std::filesystem::create_directories(blocker / "in-use");  // every write fails while it is there
  std::vector<Result<std::filesystem::path>> told;
  auto on_damaged = [&](const Error&, const Result<std::filesystem::path>& aside) { told.push_back(aside); };
  auto store = ConfigStore::Open(dir.path(), on_damaged);
  ASSERT_TRUE(store);
  ASSERT_EQ(told.size(), 1u);
  // The replacement couldn't be written, so the damaged bytes were not moved, and the callback
  // gets the reason instead of a path.
  EXPECT_FALSE(told[0]);
  (*store)->Read([](const Config& c) { EXPECT_EQ(c.Widgets.at("w").Anchor, "left"); });
  EXPECT_EQ(testing::ReadText(file), damaged);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "overlays.damaged.json"));
  // Refused for the same blocked write; the damaged text must survive this attempt as it survived
  // Open.
  auto refused = (*store)->Update([](Config& c) { c.Shared["speedUnits"] = std::string("kph"); });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("the overlays' settings couldn't be saved"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(testing::ReadText(file), damaged);

  std::filesystem::remove_all(blocker);
  // Now the write succeeds, and before overlays.json is replaced the damaged bytes must reach the
  // set-aside name, which the next line reads.
  ASSERT_TRUE((*store)->Update([](Config& c) { c.Shared["speedUnits"] = std::string("kph"); }));
  EXPECT_EQ(testing::ReadText(dir.path() / "overlays.damaged.json"), damaged);
  auto next = ConfigStore::Open(dir.path(), on_damaged);
  ASSERT_TRUE(next);
  // Still the one report from the first Open.
  EXPECT_EQ(told.size(), 1u) << "the rewritten file reads whole";
  (*next)->Read([](const Config& c) {
    EXPECT_TRUE(c.Enabled);
    EXPECT_EQ(c.Widgets.at("w").Anchor, "left");
  });
}

// A sparse file of 256 MiB is past the bound: set aside unread, the defaults
// written in its place. A damaged file that can't be set aside (every name
// for it taken) stays as it was, and every write over it is refused, saying
// so, until a name is free.
TEST(Config, AFilePastTheBoundIsSetAsideUnreadAndOneThatCantBeIsLeftAlone) {
  base::testing::ScratchDir dir;
  const std::filesystem::path file = dir.path() / "overlays.json";
  testing::WriteText(file, "");
  // Growing an empty file allocates no data. 256 << 20 is 268,435,456 bytes, 64 times the bound of
  // 4,194,304.
  ASSERT_EQ(::truncate(file.c_str(), off_t{256} << 20), 0);
  std::vector<std::pair<Error, Result<std::filesystem::path>>> told;
  auto on_damaged = [&](const Error& fault, const Result<std::filesystem::path>& aside) {
    told.emplace_back(fault, aside);
  };
  auto store = ConfigStore::Open(dir.path(), on_damaged);
  ASSERT_TRUE(store);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(Is(told[0].first, base::kPastLimit)) << told[0].first.message();
  ASSERT_TRUE(told[0].second);
  EXPECT_EQ(*told[0].second, dir.path() / "overlays.damaged.json");
  // The size is enough to show that the file was moved whole, and spares the test from loading 256
  // MiB.
  EXPECT_EQ(std::filesystem::file_size(*told[0].second), std::uintmax_t{256} << 20);
  EXPECT_EQ(testing::ReadText(file), EncodeConfig(Config{}));

  testing::WriteText(file, "{");
  // The unnumbered name was taken by the large file above, so with 2 to 100 filled no name is left
  // for the "{" file.
  for (int n = 2; n <= 100; ++n)
    testing::WriteText(dir.path() / ("overlays.damaged-" + std::to_string(n) + ".json"), "");
  auto stuck = ConfigStore::Open(dir.path(), on_damaged);
  ASSERT_TRUE(stuck);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_FALSE(told[1].second);
  (*stuck)->Read([](const Config& c) { EXPECT_TRUE(c.Widgets.empty()); });
  // The store opened with defaults, but a save now would destroy bytes that are kept nowhere else,
  // so it has to be refused.
  auto refused = (*stuck)->Update([](Config& c) { c.Enabled = true; });
  ASSERT_FALSE(refused) << "a change that can't be kept says so";
  EXPECT_NE(refused.error().message().find("move it away and try again"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(testing::ReadText(file), "{") << "left as it was";

  // Frees one name in the middle of the range; the next update must look through the names again
  // and find this gap.
  std::filesystem::remove(dir.path() / "overlays.damaged-7.json");
  ASSERT_TRUE((*stuck)->Update([](Config& c) { c.Enabled = true; }));
  EXPECT_EQ(testing::ReadText(dir.path() / "overlays.damaged-7.json"), "{");
  EXPECT_NE(testing::ReadText(file).find("\"enabled\": true"), std::string::npos);
}

// overlays.json cut in half, as a power cut leaves it: the widget written
// whole before the cut keeps its place, and the file as it was is kept
// beside it before the next change writes the file again.
TEST(Config, AFileCutInHalfIsKeptAndTheWholeWidgetsBeforeTheCutAreUsed) {
  base::testing::ScratchDir dir;
  Config before;
  before.Enabled = true;
  WidgetConfig& first = EntryFor(before, "a-relative");
  first.Anchor = "left";
  first.OffsetX = 40;
  first.OffsetY = 300;
  first.Shown["live"] = true;
  WidgetConfig& second = EntryFor(before, "b-track-map");
  second.Anchor = "right";
  second.OffsetX = -20;
  second.OffsetY = 80;
  // 400 characters make this one value longer than everything else in the text together, so the
  // middle of the file falls inside it.
  second.Settings["note"] = std::string(400, 'x');
  const std::string whole = EncodeConfig(before);
  const std::string cut = whole.substr(0, whole.size() / 2);
  // These two checks guard the setup: the note must begin before the cut and end after it, or the
  // test would no longer cut where it means to.
  ASSERT_LT(whole.find("\"note\": \"x"), cut.size()) << "the cut falls in the second widget's settings";
  ASSERT_GT(whole.rfind("x\""), cut.size());
  testing::WriteText(dir.path() / "overlays.json", cut);

  std::vector<std::filesystem::path> kept;
  auto store = ConfigStore::Open(dir.path(), [&](const Error&, const Result<std::filesystem::path>& aside) {
    kept.push_back(aside.value_or(""));
  });
  ASSERT_TRUE(store);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], dir.path() / "overlays.damaged.json");
  EXPECT_EQ(testing::ReadText(kept[0]), cut);
  (*store)->Read([](const Config& c) {
    EXPECT_TRUE(c.Enabled);
    const WidgetConfig& a = c.Widgets.at("a-relative");
    EXPECT_EQ(a.Anchor, "left");
    EXPECT_EQ(a.OffsetX, 40);
    EXPECT_EQ(a.OffsetY, 300);
    EXPECT_TRUE(a.Shown.at("live"));
    // The encoder writes "anchor" before "settings", so the second widget's anchor stands ahead of
    // the cut and is rescued although its entry was never finished.
    EXPECT_EQ(c.Widgets.at("b-track-map").Anchor, "right");
  });

  ASSERT_TRUE((*store)->Update([](Config& c) { c.Shared["speedUnits"] = std::string("kph"); }));
  auto next = ConfigStore::Open(dir.path(), [&](const Error&, const Result<std::filesystem::path>& aside) {
    kept.push_back(aside.value_or(""));
  });
  ASSERT_TRUE(next);
  EXPECT_EQ(kept.size(), 1u) << "the rewritten file reads whole";
  (*next)->Read([](const Config& c) { EXPECT_EQ(c.Widgets.at("a-relative").OffsetY, 300); });
  // The later update must not touch the set-aside copy.
  EXPECT_EQ(testing::ReadText(kept[0]), cut);
}

// Three of the four laps are unreadable, each in its own way: an id that is a number, an entry
// that is no object, and a lap time given as text.
TEST(Config, UnreadableComparisonLapIsDroppedAloneAndLeavesTheFileAtTheNextSave) {
  base::testing::ScratchDir dir;
  testing::WriteText(dir.path() / "overlays.json",
                     R"({"enabled":true,"widgets":{"w":{"widget":"w","anchor":"left"}},"comparisonLaps":{)"
                     R"("2:1:3":{"lapId":5},"2:1:4":7,"2:1:5":{"lapId":"ok","lapTime":"fast"},)"
                     R"("2:1:6":{"lapId":"kept","lapTime":91.5}}})");
  // Counts calls for a damaged file. It must stay 0, since bad laps alone do not condemn the file.
  int resets = 0;
  std::vector<std::string> dropped;
  auto store = ConfigStore::Open(
      dir.path(), [&](const Error&, const Result<std::filesystem::path>&) { ++resets; },
      [&](const Error& err) { dropped.push_back(err.message()); });
  ASSERT_TRUE(store);
  EXPECT_EQ(resets, 0);
  ASSERT_EQ(dropped.size(), 3u);
  // Laps sit in a sorted map, so the first one reported is "2:1:3"; the message has to name the
  // entry.
  EXPECT_NE(dropped[0].find("comparisonLaps.2:1:3"), std::string::npos) << dropped[0];
  (*store)->Read([](const Config& c) {
    EXPECT_TRUE(c.Enabled);
    EXPECT_EQ(c.Widgets.at("w").Anchor, "left");
    ASSERT_EQ(c.ComparisonLaps.size(), 1u);
    EXPECT_EQ(c.ComparisonLaps.at("2:1:6")["lapId"], "kept");
  });
  // Any change will do here: the file is rewritten whole from memory, where the three laps are
  // already gone.
  ASSERT_TRUE((*store)->Update([](Config& c) { c.Shared["speedUnits"] = std::string("kph"); }));
  auto text = testing::ReadText(dir.path() / "overlays.json");
  EXPECT_EQ(text.find("2:1:3"), std::string::npos) << text;
  EXPECT_NE(text.find("\"kept\""), std::string::npos) << text;
}

TEST(Config, UpdateWritesAtomicallyAndKeepsChangeOnFailure) {
  base::testing::ScratchDir dir;
  // Open succeeds although the folder is missing, because a file that isn't there just means
  // defaults.
  auto store = ConfigStore::Open(dir.path() / "cache", [](const Error&, const Result<std::filesystem::path>&) {});
  ASSERT_TRUE(store);
  auto failed = (*store)->Update([](Config& c) { c.Enabled = true; });
  EXPECT_FALSE(failed);  // the folder does not exist
  (*store)->Read([](const Config& c) { EXPECT_TRUE(c.Enabled); });
  std::filesystem::create_directory(dir.path() / "cache");
  // This change touches one widget, yet the expected text also has "enabled": true, carried over
  // in memory from the update that failed. One offset alone is written as well.
  ASSERT_TRUE((*store)->Update([](Config& c) { EntryFor(c, "w").OffsetX = 4; }));
  EXPECT_EQ(testing::ReadText(dir.path() / "cache/overlays.json"),
            "{\n  \"enabled\": true,\n  \"widgets\": {\n    \"w\": {\n      \"widget\": \"w\",\n      \"offsetX\": 4\n "
            "   }\n  }\n}");
  // The temporary file must have been renamed into place, not copied and left behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cache/overlays.json.tmp"));
}

}  // namespace
}  // namespace kivo::overlays
