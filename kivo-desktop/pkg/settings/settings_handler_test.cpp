/*
 * Runs the settings handler against real files in a scratch folder, with an environment made of a
 * map instead of the process's own. A typical test puts a text at settings.json, opens a handler,
 * and compares the getters, the file's text, the warnings and any copy kept beside the file.
 * Opening again stands for the next start of the program. Failing saves are provoked with a folder
 * at the name of the temporary file, or by using up the names a damaged file could be kept under.
 */
#include "pkg/settings/settings_handler.h"
#include "pkg/base/testing/scratch_dir.h"

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/task.h"

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo::settings {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Compared byte for byte, so it also fixes the order of the keys and the lack of spaces.
// startAtLogin is true because Open makes a handler that is not a development build.
constexpr std::string_view kDefaultFile =
    R"({"setupSyncSetupPath":"Tilv Academy/{{.TrackName}}","setupSyncLapfilePath":"Tilv Academy/{{.CarName}}",)"
    R"("setupSyncReplayPath":"Tilv Academy/{{.CarName}}","setupSyncFilterList":{},"startAtLogin":true,)"
    R"("autoSyncFiles":false,"uploadTelemetry":true,"uploadSetups":true,"uploadLapfiles":true})";

// Each test gets its own folder, logger and environment. A test may open several handlers; they
// share the file and the logger, so tests call Clear when only the next load's warnings count.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vars_["HOME"] = (root_ / "home").string();
    // The lookup reads vars_ at the time of the call and knows only HOME, which points into the
    // scratch folder, so the handler's files land there and not in the home of the person running
    // the tests.
    Result<pathhandler::PathHandler> paths =
        pathhandler::NewPathHandler("Kivo Works", "Kivo Desktop App", "kivo-desktop-app",
                                    [this](std::string_view name) -> std::optional<std::string> {
                                      auto it = vars_.find(std::string(name));
                                      if (it == vars_.end()) return std::nullopt;
                                      return it->second;
                                    });
    ASSERT_TRUE(paths) << paths.error().message();
    paths_ = *paths;
    file_ = paths_.GetAppCachePath() / "settings.json";
  }

  // Uses the same map as SetUp, so the autostart entry is also made under the scratch home. The
  // program path it is given is only a name; the tests put nothing there.
  std::shared_ptr<startatlogin::StartAtLogin> StartAtLogin() {
    return std::make_shared<startatlogin::StartAtLogin>(
        startatlogin::Config{"kivo-desktop-app"},
        startatlogin::Platform{[this]() -> Result<fs::path> { return root_ / "opt/kivo-desktop"; },
                               [this](std::string_view name) -> std::optional<std::string> {
                                 auto it = vars_.find(std::string(name));
                                 if (it == vars_.end()) return std::nullopt;
                                 return it->second;
                               }});
  }
  Result<std::shared_ptr<SettingsHandler>> Open() { return NewSettingsHandler(paths_, logger_, StartAtLogin()); }
  // Notes a failure and returns null instead of ending the test, since ASSERT_ can't be used in a
  // function that returns a value. Tests that go on to use the pointer in a loop assert it first.
  std::shared_ptr<SettingsHandler> MustOpen() {
    auto handler = Open();
    EXPECT_TRUE(handler) << handler.error().message();
    return handler ? *handler : nullptr;
  }
  // A missing file reads as an empty text, so tests that care about the difference ask fs::exists.
  std::string FileText() const {
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Writes in place and replaces the earlier text, with no temporary file. The folder has to
  // exist, as a stream doesn't create it.
  void WriteFile(std::string_view text) const { std::ofstream(file_) << text; }
  // A kept copy beside the file; "<missing>" when there is none.
  std::string KeptText(std::string_view name) const {
    auto text = base::ReadFile(file_.parent_path() / name);
    return text ? *text : "<missing>";
  }
  // In the order they were logged, without the debug records that the rule setters make.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> messages;
    for (const base::Record& record : logger_->Records()) {
      if (record.level == base::Level::kWarn) messages.push_back(record.message);
    }
    return messages;
  }

  base::testing::ScratchDir scratch_{"settings"};
  // Initialised from scratch_, so it has to stay declared after it.
  const fs::path root_ = scratch_.path();
  std::map<std::string, std::string> vars_;
  pathhandler::PathHandler paths_;
  fs::path file_;
  std::shared_ptr<base::CapturingLogger> logger_ = std::make_shared<base::CapturingLogger>();
};

