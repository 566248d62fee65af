/*
 * Runs the VDF reader, the plug-in installer and the game adapter against real files in a scratch
 * folder. The fixture lays out a Steam home whose library list points at a second library, where
 * the game's folders are expected; a test adds just the files its case needs. Installer tests call
 * the functions directly and compare bytes, modes and error messages. Adapter tests feed made-up
 * process lists to CheckRunning and judge the result by the files on disk and the captured log,
 * which every adapter of one test shares.
 */
#include "pkg/games/rf2/plugin_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "pkg/base/file.h"
#include "pkg/base/folder.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/games/rf2/rf2.h"
#include "pkg/games/rf2/vdf.h"
#include "tools/fake-lmu/testing/fake_lmu_process.h"

namespace kivo::rf2 {
namespace {

namespace fs = std::filesystem;
using base::testing::ScratchDir;

const fs::path kTestdata = fs::path(KIVO_SOURCE_DIR) / "kivo-desktop/pkg/games/rf2/testdata";

void Write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A failed read comes back as the error text in angle brackets, so a comparison with the expected
// content fails and shows the reason.
std::string Read(const fs::path& path) {
  auto text = base::ReadFile(path);
  return text ? *text : "<" + text.error().message() + ">";
}

// Follows the node tree down: a text node becomes a JSON string, even when it looks like a number,
// and a map becomes an object. Assigning by key means the last of two equal keys would win.
nlohmann::json AsJson(const VdfNode& node) {
  if (!node.is_map) return node.text;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, child] : node.entries) out[key] = AsJson(child);
  return out;
}

// Each sample is parsed and dumped as JSON, and its pair of paths is added to one command line.
// The Python script then runs once over all pairs, and its exit status of 0 is the whole verdict.
TEST(Vdf, ReadsSteamsFilesAsDebiansVdfReaderDoes) {
  ScratchDir dir("rf2-vdf");
  std::string command = std::string(DEBIAN_PYTHON) + " " + (kTestdata / "vdf_check.py").string();
  for (const char* name : {"libraryfolders.vdf", "shapes.vdf"}) {
    auto parsed = ParseVdf(Read(kTestdata / name));
    ASSERT_TRUE(parsed) << name << ": " << parsed.error().message();
    const fs::path json = dir.path() / (std::string(name) + ".json");
    Write(json, base::DumpJson(AsJson(*parsed)));
    command += " " + (kTestdata / name).string() + " " + json.string();
  }
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(Vdf, MalformedTextNamesTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"a\"\n{\n\"b\" \"c\"\n", "vdf: unexpected end of input at line 4"},
      {"\"a\" \"b\"\n}", "vdf: unexpected '}' at line 2"},
      {"\"a\" \"unterminated", "vdf: unterminated text at line 1"},
      {"\"a\"", "vdf: key without a value at line 1"},
      {"{", "vdf: '{' without a key at line 1"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = ParseVdf(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), error);
  }
  // A hundred maps opened inside each other and never closed must come back as an error; the
  // message is left open.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "\"k\" {\n";
  EXPECT_FALSE(ParseVdf(deep));
}

class Install : public ::testing::Test {
 protected:
  // No plug-in buffers: a game "running" here has not loaded the plug-in.
  void SetUp() override { fakelmu::testing::RemoveBufferNames(); }

  fs::path Steam() const { return dir.path() / "home/.local/share/Steam"; }
  fs::path Library() const { return dir.path() / "library"; }
  fs::path Game() const { return Library() / "steamapps/common/Le Mans Ultimate"; }
  fs::path Settings() const { return Game() / "UserData/player/CustomPluginVariables.JSON"; }
  fs::path Plugin() const { return Game() / "Plugins/kivoRf2Plugin.dll"; }
  GamePaths Paths() const { return {Game(), Plugin(), Settings()}; }
  // The game's paths with the settings file at `settings`.
  GamePaths WithSettings(const fs::path& settings) const { return {dir.path(), Plugin(), settings}; }

