/*
 * Checks the way from the folder text a user types to the place where a file lands on disk.
 * CheckFolder turns typed text into a template or an error, FolderTemplate::Parse puts the kind's
 * base folder and its car or track folder in front, and the FilePath functions fill in names and
 * append the file name. Numeric ids become names through a fake sim data source and a season table
 * that the tests hand in. Loading a stored template and building an example path follow the same
 * rules, so their cases expect the same error texts. Messages are compared in full, so a change of
 * wording fails here.
 */
#include "pkg/services/setupsync/folder_template.h"

#include <gtest/gtest.h>

#include <map>

namespace kivo::setupsync {
namespace {

const FolderKind& Setups() { return Kind(FolderId::kSetups); }
const FolderKind& Lapfiles() { return Kind(FolderId::kLapfiles); }
const FolderKind& Replays() { return Kind(FolderId::kReplays); }

// Expected for rooted paths and for paths that name iRacing without its setups folder: there is no
// way to tell which part of them belongs after the car folder.
const std::string kNotInsideSetups =
    "That isn't inside iRacing's setups folder. Setup sync saves setups in iRacing\\setups\\\u2039car\u203a\\, where "
    "iRacing finds them: type only the folders that go after that.";
// Only the tail of the message. Each case puts the offending tag in front, quoted exactly as
// typed, inner spaces included.
const std::string kNotATag = "isn't a tag. The tags are Track Name, Car Name, Track Path, Car Path and Season.";

struct CheckCase {
  std::string typed;
  FolderId kind;
  std::string want;  // the template, or the error when `fails`
  // Last and defaulted, so that rows for accepted text can leave it out.
  bool fails = false;
};

TEST(CheckFolder, NormalisesOrRefusesTypedText) {
  // A pasted path is cut after the kind's own folder and the car or track folder below it, so
  // "x/iRacing/lapfiles/track/{{.CarName}}/" leaves "{{.CarName}}". Replays have no such extra
  // level, so "Season" right after REPLAY is kept. The folder match ignores case with Unicode
  // folding, which is why a long s (U+017F) still matches "setups". Outer spaces, quotes and
  // slashes go, but inner separators stay as typed. Reserved Windows names are refused in any case
  // and with an extension, while "console", "com" and "con{{.CarName}}" pass.
  const std::vector<CheckCase> cases = {
      {"C:\\Users\\me\\Documents\\iRacing\\setups\\ferrari499p\\Mine\\{{.TrackName}}", FolderId::kSetups,
       "Mine\\{{.TrackName}}"},
      {"/home/me/Documents/iracing/REPLAY/Season", FolderId::kReplays, "Season"},
      {"x/iRacing/lapfiles/track/{{.CarName}}/", FolderId::kLapfiles, "{{.CarName}}"},
      {"C:\\Documents\\IRACING\\SETUPS", FolderId::kSetups, ""},
      {"D:\\iRacing\\\u017fetups\\car\\A", FolderId::kSetups, "A"},
      {"Tilv Academy/{{.TrackName}}", FolderId::kSetups, "Tilv Academy/{{.TrackName}}"},
      {"  \"/Mine/{{.SeasonName}}/\"  ", FolderId::kSetups, "Mine/{{.SeasonName}}"},
      {"", FolderId::kSetups, ""},
      {" \"\" \" ", FolderId::kReplays, ""},
      {"a..b", FolderId::kSetups, "a..b"},
      {"./Mine", FolderId::kSetups, "./Mine"},
      {"con{{.CarName}}", FolderId::kSetups, "con{{.CarName}}"},
      {"console", FolderId::kSetups, "console"},
      {"com", FolderId::kSetups, "com"},
      {"D:\\Sync\\{{.CarName}}", FolderId::kSetups, kNotInsideSetups, true},
      {"\\\\server\\share", FolderId::kSetups, kNotInsideSetups, true},
      {"iRacing/foo", FolderId::kSetups, kNotInsideSetups, true},
      {"{{.Track}}", FolderId::kSetups, "\"{{.Track}}\" " + kNotATag, true},
      {"{{ .TrackName }}", FolderId::kSetups, "\"{{ .TrackName }}\" " + kNotATag, true},
      {"Mine}}", FolderId::kSetups, "\"{{\" and \"}}\" are only for tags.", true},
      {"{{.CarName", FolderId::kSetups, "\"{{\" and \"}}\" are only for tags.", true},
      {"..", FolderId::kSetups, "Folders can't go up a level with \"..\".", true},
      {"a/../b", FolderId::kSetups, "Folders can't go up a level with \"..\".", true},
      {"a<b", FolderId::kSetups, "Folder names can't contain \"<\" (Windows doesn't allow < > : \" | ? *).", true},
      {"a\"b", FolderId::kSetups, "Folder names can't contain \"\\\"\" (Windows doesn't allow < > : \" | ? *).", true},
      {"a\x01"
       "b",
       FolderId::kSetups, "Folder names can't contain \"\\x01\" (Windows doesn't allow < > : \" | ? *).", true},
      {"a\u0085b", FolderId::kSetups, "Folder names can't contain \"\\u0085\" (Windows doesn't allow < > : \" | ? *).",
       true},
      {"a\tb", FolderId::kSetups, "Folder names can't contain \"\\t\" (Windows doesn't allow < > : \" | ? *).", true},
      {"Mine /x", FolderId::kSetups, "Folder names can't end with a space or a dot (\"Mine \").", true},
      {"Mine.", FolderId::kSetups, "Folder names can't end with a space or a dot (\"Mine.\").", true},
      {"con.txt", FolderId::kSetups, "Windows doesn't allow a folder called \"con.txt\".", true},
      {"COM\u00b9", FolderId::kSetups, "Windows doesn't allow a folder called \"COM\u00b9\".", true},
      {"lpt9", FolderId::kSetups, "Windows doesn't allow a folder called \"lpt9\".", true},
      {"Nul", FolderId::kSetups, "Windows doesn't allow a folder called \"Nul\".", true},
  };
  for (const auto& c : cases) {
    auto got = CheckFolder(c.typed, Kind(c.kind));
    if (c.fails) {
      // The streamed text is evaluated only when the assertion fails, so *got is read only when
      // there is a value; the success branch reads error() under the same rule.
      ASSERT_FALSE(got.has_value()) << c.typed << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.typed;
    } else {
      ASSERT_TRUE(got.has_value()) << c.typed << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.typed;
    }
  }
}

TEST(CheckFolder, ChecksTagsBeforeElements) {
  // The text breaks two rules at once, the climb with ".." and the unknown tag. Getting the tag
  // error back proves which check runs first.
  auto got = CheckFolder("../{{.Track}}", Setups());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "\"{{.Track}}\" " + kNotATag);
}

TEST(DisplayForm, ShowsKnownTagsOnly) {
  EXPECT_EQ(DisplayForm("Tilv Academy/{{.TrackName}}"), "Tilv Academy/\u2039Track Name\u203a");
  // A tag outside the known set stays in its raw form, and separators are passed through instead
  // of being unified.
  EXPECT_EQ(DisplayForm("{{.CarPath}}\\{{.SeasonName}}\\{{.Other}}"),
            "\u2039Car Path\u203a\\\u2039Season\u203a\\{{.Other}}");
}

TEST(Sanitise, ReplacesSeparatorsAndRemovesAccents) {
  EXPECT_EQ(SanitiseFilePathElement("A/B"), "A B");
  EXPECT_EQ(SanitiseFilePathElement("A\\B"), "A B");
  // The accented letter is split into a base letter and a combining mark, and the mark is dropped:
  // U+00FC becomes "u".
  EXPECT_EQ(SanitiseFilePathElement("N\u00fcrburgring"), "Nurburgring");
  // Not recomposed: a letter whose decomposition keeps no mark stays decomposed.
  EXPECT_EQ(RemoveAccents("\u00c5ngstr\u00f6m \u1e9b"), "Angstrom \u017f");
  // A lone 0xFF byte is not valid UTF-8, and it must come back unchanged instead of being dropped
  // or replaced.
  EXPECT_EQ(RemoveAccents("\xff"), "\xff");
}

// Stands in for the real sim data. The maps are public so that each test fills in just the entries
// it needs, and an id that was not added is reported as nullopt.
class FakeSimData : public SimDataLookup {
 public:
  // std::less<> lets find() take the string_view directly, without building a std::string for each
  // lookup.
  std::map<std::string, SimDataEntry, std::less<>> cars, tracks;
  std::optional<SimDataEntry> Car(std::string_view id) const override { return Find(cars, id); }
  std::optional<SimDataEntry> Track(std::string_view id) const override { return Find(tracks, id); }