TEST_F(SettingsTest, FirstRunWritesTheNineKeysWithTheirDefaults) {
  auto settings = MustOpen();
  EXPECT_EQ(FileText(), kDefaultFile);
  EXPECT_EQ(settings->GetSetupSyncSetupPath(), "Tilv Academy/{{.TrackName}}");
  EXPECT_EQ(settings->GetSetupSyncLapfilePath(), "Tilv Academy/{{.CarName}}");
  EXPECT_EQ(settings->GetSetupSyncReplayPath(), "Tilv Academy/{{.CarName}}");
  EXPECT_THAT(settings->GetSetupSyncFilterList(), IsEmpty());
  EXPECT_TRUE(settings->GetStartAtLogin());
  EXPECT_FALSE(settings->GetAutoSyncFiles());
  EXPECT_TRUE(settings->GetUploadTelemetry());
  EXPECT_TRUE(settings->GetUploadSetups());
  EXPECT_TRUE(settings->GetUploadLapfiles());
  // The temporary file was renamed to settings.json, so nothing of it may be left.
  EXPECT_FALSE(fs::exists(file_.parent_path() / "settings.tmp.json"));
  EXPECT_THAT(Warnings(), IsEmpty());
}

// A development build starts at login only once the user turns it on: it
// starts from off, and an older file without the key gets off too.
TEST_F(SettingsTest, ADevelopmentBuildStartsAtLoginOnlyWhenTurnedOn) {
  auto open = [&] { return NewSettingsHandler(paths_, logger_, StartAtLogin(), true); };
  auto first = open();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE((*first)->GetStartAtLogin());
  EXPECT_NE(FileText().find(R"("startAtLogin":false)"), std::string::npos) << FileText();

  // Seven of the nine keys are missing here, startAtLogin among them. Its default has to be the
  // development one: with the ordinary default it would come out true.
  WriteFile(R"({"setupSyncSetupPath":"S","uploadLapfiles":true})");
  auto older = open();
  ASSERT_TRUE(older);
  EXPECT_FALSE((*older)->GetStartAtLogin());

  ASSERT_TRUE((*older)->SetStartAtLogin(true));
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->GetStartAtLogin()) << "a setting turned on by hand stays on";
  // Turning the setting on also made the autostart entry, under the scratch home.
  EXPECT_TRUE(fs::exists(root_ / "home/.config/autostart/kivo-desktop-app.desktop"));
}

TEST_F(SettingsTest, AnOlderFileGetsItsMissingKeyAndKeepsTheRest) {
  // Eight of the nine known keys and one unknown. The missing uploadLapfiles is what causes the
  // rewrite, and the rewrite is what drops oldKey.
  WriteFile(
      R"({"setupSyncSetupPath":"Mine/{{.CarName}}","setupSyncLapfilePath":"L","setupSyncReplayPath":"R",)"
      R"("setupSyncFilterList":{"7":{"carId":7,"downloadSetups":true,"downloadLapfiles":false,"downloadReplays":true}},)"
      R"("startAtLogin":false,"autoSyncFiles":true,"uploadTelemetry":false,"uploadSetups":false,"oldKey":1})");
  auto settings = MustOpen();
  EXPECT_EQ(
      FileText(),
      R"({"setupSyncSetupPath":"Mine/{{.CarName}}","setupSyncLapfilePath":"L","setupSyncReplayPath":"R",)"
      R"("setupSyncFilterList":{"7":{"carId":7,"downloadSetups":true,"downloadLapfiles":false,"downloadReplays":true}},)"
      R"("startAtLogin":false,"autoSyncFiles":true,"uploadTelemetry":false,"uploadSetups":false,"uploadLapfiles":true})")
      << "the missing key is added, the unknown one dropped";
  EXPECT_TRUE(settings->GetUploadLapfiles());
  EXPECT_FALSE(settings->GetUploadSetups());
  // The rule's values are the car id, then setups, lapfiles and replays.
  EXPECT_EQ(settings->GetSetupSyncFilterList().at(7), (SetupSyncFilterRule{7, true, false, true}));
}

TEST_F(SettingsTest, WrongTypesAndNullsAreEmptyButCountAsPresent) {
  // The number 5 and the text "yes" are of the wrong type and make the file damaged; the three
  // nulls alone would not. startAtLogin shows the difference between wrong and missing: it reads
  // as false, though its default is true.
  const std::string text =
      R"({"setupSyncSetupPath":null,"setupSyncLapfilePath":5,"setupSyncReplayPath":"R","setupSyncFilterList":null,)"
      R"("startAtLogin":"yes","autoSyncFiles":true,"uploadTelemetry":true,"uploadSetups":null,"uploadLapfiles":true})";
  WriteFile(text);
  auto settings = MustOpen();
  // The text parses as an object, so the "map" warning that unparsable text gives is not there.
  EXPECT_THAT(Warnings(), ElementsAre("Could not generate settings struct", HasSubstr("settings.damaged.json")));
  EXPECT_EQ(KeptText("settings.damaged.json"), text) << "set aside as it was";
  EXPECT_THAT(FileText(), HasSubstr(R"({"setupSyncSetupPath":"","setupSyncLapfilePath":"",)"))
      << "written anew with what was read";
  EXPECT_EQ(settings->GetSetupSyncSetupPath(), "");
  EXPECT_EQ(settings->GetSetupSyncLapfilePath(), "");
  EXPECT_EQ(settings->GetSetupSyncReplayPath(), "R");
  EXPECT_FALSE(settings->GetStartAtLogin());
  EXPECT_TRUE(settings->GetAutoSyncFiles());
  EXPECT_FALSE(settings->GetUploadSetups());
  EXPECT_THAT(settings->GetSetupSyncFilterList(), IsEmpty());

  // The starts after it read the file written anew: nothing more is set aside.
  for (int start = 0; start < 3; ++start) ASSERT_TRUE(MustOpen());
  // A second copy would mean that the rewritten file had been taken for damaged again.
  EXPECT_FALSE(fs::exists(file_.parent_path() / "settings.damaged-2.json"));

  // The file held null for the list, so this setter has to create the list before it can store the
  // rule.
  ASSERT_TRUE(settings->SetSetupSyncFilterListRule(3, {3, true, true, true}));
  EXPECT_THAT(
      FileText(),
      HasSubstr(
          R"("setupSyncFilterList":{"3":{"carId":3,"downloadSetups":true,"downloadLapfiles":true,"downloadReplays":true}})"));
}