  // Library "0" does not list the game's app, so a search that ignored the app lists would pick
  // "/nonexistent". Library "1" lists it and takes `path_entry` as raw VDF text, tabs and line
  // break included, so a test can pass a malformed path or, with an empty string, none at all.
  void Libraries(std::string_view path_entry) {
    Write(Steam() / "steamapps/libraryfolders.vdf",
          std::string("\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/nonexistent\"\n\t\t\"apps\"\n\t\t{\n"
                      "\t\t\t\"228980\"\t\t\"1\"\n\t\t}\n\t}\n\t\"1\"\n\t{\n") +
              std::string(path_entry) + "\t\t\"apps\"\n\t\t{\n\t\t\t\"2399420\"\t\t\"2\"\n\t\t}\n\t}\n}\n");
  }
  // Only the library list is written. The game's folders do not exist until a test or EnsurePlugin
  // makes them, and the settings file must come from the test.
  void LibraryHere() { Libraries("\t\t\"path\"\t\t\"" + Library().string() + "\"\n"); }

  // Each call stands for a fresh start of the program, because the "already checked" state lives
  // in the adapter. The first Steam folder is never made, so the search has to go on to the
  // second. No hub and no domains are given, which leaves out live data and the id look-up.
  std::shared_ptr<Rf2> Adapter(std::string bytes = "plug-in bytes") {
    Options options;
    options.logger = log;
    options.steam_folders = {dir.path() / "home/.steam/steam", Steam()};
    options.plugin_file = [bytes]() -> Result<std::string> { return bytes; };
    return std::make_shared<Rf2>(std::move(options));
  }

  ScratchDir dir{"rf2-install"};
  std::shared_ptr<base::CapturingLogger> log = std::make_shared<base::CapturingLogger>();
};

TEST_F(Install, SteamFolderIsTheFirstThatExists) {
  EXPECT_EQ(SteamInstallPath({dir.path() / "none", dir.path() / "neither"}).error().message(),
            "could not read Steam's install path: no Steam folder");
  fs::create_directories(Steam());
  EXPECT_EQ(*SteamInstallPath({dir.path() / "none", Steam()}), Steam());
}

// The test does not create the library under /mnt/games: the paths are built from the list's text
// alone, and the game's folder need not exist for FindGame to succeed.
TEST_F(Install, GameIsFoundInTheLibraryThatHoldsItsApp) {
  Write(Steam() / "steamapps/libraryfolders.vdf", Read(kTestdata / "libraryfolders.vdf"));
  auto found = FindGame(Steam());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->game, "/mnt/games/SteamLibrary/steamapps/common/Le Mans Ultimate");
  EXPECT_EQ(found->plugin, "/mnt/games/SteamLibrary/steamapps/common/Le Mans Ultimate/Plugins/kivoRf2Plugin.dll");
  EXPECT_EQ(found->settings,
            "/mnt/games/SteamLibrary/steamapps/common/Le Mans Ultimate/UserData/player/CustomPluginVariables.JSON");
}

TEST_F(Install, LibrariesWithoutAUsablePathArePassedOver) {
  const char* entries[] = {
      "\t\t\"path\"\n\t\t{\n\t\t}\n",            // not text
      "",                                        // none
      "\t\t\"path\"\t\t\"relative/library\"\n",  // not absolute
      "\t\t\"path\"\t\t\"/mnt/../../etc\"\n",    // climbs
      "\t\t\"path\"\t\t\"/mnt/./games\"\n",
  };
  // The library lists the game's app each time, so its path is the sole reason for refusing it.
  // The outcome must be kGameNotFound and not some other error, since the adapter stops looking on
  // that one.
  for (const char* entry : entries) {
    Libraries(entry);
    auto found = FindGame(Steam());
    ASSERT_FALSE(found) << entry;
    EXPECT_TRUE(Is(found.error(), kGameNotFound)) << entry << found.error().message();
  }
  // A list that has the wrong shape or does not parse is an error of its own: it says nothing
  // about whether the game is installed.
  Write(Steam() / "steamapps/libraryfolders.vdf", "\"libraryfolders\" \"text\"\n");
  EXPECT_EQ(FindGame(Steam()).error().message(), "could not read library folders");
  Write(Steam() / "steamapps/libraryfolders.vdf", "\"libraryfolders\"\n{\n");
  EXPECT_FALSE(FindGame(Steam()));
}

