/*
 * Tests manifest parsing, the warnings for what gets dropped, the coercion of stored values and
 * the loading of widget folders. The tests on JSON text go through ParseManifest and compare
 * warnings in their exact order, so reordering the steps there shows up here. The last two tests
 * work on files: one fills a scratch directory with good, broken and misnamed widgets, the other
 * reads the manifests in the source tree.
 */
#include "pkg/overlays/manifest.h"

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"
#include "pkg/overlays/config.h"
#include "pkg/overlays/testing/pages.h"

namespace kivo::overlays {
namespace {

using nlohmann::json;

// For text that is expected to parse: EXPECT_TRUE records a failure but doesn't stop, and the
// lines after it read the result regardless.
Manifest Parse(const std::string& text, std::vector<std::string>* warnings = nullptr) {
  auto parsed = ParseManifest(text);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message());
  if (warnings != nullptr) *warnings = parsed->warnings;
  return parsed->manifest;
}

TEST(Manifest, DefaultsModesAndSizes) {
  std::vector<std::string> warnings;
  Manifest m = Parse(R"({"id":"w","modes":["replay","live","pit","live"],"referenceLap":"maybe"})", &warnings);
  EXPECT_EQ(m.Name, "w");
  EXPECT_EQ(m.Entry, "main.js");
  EXPECT_EQ(m.Modes, (std::vector<std::string>{"live", "replay"}));
  EXPECT_EQ((std::vector<int>{m.Size.Width, m.Size.Height, m.Size.MinWidth, m.Size.MinHeight}),
            (std::vector<int>{300, 150, 50, 30}));
  EXPECT_EQ(m.Position.Anchor, "left");
  EXPECT_EQ(m.ReferenceLap, "");
  EXPECT_EQ(warnings, (std::vector<std::string>{"unknown mode \"pit\"", "unknown referenceLap \"maybe\""}));
  // 350 is under the minimum of 400, which is larger than the default of 300, so the minimum is
  // used. In the next case the minimum is 200, so the default of 300 wins.
  EXPECT_EQ(Parse(R"({"id":"w","size":{"minWidth":400,"width":350}})").Size.Width, 400);
  EXPECT_EQ(Parse(R"({"id":"w","size":{"minWidth":200,"width":150}})").Size.Width, 300);
  EXPECT_EQ(Parse(R"({"id":"w","modes":["pit"]})").Modes, (std::vector<std::string>{"live", "replay"}));
}

TEST(Manifest, BadManifestsFail) {
  // In turn: broken JSON, an upper-case letter, a leading hyphen, a fraction for an integer field,
  // and valid JSON that isn't an object.
  for (const char* text : {"{", R"({"id":"Bad"})", R"({"id":"-x"})", R"({"id":"w","size":{"width":1.5}})", "[]"}) {
    EXPECT_FALSE(ParseManifest(text).has_value()) << text;
  }
  EXPECT_EQ(ParseManifest(R"({"id":"a b"})").error().message(), "bad widget id \"a b\"");
}

TEST(Manifest, SettingWarnings) {
  std::vector<std::string> warnings;
  // Only the first "a", "b" and "r" survive. The small minWidth matters: with the default minimum
  // of 50, the width of 15 would be raised to 300 and the parts would fit.
  Manifest m = Parse(R"({"id":"w","settings":[
    {"id":"a","type":"toggle","default":true,"needs":"a","part":{"width":10,"fallback":true}},
    {"id":"b","type":"toggle","default":true,"part":{"width":10,"fallback":true}},
    {"id":"a","type":"toggle","default":false},
    {"id":"speedUnits","type":"toggle","default":false},
    {"id":"r","type":"range","min":0,"max":1,"default":0.5,"needs":"nope"},
    {"id":"r2","type":"range","min":1,"max":0,"default":0.5},
    {"id":"r3","type":"range","min":0,"max":1,"default":2},
    {"id":"c","type":"choice","default":"x","options":[{"value":"y","label":"Y"}]},
    {"id":"c2","type":"choice","default":"x"},
    {"id":"t","type":"toggle","default":1},
    {"id":"u","type":"slider","default":1},
    {"id":"p","type":"range","min":0,"max":1,"default":0,"part":{"width":1}},
    {"id":"q","type":"toggle","default":true,"part":{"width":5,"minWidth":6}},
    {"id":"bad id","type":"toggle","default":true}],
    "size":{"width":15,"minWidth":10}})",
                     &warnings);
  // The order follows the passes: dropped settings as declared, then unmet needs, then the parts.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "setting a declared twice",
                          "setting speedUnits is shared by every overlay",
                          "setting r2: bad range",
                          "setting r3: default outside the range",
                          "setting c: default is not an option",
                          "setting c2: no options or default",
                          "setting t: default is not a boolean",
                          "setting u: unknown type \"slider\"",
                          "setting p: only a toggle can show a part",
                          "setting q: bad part width",
                          "bad setting id \"bad id\"",
                          "setting a needs \"a\", which isn't another of its toggles",
                          "setting r needs \"nope\", which isn't another of its toggles",
                          "setting b: a is already the fallback part",
                          "its parts are wider than the widget",
                      }));
  EXPECT_EQ(m.FallbackPart, "a");
  // The two kept parts take 10 each, so 15 - 20 gives -5, which is raised to 0.
  EXPECT_EQ(m.PartsBase, 0);
  EXPECT_EQ(m.FindSetting("a")->Needs, "");
}