TEST_F(SettingsTest, NullsAloneGiveNoWarning) {
  WriteFile(
      R"({"setupSyncSetupPath":null,"setupSyncLapfilePath":"a","setupSyncReplayPath":"b","setupSyncFilterList":null,)"
      R"("startAtLogin":null,"autoSyncFiles":false,"uploadTelemetry":true,"uploadSetups":true,"uploadLapfiles":true})");
  auto settings = MustOpen();
  EXPECT_THAT(Warnings(), IsEmpty());
  // Nothing is missing or damaged, so the load doesn't write, and the null is still in the file.
  EXPECT_THAT(FileText(), HasSubstr(R"({"setupSyncSetupPath":null,)")) << "null counts as present: no rewrite";
  EXPECT_EQ(settings->GetSetupSyncSetupPath(), "");
  auto added = settings->AddSetupSyncFilterListRules({{4, true, false, false}});
  EXPECT_EQ(added.count, 1);
  EXPECT_TRUE(added.saved);
  EXPECT_EQ(settings->GetSetupSyncFilterList().size(), 1u);
  // The first change writes all values anew, and the path read from null goes out as an empty
  // text.
  EXPECT_THAT(FileText(), HasSubstr(R"({"setupSyncSetupPath":"",)"));
}

TEST_F(SettingsTest, DamagedTextBecomesTheDefaults) {
  // The first two don't parse and the others are valid JSON that is not an object. All of them
  // must end the same way, with nothing salvaged and every key at its default.
  const std::string kTexts[] = {"", "not json", "[1,2]", "\"text\"", "42", "null"};
  int copies = 0;
  for (const std::string& text : kTexts) {
    logger_->Clear();
    WriteFile(text);
    auto settings = MustOpen();
    ASSERT_TRUE(settings) << text;
    // Six loads in one folder give settings.damaged.json and then -2 to -6: the first copy has no
    // number and the second is 2.
    const std::string kept = ++copies == 1 ? "settings.damaged.json" : fmt::format("settings.damaged-{}.json", copies);
    EXPECT_THAT(Warnings(), ElementsAre("Could not generate settings map", "Could not generate settings struct",
                                        HasSubstr("is kept as " + kept)))
        << text;
    EXPECT_EQ(FileText(), kDefaultFile) << text;
    EXPECT_EQ(KeptText(kept), text) << "an earlier copy is never replaced";
    EXPECT_TRUE(settings->GetStartAtLogin()) << text;
  }
}