TEST_F(Install, PluginIsWrittenOnlyWhenItDiffers) {
  const fs::path target = Plugin();
  // The flag tells whether a write took place: true for the new file, false when the same bytes
  // are offered again, true once they differ.
  ASSERT_EQ(EnsurePlugin(Paths(), "one"), true);
  EXPECT_EQ(Read(target), "one");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  EXPECT_EQ(EnsurePlugin(Paths(), "one"), false);
  // A link planted at the temporary name is replaced, not followed.
  const fs::path elsewhere = dir.path() / "elsewhere";
  Write(elsewhere, "keep");
  fs::create_symlink(elsewhere, target.string() + ".new");
  // The bytes must differ here. With "one" again the installer would return before touching the
  // temporary name, and the link would prove nothing.
  ASSERT_EQ(EnsurePlugin(Paths(), "two"), true);
  EXPECT_EQ(Read(target), "two");
  EXPECT_EQ(Read(elsewhere), "keep");
  // symlink_status looks at the name itself, so even a leftover link with a missing target would
  // be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".new")));
}

// Links planted in the game's folders (by whoever else can write there) are
// refused: nothing they point at is read, written, backed up or changed.
TEST_F(Install, LinksInTheGameFoldersAreRefused) {
  // The content is deliberately not JSON: if the settings check followed a link to it, it would
  // back the file up and replace it, and both would show in the checks below.
  const fs::path outside = dir.path() / "outside";
  Write(outside / "bashrc", "not JSON: the user's own file");
  // These modes differ from the 0755 that the installer gives the plug-in folder, so a mode change
  // made through a link cannot go unseen.
  fs::permissions(outside, fs::perms(0700));
  fs::permissions(outside / "bashrc", fs::perms(0600));
  // Gives 0 when the file cannot be examined, which matches neither of the expected modes.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // `plant` puts the link in place and `run` makes the call that must refuse it. Both run inside
  // the loop, after the game's folder has been made anew.
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<Result<void>()> run;
  } cases[] = {
      {"settings file linked outside", [&] { fs::create_symlink(outside / "bashrc", Settings()); },
       [&] { return CheckPluginVariables(Paths()); }},
      {"settings folder linked outside",
       [&] {
         // The loop has just made this folder, so it is empty and a plain remove is enough. The
         // outside folder holds no settings file, so the link has to be noticed before the file is
         // looked for; otherwise the error would be kNotFound.
         fs::remove(Settings().parent_path());
         fs::create_symlink(outside, Settings().parent_path());
       },
       [&] { return CheckPluginVariables(Paths()); }},
      {"plug-in folder linked outside", [&] { fs::create_symlink(outside, Plugin().parent_path()); },
       [&]() -> Result<void> {
         // The flag is dropped to give all cases the same result type; only the error matters
         // here.
         auto ok = EnsurePlugin(Paths(), "plug-in bytes");
         if (!ok) return Fail(std::move(ok.error()));
         return {};
       }},
      {"plug-in file linked outside",
       [&] {
         fs::create_directories(Plugin().parent_path());
         fs::create_symlink(outside / "bashrc", Plugin());
       },
       [&]() -> Result<void> {
         auto ok = EnsurePlugin(Paths(), "plug-in bytes");
         if (!ok) return Fail(std::move(ok.error()));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not what it points at, so the outside folder survives
    // from one case to the next.
    fs::remove_all(Game());
    fs::create_directories(Settings().parent_path());
    c.plant();
    auto ran = c.run();
    ASSERT_FALSE(ran);
    EXPECT_TRUE(Is(ran.error(), base::kIsLink)) << ran.error().message();
    EXPECT_EQ(Read(outside / "bashrc"), "not JSON: the user's own file");
    // The full listing catches any stray file, such as a ".new", a ".bak" or the plug-in itself
    // written through a linked folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"bashrc"});
    EXPECT_EQ(mode(outside), 0700u);
    EXPECT_EQ(mode(outside / "bashrc"), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Settings().string() + ".bak")));
  }
}