TEST(Manifest, ValidateCoerces) {
  Manifest m = Parse(R"({"id":"w","settings":[
    {"id":"r","type":"range","min":0,"max":1,"step":0.05,"default":0.5},
    {"id":"c","type":"choice","default":"off","options":[{"value":"off","label":"Off"},{"value":"2","label":"2"}]},
    {"id":"t","type":"toggle","default":false}]})");
  // These refer into m.Settings, so m has to outlive the cases below.
  const Setting& r = *m.FindSetting("r");
  const Setting& c = *m.FindSetting("c");
  const Setting& t = *m.FindSetting("t");
  // With steps of 0.05, 0.87 is 17.4 steps and rounds to 17 (0.85), while 0.875 is 17.5 and rounds
  // up to 18 (0.9). Numbers outside the range are clamped, but a wrong type gives the default: the
  // text "0.5" is no number, the number 2 is not the option "2", and 1 is not true.
  struct Case {
    const Setting* s;
    json in;
    json want;
  } cases[] = {
      {&r, 0.87, 0.85},    {&r, 0.875, 0.9}, {&r, 7, 1.0},
      {&r, -3, 0.0},       {&r, "0.5", 0.5}, {&r, json(std::nan("")), 0.5},
      {&r, nullptr, 0.5},  {&c, "2", "2"},   {&c, 2, "off"},
      {&c, "3", "off"},    {&t, true, true}, {&t, 1, false},
      {&t, "true", false},
  };
  for (const Case& k : cases) {
    json got = k.s->Validate(k.in);
    // Rounded steps are floating-point products and may miss 0.85 in the last digits, hence the
    // tolerance. The type is asserted first because get<double> throws on a value that isn't a
    // number.
    if (k.want.is_number()) {
      ASSERT_TRUE(got.is_number()) << k.in;
      EXPECT_NEAR(got.get<double>(), k.want.get<double>(), 1e-9) << k.in;
    } else {
      EXPECT_EQ(got, k.want) << k.in;
    }
  }
}

TEST(Manifest, ValuesAndShownModes) {
  Manifest m = Parse(R"({"id":"w","startsOff":true,"settings":[
    {"id":"a","type":"toggle","default":false,"part":{"width":10}},
    {"id":"b","type":"toggle","default":false,"part":{"width":10,"fallback":true}}]})");
  // "a" is stored off and "b" is off by default, so no part is on and the fallback "b" is switched
  // on. "stray" names no setting and disappears.
  Values values = m.SettingValues({{"a", false}, {"stray", 1}});
  EXPECT_EQ(values, (Values{{"a", false}, {"b", true}}));
  WidgetConfig entry;
  // Only "replay" has a stored choice; "live" falls back to startsOff and stays hidden.
  entry.Shown["replay"] = true;
  EXPECT_EQ(m.ShownModes(&entry), (std::vector<std::pair<std::string, bool>>{{"live", false}, {"replay", true}}));
}

TEST(Manifest, LoadReportsProblems) {
  base::testing::ScratchDir dir;
  // The two expected ids that aren't written below, live-delta and pedal-trace, come from here.
  testing::WritePages(dir.path());
  testing::WriteText(dir.path() / "widgets/zz-broken/manifest.json", "{");
  testing::WriteText(dir.path() / "widgets/other/manifest.json", R"({"id":"elsewhere"})");
  testing::WriteText(dir.path() / "widgets/warned/manifest.json", R"({"id":"warned","modes":["pit"]})");
  // A plain file among the widget folders is passed over and must add no problem.
  testing::WriteText(dir.path() / "widgets/file.txt", "");
  LoadedManifests loaded = LoadManifests(*base::NewFolderTree(dir.path()));
  std::vector<std::string> ids;
  for (const Manifest& m : loaded.manifests) ids.push_back(m.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"live-delta", "pedal-trace", "warned"}));
  // Asserted, not just expected, because the lines below index the list. LoadManifests doesn't
  // sort problems, so their order here relies on the folder listing being in name order.
  ASSERT_EQ(loaded.problems.size(), 3u);
  EXPECT_EQ(loaded.problems[0], "other: manifest id is \"elsewhere\"");
  EXPECT_EQ(loaded.problems[1], "warned: unknown mode \"pit\" (skipped)");
  // Only the prefix is compared, as the rest is the JSON parser's own wording.
  EXPECT_TRUE(loaded.problems[2].starts_with("zz-broken: ")) << loaded.problems[2];

  // No widgets folder can be listed under this path, which gives a single problem instead of one
  // per widget.
  auto none = LoadManifests(*base::NewFolderTree(dir.path() / "stage"));
  ASSERT_EQ(none.problems.size(), 1u);
  EXPECT_TRUE(none.problems[0].starts_with("no widgets: ")) << none.problems[0];
}

TEST(Manifest, EveryShippedManifestReadsWithoutWarnings) {
  const std::filesystem::path widgets = std::filesystem::path(KIVO_SOURCE_DIR) / "kivo-desktop/overlays/web/widgets";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(widgets)) {
    const auto path = entry.path() / "manifest.json";
    if (!std::filesystem::exists(path)) continue;
    ++count;
    auto parsed = ParseManifest(testing::ReadText(path));
    ASSERT_TRUE(parsed.has_value()) << path << ": " << parsed.error().message();
    EXPECT_EQ(parsed->manifest.Id, entry.path().filename().string());
    // The message after << is evaluated only when the check fails, so front() isn't called on an
    // empty list.
    EXPECT_TRUE(parsed->warnings.empty()) << path << ": " << parsed->warnings.front();
  }
  // Keeps the test from passing on an empty directory. The number has to change whenever a widget
  // with a manifest is added or removed.
  EXPECT_EQ(count, 10);
}

}  // namespace
}  // namespace kivo::overlays