// A file cut short (as a power cut leaves a half-written file): its bytes are
// kept beside it before it is rewritten, and what it still holds is used.
TEST_F(SettingsTest, AFileCutShortIsKeptAndWhatItHoldsIsUsed) {
  // The keys are in alphabetical order, not the order the handler writes, so reading can't depend
  // on it. It also decides what a cut loses: uploadTelemetry goes first, and autoSyncFiles would
  // go last.
  const std::string whole =
      R"({"autoSyncFiles":true,"setupSyncFilterList":{"7":{"carId":7,"downloadLapfiles":true,)"
      R"("downloadReplays":false,"downloadSetups":true},"123":{"carId":123,"downloadLapfiles":false,)"
      R"("downloadReplays":false,"downloadSetups":true}},"setupSyncLapfilePath":"L/{{.CarName}}",)"
      R"("setupSyncReplayPath":"R","setupSyncSetupPath":"Mine/{{.TrackName}}","startAtLogin":false,)"
      R"("uploadLapfiles":false,"uploadSetups":false,"uploadTelemetry":false})";
  struct Case {
    const char* name;
    std::size_t cut;  // bytes cut off the end
    bool upload_setups;
  };
  // The last key with its value and the closing brace are 24 characters, so 25 also takes the
  // comma and the text ends after "uploadSetups":false. The second case keeps 10 characters from
  // "carId":123 on, which leaves "carId":12. There uploadSetups is cut off as well and takes its
  // default, true.
  const Case cases[] = {
      {"cut by 25 bytes", 25, false},
      {"cut in the middle of a rule's car id", whole.size() - whole.find(R"("carId":123)") - 10, true},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty folder, so that its copy is again the one without a number.
    fs::remove_all(file_.parent_path());
    fs::create_directories(file_.parent_path());
    logger_->Clear();
    const std::string cut = whole.substr(0, whole.size() - c.cut);
    WriteFile(cut);
    auto settings = MustOpen();
    ASSERT_TRUE(settings) << c.name;
    EXPECT_EQ(KeptText("settings.damaged.json"), cut) << c.name;
    const auto warnings = Warnings();
    // The map and struct warnings from the failed parse, then the one that names the copy.
    ASSERT_EQ(warnings.size(), 3u) << c.name;
    EXPECT_THAT(warnings[2], HasSubstr("is kept as settings.damaged.json")) << c.name;
    EXPECT_EQ(settings->GetSetupSyncFilterList().at(7), (SetupSyncFilterRule{7, true, true, false})) << c.name;
    EXPECT_EQ(settings->GetUploadSetups(), c.upload_setups) << c.name;
    EXPECT_TRUE(settings->GetUploadTelemetry()) << c.name << ": a key cut off takes its default";
    if (c.cut == 25) {
      EXPECT_EQ(settings->GetSetupSyncFilterList().size(), 2u) << c.name;
      EXPECT_EQ(settings->GetSetupSyncSetupPath(), "Mine/{{.TrackName}}") << c.name;
      EXPECT_FALSE(settings->GetStartAtLogin()) << c.name;
      EXPECT_FALSE(settings->GetUploadLapfiles()) << c.name;
    } else {
      // The 12 that is left could be the start of a longer number, so it is not taken as the id.
      // The rule itself stays in the list under its key, 123.
      EXPECT_EQ(settings->GetSetupSyncFilterList().at(123).CarId, 0) << "a number the cut ends in is left out";
      EXPECT_EQ(settings->GetSetupSyncSetupPath(), "Tilv Academy/{{.TrackName}}") << c.name;
    }
    EXPECT_TRUE(settings->GetAutoSyncFiles()) << c.name;

    // The rewritten file and the next change keep what was read.
    ASSERT_TRUE(settings->SetUploadTelemetry(true)) << c.name;
    auto reopened = MustOpen();
    ASSERT_TRUE(reopened) << c.name;
    EXPECT_EQ(reopened->GetSetupSyncFilterList(), settings->GetSetupSyncFilterList()) << c.name;
    EXPECT_EQ(reopened->GetSetupSyncSetupPath(), settings->GetSetupSyncSetupPath()) << c.name;
    EXPECT_EQ(KeptText("settings.damaged.json"), cut) << c.name;
    EXPECT_FALSE(fs::exists(file_.parent_path() / "settings.damaged-2.json")) << c.name << ": read whole now";
  }
}

// A sparse settings.json of 256 MiB is past the bound: set aside by its name
// unread (a rename: no copy of it is written), and the defaults are used and
// written. One that can't be set aside (every name for it taken, as a full
// folder would) stays as it was: the defaults are used and no setter writes.
TEST_F(SettingsTest, AFilePastTheBoundIsSetAsideUnreadAndOneThatCantBeIsLeftAlone) {
  // The first open only creates the file. Growing it then gives 268435456 bytes against a bound of
  // 1048576, without writing that much to the disk.
  ASSERT_TRUE(MustOpen());
  ASSERT_EQ(::truncate(file_.c_str(), off_t{256} << 20), 0);
  logger_->Clear();
  auto settings = MustOpen();
  ASSERT_TRUE(settings);
  // Exactly one warning: the text was never read, so there are none about parsing it.
  EXPECT_THAT(Warnings(), ElementsAre(AllOf(HasSubstr("settings.json is too large to be read"),
                                            HasSubstr("is kept as settings.damaged.json"))));
  EXPECT_EQ(fs::file_size(file_.parent_path() / "settings.damaged.json"), std::uintmax_t{256} << 20);
  EXPECT_EQ(FileText(), kDefaultFile);

  // A key without its value. Nothing can be read from it, so uploadTelemetry takes its default
  // although its name is in the text.
  WriteFile("{\"uploadTelemetry\":");
  // settings.damaged.json is still there from the first half, so with 2 to 100 every name for a
  // copy is in use.
  for (int n = 2; n <= 100; ++n) std::ofstream(file_.parent_path() / fmt::format("settings.damaged-{}.json", n));
  logger_->Clear();
  auto stuck = MustOpen();
  ASSERT_TRUE(stuck);
  // The last warning, as the two about the text that didn't parse come before it.
  EXPECT_THAT(Warnings().back(), HasSubstr("settings.json couldn't be read whole: what could be read of it is used "
                                           "for now, and the file stays as it was until a change can be saved"));
  EXPECT_TRUE(stuck->GetUploadTelemetry()) << "the default";
  // The save is refused, but the value in memory does become false. The last check of this test
  // relies on that.
  Result<void> refused = stuck->SetUploadTelemetry(false);
  ASSERT_FALSE(refused) << "a change that can't be kept says so";
  EXPECT_THAT(refused.error().message(),
              AllOf(HasSubstr("the settings couldn't be saved"), HasSubstr("move it away and try again")));
  EXPECT_EQ(FileText(), "{\"uploadTelemetry\":") << "left as it was";

  // Once a name is free the next change keeps the bytes under it and is saved.
  fs::remove(file_.parent_path() / "settings.damaged-50.json");
  // The same handler recovers without a restart, because the failed save left it knowing that the
  // file is still the damaged one.
  ASSERT_TRUE(stuck->SetAutoSyncFiles(true));
  EXPECT_EQ(KeptText("settings.damaged-50.json"), "{\"uploadTelemetry\":");
  // Both changes are in the file, the one just made and the one refused earlier.
  EXPECT_THAT(FileText(), HasSubstr(R"("autoSyncFiles":true,"uploadTelemetry":false,)"));
}