// The entry exactly as it is written into a file that lacks it: two-space indent and sorted keys,
// with " Enabled" first because of its leading space. It has no outer braces and no trailing
// comma, so the cases can join it to other entries.
constexpr std::string_view kOurEntry =
    "  \"kivoRf2Plugin.dll\": {\n"
    "    \" Enabled\": 1,\n"
    "    \"DebugISIInternals\": 0,\n"
    "    \"DebugOutputLevel\": 0,\n"
    "    \"DebugOutputSource\": 1,\n"
    "    \"DedicatedServerMapGlobally\": 0,\n"
    "    \"EnableDirectMemoryAccess\": 0,\n"
    "    \"EnableHWControlInput\": 1,\n"
    "    \"EnableRulesControlInput\": 0,\n"
    "    \"EnableWeatherControlInput\": 0,\n"
    "    \"UnsubscribedBuffersMask\": 160\n"
    "  }";

TEST_F(Install, SettingsFileGetsOurEntryAndKeepsTheOthers) {
  const std::string only = "{\n" + std::string(kOurEntry) + "\n}";
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // empty: an error, the file unchanged
    std::string error = {};
    // The expected content of the ".bak" file; empty means that no such file may exist.
    std::string backup = {};
  };
  // In "disabled", " Enabled" goes from 0 to 1, the missing options are filled in and "Mine"
  // stays. The expected text is cut before "UnsubscribedBuffersMask" to fit "Mine" in, as M sorts
  // before U. In "enabled stays as it is" the one-line layout and the mask of 0 must survive,
  // which shows that an enabled entry causes no rewrite and no reset of options. The last four are
  // valid JSON of the wrong shape: unlike the syntax error, they are refused and not replaced.
  const Case cases[] = {
      {"empty", "", only},
      {"syntax error", "{\"other.dll\": {\" Enabled\": 1,}", only, {}, "{\"other.dll\": {\" Enabled\": 1,}"},
      {"others kept, sorted, numbers shortest, <>& escaped",
       "{\"zeta.dll\": {\"Opt\": 1.50, \"Big\": 1e3, \"Name\": \"<a&b>\"}, \"alpha.dll\": {\" Enabled\": 1.0}}",
       "{\n  \"alpha.dll\": {\n    \" Enabled\": 1\n  },\n" + std::string(kOurEntry) +
           ",\n  \"zeta.dll\": {\n    \"Big\": 1000,\n    \"Name\": \"\\u003ca\\u0026b\\u003e\",\n    \"Opt\": 1.5\n  "
           "}\n}"},
      {"disabled", "{\"kivoRf2Plugin.dll\": {\" Enabled\": 0, \"Mine\": \"kept\"}}",
       "{\n" + std::string(kOurEntry).substr(0, std::string(kOurEntry).rfind(",\n    \"Unsub")) +
           ",\n    \"Mine\": \"kept\",\n    \"UnsubscribedBuffersMask\": 160\n  }\n}"},
      {"enabled stays as it is", "{\"kivoRf2Plugin.dll\": {\" Enabled\": 1, \"UnsubscribedBuffersMask\": 0}}",
       "{\"kivoRf2Plugin.dll\": {\" Enabled\": 1, \"UnsubscribedBuffersMask\": 0}}"},
      {"entry not an object", "{\"kivoRf2Plugin.dll\": 3}", "", "could not read plugin variables entry"},
      {"enabled not a number", "{\"kivoRf2Plugin.dll\": {\" Enabled\": \"1\"}}", "",
       "could not read plugin variables enabled field"},
      {"top level a list", "[1]", "", "could not read plugin variables: the top level is not an object"},
      {"top level null", "null", "", "could not read plugin variables: the top level is not an object"},
  };
  for (const Case& c : cases) {
    // Each case gets a folder of its own, named after it, so a backup from one cannot be mistaken
    // for another's.
    const fs::path file = dir.path() / c.name / "CustomPluginVariables.JSON";
    Write(file, c.before);
    auto checked = CheckPluginVariables(WithSettings(file));
    if (c.after.empty()) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message(), c.error) << c.name;
      EXPECT_EQ(Read(file), c.before) << c.name;
    } else {
      ASSERT_TRUE(checked) << c.name << ": " << checked.error().message();
      // Keys in the order the stand-in (a sorted dump) puts them; spaces sort first.
      EXPECT_EQ(Read(file), c.after) << c.name;
    }
    const fs::path backup = file.string() + ".bak";
    EXPECT_EQ(fs::exists(backup), !c.backup.empty()) << c.name;
    if (!c.backup.empty()) {
      EXPECT_EQ(Read(backup), c.backup);
    }
  }
  // A missing file is an error, unlike an empty one, and none is created in its place.
  auto missing = CheckPluginVariables(WithSettings(dir.path() / "missing/CustomPluginVariables.JSON"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), base::kNotFound));
}