 private:
  static std::optional<SimDataEntry> Find(const std::map<std::string, SimDataEntry, std::less<>>& m,
                                          std::string_view id) {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

// The keys are decimal strings although the tests pass numeric ids, so a lookup works only if 7 is
// turned into "7". The slash, the accent and the ampersand are there on purpose: each is changed
// at some step between sim data and final path.
FakeSimData SampleSimData() {
  FakeSimData sim;
  sim.cars["7"] = {"stockcar/one", "St\u00f6ck Car"};
  sim.tracks["12"] = {"brandshatch", "Brands Hatch & Co"};
  return sim;
}

TEST(NamingData, FillsCleanedFieldsAndSeason) {
  auto sim = SampleSimData();
  SeasonTable seasons{{5, "2025 Season 3"}};
  // In order: car id, track id, season id, and a season name that is empty here, so the name has
  // to come from the table by id 5.
  FileNamingDataIds ids{7, 12, 5, ""};
  auto data = ids.GetFileNamingData(&sim, seasons);
  ASSERT_TRUE(data);
  // The slash in "stockcar/one" would otherwise make two folders out of one car path.
  EXPECT_EQ(data->CarPath, "stockcar one");
  EXPECT_EQ(data->CarName, "Stock Car");
  EXPECT_EQ(data->TrackPath, "brandshatch");
  EXPECT_EQ(data->TrackName, "Brands Hatch & Co");
  EXPECT_EQ(data->SeasonName, "2025 Season 3");

  // Id 9 has no row in the table.
  EXPECT_EQ((FileNamingDataIds{7, 12, 9, ""}).GetSeasonName(seasons), "Unknown Season");
  // Id 0 means no season, even when the table happens to hold a row for 0.
  EXPECT_EQ((FileNamingDataIds{7, 12, 0, ""}).GetSeasonName({{0, "zero"}}), "Unknown Season");
  // A name carried with the ids wins over the table's "2025 Season 3". GetSeasonName returns it
  // raw; the slash is replaced only in GetFileNamingData, as the next check shows.
  EXPECT_EQ((FileNamingDataIds{7, 12, 5, "A/B"}).GetSeasonName(seasons), "A/B");
  EXPECT_EQ((FileNamingDataIds{7, 12, 5, "A/B"}).GetFileNamingData(&sim, seasons)->SeasonName, "A B");
}

TEST(NamingData, ReportsWhatIsMissing) {
  auto sim = SampleSimData();
  EXPECT_EQ((FileNamingDataIds{7, 12, 0, ""}).GetFileNamingData(nullptr, {}).error().message(),
            "No car or track metadata yet");
  // Both ids are unknown here, and the track is the one reported, so the track lookup comes first.
  // The car error appears only once the track is found.
  EXPECT_EQ((FileNamingDataIds{8, 13, 0, ""}).GetFileNamingData(&sim, {}).error().message(), "No track metadata found");
  EXPECT_EQ((FileNamingDataIds{8, 12, 0, ""}).GetFileNamingData(&sim, {}).error().message(), "No car metadata found");
}

TEST(FolderTemplate, ParsesBaseSubFolderAndTemplateCleaned) {
  auto setups = FolderTemplate::Parse(Setups(), "Tilv Academy/{{.TrackName}}");
  ASSERT_TRUE(setups);
  // The car folder is added by the kind, not by the user, and the parts are joined with
  // backslashes whichever separator was typed.
  EXPECT_EQ(setups->Text(), "iRacing\\setups\\{{.CarPath}}\\Tilv Academy\\{{.TrackName}}");
  // The "." element, the doubled slash and the trailing separator all vanish, which leaves just a
  // and b.
  auto replays = FolderTemplate::Parse(Replays(), "./a//b\\");
  ASSERT_TRUE(replays);
  EXPECT_EQ(replays->Text(), "iRacing\\replay\\a\\b");
  // Empty text is valid: files then go straight into the base folder and its car or track folder.
  auto empty = FolderTemplate::Parse(Lapfiles(), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text(), "iRacing\\lapfiles\\{{.TrackPath}}");
}

TEST(FolderTemplate, EscapesValuesAsHtml) {
  // The "+&" typed into the template must come out as it is, because only the values filled into
  // tags are escaped.
  auto tmpl = FolderTemplate::Parse(Replays(), "{{.CarName}}+&");
  ASSERT_TRUE(tmpl);
  FileNamingData data;
  // The explicit length of 15 keeps the NUL inside the string; without it the value would end at
  // "g". The NUL comes out as U+FFFD.
  data.CarName = std::string("a\"b&c'd+e<f>g\0h", 15);
  EXPECT_EQ(tmpl->Execute(data), "iRacing\\replay\\a&#34;b&amp;c&#39;d&#43;e&lt;f&gt;g\ufffdh+&");
}

TEST(FilePath, PlacesFilesUnderTheirFolders) {
  auto sim = SampleSimData();
  std::filesystem::path documents = "/home/me/Documents";
  FileNamingDataIds ids{7, 12, 0, ""};
  auto setups = FolderTemplate::Parse(Setups(), "Tilv Academy/{{.TrackName}}");
  ASSERT_TRUE(setups);
  auto path = FilePath(*setups, documents, &sim, {}, ids, "fast.sto");
  ASSERT_TRUE(path) << path.error().message();
  // Both steps show in the result: cleaning turned the car path "stockcar/one" into "stockcar
  // one", and escaping turned "&" in the track name into "&amp;", which becomes part of the real
  // folder name.
  EXPECT_EQ(*path, "/home/me/Documents/iRacing/setups/stockcar one/Tilv Academy/Brands Hatch &amp; Co/fast.sto");

  // Without sim data the naming error is passed on unchanged, and no partly filled path is
  // returned.
  auto missing = FilePath(*setups, documents, nullptr, {}, ids, "fast.sto");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No car or track metadata yet");
}

TEST(FilePath, RefusesValuesThatWouldMoveThePath) {
  std::filesystem::path documents = "/home/me/Documents";
  auto tmpl = FolderTemplate::Parse(Setups(), "{{.TrackName}}/{{.SeasonName}}");
  ASSERT_TRUE(tmpl);
  FileNamingData good{"car", "Car", "track", "Track", "2025 S3"};
  // A control: the same template and file name work with plain values, so the refusals below come
  // from the one value that was changed.
  ASSERT_TRUE(tmpl->FilePath(documents, good, "a.sto"));

  // Each row spoils one field. "." and ".." would change the folder level, "..." and " . ." have
  // nothing left once trailing dots and spaces are trimmed, and the others hold characters that
  // CheckFolder refuses in typed text too. Values are known only when a template is filled in, so
  // they have to be checked again at that point.
  const std::vector<FileNamingData> hostile = {
      {"..", "Car", "track", "Track", "S"}, {"car", "Car", "track", "..", "S"},  {"car", "Car", "track", "Track", "."},
      {"car", "Car", "track", "C:", "S"},   {"car", "Car", "track", "...", "S"}, {"car", "Car", "track", " . .", "S"},
      {"car", "Car", "track", "a|b", "S"},  {"car", "Car", "track", "a?b", "S"}, {"car", "Car", "track", "a\x01", "S"},
  };
  for (const auto& data : hostile) {
    EXPECT_FALSE(tmpl->FilePath(documents, data, "a.sto"))
        << data.CarPath << " / " << data.TrackName << " / " << data.SeasonName;
  }
  // The file name has to be a single, real path element; both separators count, even where a
  // backslash is legal in names.
  for (std::string_view name : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_FALSE(tmpl->FilePath(documents, good, name)) << name;
  }
}

// Typed folder names such as "Mine." are refused, but names from sim data are not the user's to
// correct, so they are trimmed instead. Only the end is cut: "Mt. Panorama . ." keeps its inner
// dot, and " 2025 S3." keeps its leading space.
TEST(FilePath, TrimsTrailingSpacesAndDotsOfFilledInNames) {
  auto tmpl = FolderTemplate::Parse(Setups(), "{{.TrackName}}/{{.SeasonName}}");
  ASSERT_TRUE(tmpl);
  struct TrimCase {
    std::string track;
    std::string season;
    std::string path;
  };
  const std::vector<TrimCase> cases = {
      {"Track.", "S", "/d/iRacing/setups/car/Track/S/a.sto"},
      {"Track ", "S", "/d/iRacing/setups/car/Track/S/a.sto"},
      {"Mt. Panorama . .", " 2025 S3.", "/d/iRacing/setups/car/Mt. Panorama/ 2025 S3/a.sto"},
  };
  for (const auto& c : cases) {
    auto path = tmpl->FilePath("/d", {"car", "Car", "track", c.track, c.season}, "a.sto");
    ASSERT_TRUE(path) << c.track << ": " << path.error().message();
    EXPECT_EQ(*path, c.path);
  }
}

TEST(FilePath, CleanedSeparatorsCannotClimb) {
  // "/" and "\" in sim data become spaces, so "../x" stays one element.
  FakeSimData sim;
  sim.cars["1"] = {"../x", "x"};
  sim.tracks["2"] = {"t", "t"};
  auto tmpl = FolderTemplate::Parse(Setups(), "");
  ASSERT_TRUE(tmpl);
  auto path = FilePath(*tmpl, "/d", &sim, {}, FileNamingDataIds{1, 2, 0, ""}, "a.sto");
  ASSERT_TRUE(path) << path.error().message();
  // ".. x" is an ordinary folder name that merely starts with two dots, so the file stays below
  // setups.
  EXPECT_EQ(*path, "/d/iRacing/setups/.. x/a.sto");
}

TEST(FolderExample, ShowsTheExamplePath) {
  struct ExampleCase {
    FolderId kind;
    std::string typed;
    std::string tmpl;
    std::string path;
  };
  // The Template column keeps the separators as typed, while the Path column has them turned into
  // the path's own, as the replays row with a backslash shows. An empty replays template puts the
  // file directly into the base folder.
  const std::vector<ExampleCase> cases = {
      {FolderId::kSetups, "Tilv Academy/{{.TrackName}}", "Tilv Academy/{{.TrackName}}",
       "/docs/iRacing/setups/ferrari499p/Tilv Academy/Watkins Glen International (Boot)/setup.sto"},
      {FolderId::kLapfiles, "Tilv Academy/{{.CarName}}", "Tilv Academy/{{.CarName}}",
       "/docs/iRacing/lapfiles/watkinsglen 2021 fullcourse/Tilv Academy/Ferrari 499P/lapfile.blap"},
      {FolderId::kReplays, "{{.SeasonName}}\\{{.CarPath}}", "{{.SeasonName}}\\{{.CarPath}}",
       "/docs/iRacing/replay/2025 S3/ferrari499p/replay.rpy"},
      {FolderId::kReplays, "", "", "/docs/iRacing/replay/replay.rpy"},
  };
  for (const auto& c : cases) {
    auto example = MakeFolderExample(Kind(c.kind), "/docs", c.typed);
    ASSERT_TRUE(example) << c.typed << ": " << example.error().message();
    EXPECT_EQ(example->Template, c.tmpl);
    EXPECT_EQ(example->Path, c.path);
  }
  // An example is built only from text that CheckFolder accepts, and its error comes back as is.
  auto refused = MakeFolderExample(Setups(), "/docs", "..");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Folders can't go up a level with \"..\".");
}

// Three outcomes: valid text is kept without a message, text that can be normalised is repaired
// with a message, and anything else is replaced by the kind's default, with the reason appended.
TEST(LoadFolderTemplate, KeepsRepairsOrResets) {
  auto kept = LoadFolderTemplate(Setups(), "Tilv Academy/{{.TrackName}}");
  EXPECT_EQ(kept.Template, "Tilv Academy/{{.TrackName}}");
  EXPECT_TRUE(kept.Message.empty());
  EXPECT_FALSE(kept.ResetToDefault);

  auto repaired = LoadFolderTemplate(Setups(), "C:\\Docs\\iRacing\\setups\\car\\Mine\\{{.TrackName}}");
  // The stored template keeps the raw tag; only the message uses the display form.
  EXPECT_EQ(repaired.Template, "Mine\\{{.TrackName}}");
  EXPECT_EQ(repaired.Message,
            "Your setups folder was set to C:\\Docs\\iRacing\\setups\\car\\Mine\\{{.TrackName}}: it's now "
            "Mine\\\u2039Track Name\u203a, inside iRacing\\setups\\\u2039car\u203a\\");
  EXPECT_FALSE(repaired.ResetToDefault);

  auto reset = LoadFolderTemplate(Lapfiles(), "..");
  EXPECT_EQ(reset.Template, "Tilv Academy/{{.CarName}}");
  EXPECT_EQ(reset.Message,
            "Your lapfiles folder was set to .., which setup sync can't use, so it's back to the default, Tilv "
            "Academy/\u2039Car Name\u203a. Folders can't go up a level with \"..\".");
  // Tells a reset from a repair, since both come with a message.
  EXPECT_TRUE(reset.ResetToDefault);
}

// A 64 MiB template (as a damaged or hostile settings.json can hold) is
// refused at once, typed or stored, and quoted only by its start.
TEST(LoadFolderTemplate, AHugeTemplateIsRefusedAtOnceAndQuotedByItsStart) {
  const std::string huge = "Mine/" + std::string(64 << 20, 'a');
  // One character over the limit tests the boundary, and the huge text tests that the cost does
  // not grow with the input.
  for (const std::string& text : {std::string(kMaxFolderTemplate + 1, 'a'), huge}) {
    auto typed = CheckFolder(text, Setups());
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message(), "The folder is too long: setup sync takes at most 1024 characters.");
  }
  // The limit itself is still allowed.
  EXPECT_TRUE(CheckFolder(std::string(kMaxFolderTemplate, 'a'), Setups()));
  auto loaded = LoadFolderTemplate(Setups(), huge);
  EXPECT_TRUE(loaded.ResetToDefault);
  EXPECT_EQ(loaded.Template, "Tilv Academy/{{.TrackName}}");
  // The quote is cut to 64 characters, the 5 of "Mine/" and 59 of "a". The count is that of the
  // whole text: 5 + 67108864 = 67108869.
  EXPECT_EQ(loaded.Message, "Your setups folder was set to Mine/" + std::string(59, 'a') +
                                "… (67108869 characters), which setup sync can't use, so it's back to the default, "
                                "Tilv Academy/\u2039Track Name\u203a. The folder is too long: setup sync takes at "
                                "most 1024 characters.");
}

TEST(FolderKinds, FixedTable) {
  ASSERT_EQ(FolderKinds().size(), 3u);
  // Forward slashes, because MoveFiles appends this to the documents path, and on POSIX systems a
  // backslash would be an ordinary character in a name.
  EXPECT_EQ(Setups().BaseFolder, "iRacing/setups");
  EXPECT_EQ(Lapfiles().SubFolderTag, "{{.TrackPath}}");
  EXPECT_EQ(Replays().IracingFolder, "replay");
  EXPECT_EQ(Replays().LocationText, "iRacing\\replay\\");
  EXPECT_EQ(Lapfiles().ExampleFile, "lapfile.blap");
  // A reset falls back to these defaults, so each one must pass CheckFolder without being
  // rewritten.
  for (const auto& kind : FolderKinds()) {
    auto checked = CheckFolder(kind.DefaultTemplate, kind);
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, kind.DefaultTemplate);
  }
}

}  // namespace
}  // namespace kivo::setupsync