// A damaged file that can't be written anew (a full disk) stays where it is,
// so no start loses what it holds; every change tries the write again.
TEST_F(SettingsTest, ADamagedFileThatCantBeWrittenAnewStaysInPlace) {
  // Cut in the middle of a path. The two bools before it can still be read.
  const std::string damaged = R"({"autoSyncFiles":true,"uploadSetups":false,"setupSyncSetupPath":"Mi)";
  WriteFile(damaged);
  const fs::path blocker = file_.parent_path() / "settings.tmp.json";
  fs::create_directories(blocker / "in-use");  // every write fails while it is there
  // The second start has to read the same values from the same bytes, which shows that the first
  // one lost nothing.
  for (int start = 0; start < 2; ++start) {
    logger_->Clear();
    auto settings = MustOpen();
    ASSERT_TRUE(settings) << start;
    EXPECT_TRUE(settings->GetAutoSyncFiles()) << start << ": what was read is used";
    EXPECT_FALSE(settings->GetUploadSetups()) << start;
    EXPECT_THAT(Warnings().back(), HasSubstr("the file stays as it was until a change can be saved")) << start;
    EXPECT_EQ(FileText(), damaged) << start;
    EXPECT_FALSE(fs::exists(file_.parent_path() / "settings.damaged.json")) << start << ": no copy left behind";
  }
  // A third start with the write still blocked, this time followed by a change.
  auto settings = MustOpen();
  Result<void> refused = settings->SetUploadLapfiles(false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("the settings couldn't be saved: "));
  EXPECT_EQ(FileText(), damaged);

  fs::remove_all(blocker);
  // The value is already false in memory from the refused call. Setting it again saves all the
  // same, since setters don't compare with the old value, and this save replaces the damaged file.
  ASSERT_TRUE(settings->SetUploadLapfiles(false));
  EXPECT_EQ(KeptText("settings.damaged.json"), damaged);
  // A fresh handler shows that both what was salvaged and the change made since reached the disk.
  auto reread = MustOpen();
  EXPECT_TRUE(reread->GetAutoSyncFiles());
  EXPECT_FALSE(reread->GetUploadSetups());
  EXPECT_FALSE(reread->GetUploadLapfiles());
}

// A missing file that can't be written, or an older one that can't be
// completed, does not stop the start.
TEST_F(SettingsTest, AFileThatCantBeWrittenAtTheStartIsAWarning) {
  const fs::path blocker = file_.parent_path() / "settings.tmp.json";
  // A folder at the temporary file's name can't be opened for writing, and with something inside
  // it can't be removed as an empty one either.
  fs::create_directories(blocker / "in-use");
  auto fresh = MustOpen();
  ASSERT_TRUE(fresh);
  EXPECT_THAT(Warnings(), ElementsAre(HasSubstr("settings.json is missing and couldn't be written")));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(fresh->GetUploadTelemetry());

  // This file is sound but short of eight keys, so the load tries to complete it. That write is
  // blocked too, and the value it did hold has to be used anyway.
  WriteFile(R"({"uploadTelemetry":false})");
  logger_->Clear();
  auto older = MustOpen();
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->GetUploadTelemetry());
  // One warning only: the text read whole, so the failed write is all there is to report.
  EXPECT_THAT(Warnings(), ElementsAre(HasSubstr("the next change tries again")));
}

TEST_F(SettingsTest, DamagedRulesKeepWhatCanBeRead) {
  // Five entries, of which "abc" is dropped because its key is not a number, leaving four. In the
  // others a field of the wrong type (a text or 6.5 as an id, 1 as a bool) stays zero while the
  // fields beside it are kept. A null rule becomes an empty one, and the unknown "extra" is
  // ignored.
  WriteFile(R"({"setupSyncFilterList":{"5":{"carId":"five","downloadSetups":true},"abc":{"carId":1},)"
            R"("6":{"carId":6.5,"downloadReplays":1},"8":null,"9":{"carId":9,"downloadLapfiles":true,"extra":0}}})");
  auto settings = MustOpen();
  EXPECT_THAT(Warnings(), ElementsAre("Could not generate settings struct", HasSubstr("settings.damaged.json")));
  FilterList list = settings->GetSetupSyncFilterList();
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(list.at(5), (SetupSyncFilterRule{0, true, false, false}));
  EXPECT_EQ(list.at(6), (SetupSyncFilterRule{0, false, false, false}));
  EXPECT_EQ(list.at(8), (SetupSyncFilterRule{}));
  EXPECT_EQ(list.at(9), (SetupSyncFilterRule{9, false, true, false}));
}