// Too deep is not the same as "not JSON": that would replace the file, while this must fail and
// keep every byte. The depth is large enough to exhaust the stack of a reader that recurses
// without a limit.
TEST_F(Install, ADeeplyNestedSettingsFileIsLeftAlone) {
  const fs::path file = dir.path() / "CustomPluginVariables.JSON";
  const std::size_t depth = 100'000;
  const std::string deep = "{\"other.dll\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  Write(file, deep);
  auto checked = CheckPluginVariables(WithSettings(file));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "could not read plugin variables: JSON nested deeper than 64 levels");
  EXPECT_EQ(Read(file), deep);

  // Within the limit (the top level counts as one) the entry is added.
  Write(file, "{\"other.dll\": " + std::string(63, '[') + std::string(63, ']') + "}");
  // One object and 63 lists make 64 levels, exactly the limit; the text above has 100,001.
  ASSERT_TRUE(CheckPluginVariables(WithSettings(file)));
  EXPECT_NE(Read(file).find("kivoRf2Plugin.dll"), std::string::npos);
}

TEST_F(Install, AdapterInstallsWhileTheGameIsNotRunningAndOnlyOnce) {
  LibraryHere();
  Write(Settings(), "{}");
  auto game = Adapter();
  // The game counts as running in the process list, but the answer is still false: SetUp removed
  // the buffer names, so there is nothing to open.
  EXPECT_FALSE(game->CheckRunning({{"Le Mans Ultimate.exe"}}));
  EXPECT_FALSE(fs::exists(Plugin()));  // never while the game runs
  EXPECT_FALSE(game->CheckRunning({{"bash"}}));
  EXPECT_EQ(Read(Plugin()), "plug-in bytes");
  auto installed = log->Find("Installed the rF2 plugin");
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(base::ToText(*base::FindAttr(installed[0], "path")), Plugin().string());
  EXPECT_NE(Read(Settings()).find("\"kivoRf2Plugin.dll\""), std::string::npos);
  // Deleting the file shows that the next poll does not look again; a second check would have put
  // it back.
  fs::remove(Plugin());
  game->CheckRunning({});
  EXPECT_FALSE(fs::exists(Plugin()));  // checked once per run of the program
  // A new adapter starts unchecked and restores the file on its first poll, and its second poll
  // does nothing. With the first adapter's entry the shared log then holds two.
  auto again = Adapter();
  again->CheckRunning({});
  again->CheckRunning({});
  EXPECT_EQ(log->Find("Installed the rF2 plugin").size(), 2u);
  // The third adapter finds the same bytes in place and reports that instead of a write.
  auto current = Adapter();
  current->CheckRunning({});
  EXPECT_TRUE(log->Has("rF2 plugin up to date"));
}

TEST_F(Install, EachDistinctErrorIsLoggedOnceAndTheCheckRetries) {
  LibraryHere();
  auto game = Adapter();
  // The plug-in itself is written on this first poll, and the failure comes from the settings step
  // after it. The second poll fails with the same message, which is not logged again.
  game->CheckRunning({});
  game->CheckRunning({});
  auto failed = log->Find("Failed to install the rF2 plugin");
  ASSERT_EQ(failed.size(), 1u);  // the settings file is missing
  EXPECT_NE(base::ToText(*base::FindAttr(failed[0], "error")).find("CustomPluginVariables.JSON"), std::string::npos);
  Write(Settings(), "");
  game->CheckRunning({});
  EXPECT_EQ(Read(Settings()), "{\n" + std::string(kOurEntry) + "\n}");
  // Emptying the file once more shows that the successful poll ended the checks: another one would
  // have filled it in.
  Write(Settings(), "");
  game->CheckRunning({});
  EXPECT_EQ(Read(Settings()), "");  // done: not checked again
  EXPECT_EQ(log->Find("Failed to install the rF2 plugin").size(), 1u);
}