// A folder, a pipe or a socket at the name holds no settings: it is set aside and the
// defaults are used and written. A pipe has no writer, so a blocking read
// would wait for ever.
TEST_F(SettingsTest, AFolderAPipeOrASocketAtTheNameIsSetAsideAndTheDefaultsUsed) {
  // `make` puts the thing at the name of the settings file, and `is` tells whether the kept thing
  // is still of that kind, which shows that it was moved and not copied or made anew.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool (*is)(const fs::path&);
  };
  const Case cases[] = {
      {"folder", [](const fs::path& at) { fs::create_directories(at / "inside"); },
       [](const fs::path& at) { return fs::is_directory(at); }},
      {"pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       [](const fs::path& at) { return fs::is_fifo(at); }},
      {"socket",
       [](const fs::path& at) {
         sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
         // A socket's path has to fit in this small fixed array with its closing zero. The array
         // starts as zeros and at most its size less one is copied, so the zero is there.
         ASSERT_LT(at.native().size(), sizeof address.sun_path);
         at.native().copy(address.sun_path, sizeof address.sun_path - 1);
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         // bind makes the socket file, and closing the descriptor leaves it in the folder, so the
         // load meets a socket that nobody listens on.
         EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       [](const fs::path& at) { return fs::is_socket(at); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(file_.parent_path());
    fs::create_directories(file_.parent_path());
    logger_->Clear();
    c.make(file_);
    // Should the load block, a writer appears after 30 s so the test fails instead of hanging.
    base::Task unblock([this](const Context& ctx) {
      if (ctx.WaitFor(std::chrono::seconds(30))) return;
      int fd = ::open(file_.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    });
    Result<std::shared_ptr<SettingsHandler>> settings = Open();
    // Has to be asked before Stop, since after it the task is not running in either case. A task
    // that had already ended means that the load took the whole 30 seconds.
    const bool unblocked = !unblock.Running();
    unblock.Stop();
    EXPECT_FALSE(unblocked) << c.name << ": the load waited for a writer";
    ASSERT_TRUE(settings) << c.name << ": " << settings.error().message();
    EXPECT_THAT(Warnings(), ElementsAre(AllOf(HasSubstr("settings.json is not a file: the program runs on the default "
                                                        "settings"),
                                              HasSubstr("kept as settings.damaged.json"))))
        << c.name;
    EXPECT_TRUE(c.is(file_.parent_path() / "settings.damaged.json")) << c.name << ": kept as it was";
    EXPECT_EQ(FileText(), kDefaultFile) << c.name;
  }

  // One that can't be set aside fails every save until it is moved away.
  fs::remove(file_);
  // The copy from the last case still holds settings.damaged.json, so together with 2 to 100 no
  // name is free and the folder can't be set aside.
  fs::create_directories(file_ / "inside");
  for (int n = 2; n <= 100; ++n) std::ofstream(file_.parent_path() / fmt::format("settings.damaged-{}.json", n));
  logger_->Clear();
  auto stuck = MustOpen();
  ASSERT_TRUE(stuck);
  EXPECT_THAT(Warnings(), ElementsAre(HasSubstr("settings.json is not a file and can't be set aside")));
  Result<void> refused = stuck->SetAutoSyncFiles(true);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("the settings couldn't be saved"));
  // Moving the folder away by hand is enough: the handler never marked the file as damaged, so its
  // next save is a plain write to the free name.
  fs::rename(file_, file_.parent_path() / "moved");
  ASSERT_TRUE(stuck->SetAutoSyncFiles(true));
  EXPECT_THAT(FileText(), HasSubstr(R"("autoSyncFiles":true,)"));
}

TEST_F(SettingsTest, RulesAreWrittenInTheOrderOfTheirKeysText) {
  auto settings = MustOpen();
  // The list is a map ordered by number, 9, 10, 100, but the file orders the keys as text, where
  // "10" comes before "100" and both come before "9". Car 9 is given twice, to show which one is
  // kept.
  ASSERT_TRUE(settings->SetSetupSyncFilterListRules(
      {{9, true, false, false}, {100, false, true, false}, {10, false, false, true}, {9, false, false, false}}));
  EXPECT_THAT(
      FileText(),
      HasSubstr(
          R"("setupSyncFilterList":{"10":{"carId":10,"downloadSetups":false,"downloadLapfiles":false,"downloadReplays":true},)"
          R"("100":{"carId":100,"downloadSetups":false,"downloadLapfiles":true,"downloadReplays":false},)"
          R"("9":{"carId":9,"downloadSetups":false,"downloadLapfiles":false,"downloadReplays":false}})"))
      << "the later rule for car 9 wins";
  EXPECT_EQ(logger_->Find("Setting multiple filter list rules").size(), 1u);

  // The id and the rule's own CarId differ on purpose: 12 is the key and the 99 inside the rule is
  // left alone.
  ASSERT_TRUE(settings->SetSetupSyncFilterListRule(12, {99, true, true, true}));
  auto logged = logger_->Find("Setting filter list rule");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, base::Level::kDebug);
  EXPECT_EQ(*base::FindAttr(logged[0], "id"), 12);
  EXPECT_EQ(settings->GetSetupSyncFilterList().at(12).CarId, 99) << "stored under the given id";
}

TEST_F(SettingsTest, TheFilterListIsHandedOutAsACopy) {
  auto settings = MustOpen();
  ASSERT_TRUE(settings->SetSetupSyncFilterListRule(1, {1, true, true, true}));
  FilterList copy = settings->GetSetupSyncFilterList();
  // Both kinds of change are tried on the copy, editing a rule and adding one, and neither may
  // show in the handler.
  copy[1].DownloadSetups = false;
  copy[2] = {2, true, true, true};
  EXPECT_EQ(settings->GetSetupSyncFilterList(), (FilterList{{1, {1, true, true, true}}}));
}

TEST_F(SettingsTest, AddingRulesCountsOnlyNewCarsAndSavesOnlyThen) {
  auto settings = MustOpen();
  ASSERT_TRUE(settings->SetSetupSyncFilterListRules({{1, true, true, true}}));
  // Any save from here on fails, so a save would show in the result.
  fs::create_directories(file_.parent_path() / "settings.tmp.json");
  const std::string before = FileText();
  // Car 1 already has a rule, so nothing is added. A save would have failed on the blocked name,
  // so `saved` being a success proves that none was tried.
  auto none = settings->AddSetupSyncFilterListRules({{1, false, false, false}});
  EXPECT_EQ(none.count, 0);
  EXPECT_TRUE(none.saved);
  EXPECT_EQ(FileText(), before);

  // The folder is empty, so a plain remove is enough to let saves work again.
  fs::remove(file_.parent_path() / "settings.tmp.json");
  // Car 1 is skipped and cars 2 and 3 are new, which gives a count of 2. The check on car 1 below
  // shows that its old rule was not replaced.
  auto two = settings->AddSetupSyncFilterListRules(
      {{1, false, false, false}, {2, true, false, false}, {3, false, true, false}});
  EXPECT_EQ(two.count, 2);
  EXPECT_TRUE(two.saved);
  EXPECT_EQ(settings->GetSetupSyncFilterList().at(1), (SetupSyncFilterRule{1, true, true, true}));
  EXPECT_THAT(FileText(), HasSubstr(R"("3":{"carId":3,)"));
  EXPECT_THAT(logger_->Records(), ::testing::Each(::testing::Field(&base::Record::message, ::testing::Ne("Adding"))));
}

TEST_F(SettingsTest, AFailedSaveKeepsTheFileAndTheNewValue) {
  auto settings = MustOpen();
  fs::create_directories(file_.parent_path() / "settings.tmp.json");
  Result<void> saved = settings->SetUploadTelemetry(false);
  ASSERT_FALSE(saved);
  // The text is written under the temporary name first, so a failure there can't harm
  // settings.json. The getter already gives the new value, though.
  EXPECT_EQ(FileText(), kDefaultFile);
  EXPECT_FALSE(settings->GetUploadTelemetry());

  fs::remove(file_.parent_path() / "settings.tmp.json");
  // A plain file left at the temporary name is no obstacle, unlike a folder: it is overwritten and
  // then renamed away.
  std::ofstream(file_.parent_path() / "settings.tmp.json") << "left over from a crash";
  ASSERT_TRUE(settings->SetAutoSyncFiles(true));
  EXPECT_FALSE(fs::exists(file_.parent_path() / "settings.tmp.json"));
  // A save writes all values, so this one also carries the uploadTelemetry change whose own save
  // failed.
  EXPECT_THAT(FileText(), HasSubstr(R"("autoSyncFiles":true,"uploadTelemetry":false,)"));
}

TEST_F(SettingsTest, EverySetterIsSavedAndReadBack) {
  auto settings = MustOpen();
  // The quotes have to be escaped in JSON, and <, & and > are characters that some writers escape
  // too; the path must come back unchanged.
  ASSERT_TRUE(settings->SetSetupSyncSetupPath("S/{{.TrackName}} \"q\" <&>"));
  ASSERT_TRUE(settings->SetSetupSyncLapfilePath("L"));
  ASSERT_TRUE(settings->SetSetupSyncReplayPath("R"));
  ASSERT_TRUE(settings->SetAutoSyncFiles(true));
  ASSERT_TRUE(settings->SetUploadTelemetry(false));
  ASSERT_TRUE(settings->SetUploadSetups(false));
  ASSERT_TRUE(settings->SetUploadLapfiles(false));
  // Turned on first because turning it off fails when there is no autostart entry, and loading the
  // default of true doesn't make one.
  ASSERT_TRUE(settings->SetStartAtLogin(true));
  ASSERT_TRUE(settings->SetStartAtLogin(false));
  auto reread = MustOpen();
  EXPECT_EQ(reread->GetSetupSyncSetupPath(), "S/{{.TrackName}} \"q\" <&>");
  EXPECT_EQ(reread->GetSetupSyncLapfilePath(), "L");
  EXPECT_EQ(reread->GetSetupSyncReplayPath(), "R");
  EXPECT_TRUE(reread->GetAutoSyncFiles());
  EXPECT_FALSE(reread->GetUploadTelemetry());
  EXPECT_FALSE(reread->GetUploadSetups());
  EXPECT_FALSE(reread->GetUploadLapfiles());
  EXPECT_FALSE(reread->GetStartAtLogin());
}

TEST_F(SettingsTest, StartAtLoginChangesTheAutostartEntryFirst) {
  auto settings = MustOpen();
  const fs::path entry = root_ / "home/.config/autostart/kivo-desktop-app.desktop";
  // The setting is already true by default, but the call still has to make the entry.
  ASSERT_TRUE(settings->SetStartAtLogin(true));
  EXPECT_TRUE(fs::exists(entry));
  ASSERT_TRUE(settings->SetStartAtLogin(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(settings->GetStartAtLogin());

  // The entry is gone already, so deleting it fails, and that error is passed on instead of being
  // taken as done.
  Result<void> again = settings->SetStartAtLogin(false);
  ASSERT_FALSE(again) << "there is no entry to delete";
  EXPECT_THAT(again.error().message(), HasSubstr("failed to delete registry value"));

  // Puts a plain file where the autostart folder belongs, so no entry can be made. The change
  // stops there: neither the value nor the file may move.
  fs::remove_all(entry.parent_path());
  std::ofstream(entry.parent_path()) << "blocks the folder";
  const std::string before = FileText();
  Result<void> blocked = settings->SetStartAtLogin(true);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), HasSubstr("failed to open registry key"));
  EXPECT_FALSE(settings->GetStartAtLogin()) << "the setting stays as it was";
  EXPECT_EQ(FileText(), before);
}

TEST_F(SettingsTest, ConcurrentSettersLeaveTheFileMatchingTheValues) {
  auto settings = MustOpen();
  {
    // The threads join when this block ends, so all saves are done before the file is read again.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&settings, t] {
        // The ids are 0 to 14, 100 to 114, 200 to 214 and 300 to 314: 4 times 15 gives 60
        // different cars, so a lost update would show in the size. The bool and the path are
        // fought over by all threads.
        for (int i = 0; i < 15; ++i) {
          // The file is checked against the values afterwards, not each call.
          (void)settings->SetSetupSyncFilterListRule(t * 100 + i, {t * 100 + i, i % 2 == 0, true, false});
          (void)settings->SetUploadSetups(i % 2 == 0);
          (void)settings->GetSetupSyncFilterList();
          (void)settings->SetSetupSyncSetupPath("thread " + std::to_string(t));
        }
      });
    }
  }
  // Which thread's path came last is left open. What must hold is that file and memory agree,
  // which needs each setter to store and save under one lock.
  auto reread = MustOpen();
  EXPECT_EQ(reread->GetSetupSyncFilterList(), settings->GetSetupSyncFilterList());
  EXPECT_EQ(reread->GetSetupSyncFilterList().size(), 60u);
  EXPECT_EQ(reread->GetUploadSetups(), settings->GetUploadSetups());
  EXPECT_EQ(reread->GetSetupSyncSetupPath(), settings->GetSetupSyncSetupPath());
}

TEST(FilterRuleJsonTest, RulesFromAndToTheUi) {
  EXPECT_EQ(base::DumpJson(ToJson(SetupSyncFilterRule{5, true, false, true})),
            R"({"carId":5,"downloadSetups":true,"downloadLapfiles":false,"downloadReplays":true})");
  // The largest signed 64-bit number is accepted whole. One more, in the check below, must be an
  // error and not wrap round to a negative id.
  auto rule = RuleFromJson(*base::ParseJson(R"({"carId":9223372036854775807,"downloadLapfiles":true})"));
  ASSERT_TRUE(rule);
  EXPECT_EQ(*rule, (SetupSyncFilterRule{9223372036854775807, false, true, false}));
  EXPECT_FALSE(RuleFromJson(*base::ParseJson(R"({"carId":9223372036854775808})")));
  // Unlike a settings file, where a bad field is left empty and the rest is used, a rule from the
  // UI is refused as a whole.
  EXPECT_FALSE(RuleFromJson(*base::ParseJson(R"({"downloadSetups":"true"})")));
  EXPECT_FALSE(RuleFromJson(*base::ParseJson(R"([1])")));
}

}  // namespace
}  // namespace kivo::settings