TEST_F(Install, NoSteamIsNoFaultAndIsToldOnce) {
  auto game = Adapter();
  game->CheckRunning({});
  game->CheckRunning({});
  auto told = log->Find("No Steam folder: no rF2 plugin to install");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, base::Level::kInfo);
  EXPECT_FALSE(log->Has("Failed to install the rF2 plugin"));
  // The earlier failures left the check open, so the same adapter picks up the folder as soon as
  // it exists.
  LibraryHere();
  Write(Settings(), "{}");
  game->CheckRunning({});
  EXPECT_TRUE(log->Has("Installed the rF2 plugin"));  // a Steam installed later is still found
}

// The library lists the app but its path is relative, so FindGame answers kGameNotFound, which the
// adapter treats as a normal state and not as a failure.
TEST_F(Install, NoLeMansUltimateMeansNothingToInstall) {
  Libraries("\t\t\"path\"\t\t\"relative\"\n");
  auto game = Adapter();
  game->CheckRunning({});
  EXPECT_TRUE(log->Has("Le Mans Ultimate not installed: no rF2 plugin to install"));
  EXPECT_FALSE(log->Has("Failed to install the rF2 plugin"));
}

TEST_F(Install, GameAnswersAsLeMansUltimate) {
  auto game = Adapter();
  EXPECT_EQ(game->GetId(), "rf2");
  EXPECT_EQ(game->GetName(), "rFactor2");
  EXPECT_EQ(game->SimId(), 3);
  EXPECT_EQ(game->WindowTitle(), "Le Mans Ultimate");
  EXPECT_FALSE(game->CanSeekReplay());
  EXPECT_EQ(game->SeekReplay(1, 2).error().message(), "not supported by this sim");
  EXPECT_EQ(game->ImportTelemetryFile("x").error().message(), "importing telemetry files isn't supported for rF2");
  // Focus and camera requests report success though nothing is done, whereas seeking and importing
  // report an error.
  EXPECT_TRUE(game->ChangeFocusCar(3));
  EXPECT_TRUE(game->SetCamera(1, 2));
  // The names serve as look-up keys; the numeric ids passed in are not used.
  auto keys = game->IdLookupKeys({.CarID = 1, .TrackID = 2, .CarName = "Car", .TrackName = "Track"});
  EXPECT_EQ(keys.car, "Car");
  EXPECT_EQ(keys.track, "Track");
  auto services = game->GetServices();
  ASSERT_TRUE(services.TelemetryUpload && services.Live);
  EXPECT_TRUE(services.TelemetryUpload->IsImplemented());
  EXPECT_FALSE(services.Live->IsImplemented());  // no hub given
  EXPECT_FALSE(services.Recorder || services.TelemetryStream || services.SetupSync);
}

// Upper and lower case do not matter, but the whole name must match: a missing ".exe" or an added
// word is not the game.
TEST(Detection, GameProcessNamesInAnyCase) {
  EXPECT_TRUE(GameRuns({{"bash"}, {"LE MANS ULTIMATE.EXE"}}));
  EXPECT_TRUE(GameRuns({{"rfactor2.exe"}}));
  EXPECT_FALSE(GameRuns({{"Le Mans Ultimate"}, {"rFactor2 Dedicated.exe"}}));
}

// The copy embedded in the program must equal the built file byte for byte. "MZ" is how a Windows
// executable starts, so an empty or wrong file is caught too.
TEST(CarriedPlugin, IsTheBuiltPluginFile) {
  auto carried = CarriedPluginFile();
  ASSERT_TRUE(carried) << carried.error().message();
  EXPECT_EQ(*carried, Read(RF2_PLUGIN_FILE));
  EXPECT_EQ(carried->substr(0, 2), "MZ");
}

}  // namespace
}  // namespace kivo::rf2
