/*
 * Runs the login entry code against a scratch folder that stands in for the user's home, with the
 * program path and the environment supplied by the fixture. Tests change program_ or vars_ and
 * then call through Make, so moved programs, missing variables and odd paths need no real
 * installation. Beyond comparing text, some tests hand the written entry to desktop-file-validate
 * and to gio launch, which must be installed. A launched script records the path it was started
 * as, and that record is compared with program_.
 */
#include "pkg/startatlogin/start_at_login.h"
#include "pkg/base/testing/scratch_dir.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo::startatlogin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The status is the wait status from pclose, not a bare exit code; the tests only compare it with
// 0, which means a normal exit with code 0.
struct ShellRun {
  int status;
  std::string out;
};

ShellRun Shell(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& arg : argv) {
    command += '\'';
    // Inside single quotes the shell takes all but the apostrophe literally, so an apostrophe
    // closes the quotes, adds an escaped one and opens them again: it's becomes 'it'\''s'.
    for (char c : arg) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "' ";
  }
  command += "2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  // Reads to the end of the output before pclose waits, so a command that prints more than the
  // pipe holds can't block for ever.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return {pclose(pipe), out};
}

class StartAtLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vars_["HOME"] = (root_ / "home").string();
    program_ = root_ / "opt/Kivo Desktop/kivo-desktop";
  }

  StartAtLogin Make(std::string key = "kivo-desktop-app") {
    // Both functions capture the fixture and read its fields when called, so a change to program_
    // or vars_ also reaches an object made earlier. An empty program_ stands for a failed lookup
    // of the executable.
    return StartAtLogin(Config{std::move(key)}, Platform{[this]() -> Result<fs::path> {
                                                           if (program_.empty())
                                                             return Fail("readlink /proc/self/exe: boom");
                                                           return program_;
                                                         },
                                                         [this](std::string_view name) -> std::optional<std::string> {
                                                           auto it = vars_.find(std::string(name));
                                                           if (it == vars_.end()) return std::nullopt;
                                                           return it->second;
                                                         }});
  }
  fs::path EntryFile(const std::string& name = "kivo-desktop-app") const {
    // Holds while vars_ has HOME and no XDG_CONFIG_HOME, where the configuration folder defaults
    // to .config under the home folder.
    return root_ / "home/.config/autostart" / (name + ".desktop");
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Makes program_ a script that writes the path it was started as; the
  // marker appears whole (renamed into place), so its presence is the state.
  void InstallProgram() const {
    fs::create_directories(program_.parent_path());
    const std::string marker = Marker().string();
    // The program path isn't written into the script; it comes from $0, so it reflects what the
    // launcher really ran. printf %s adds no newline, which lets LaunchedAs compare the text
    // exactly. The marker path stands in single quotes and so must hold no apostrophe.
    std::ofstream(program_) << "#!/bin/sh\nprintf %s \"$0\" > '" << marker << ".part' && mv '" << marker << ".part' '"
                            << marker << "'\n";
    fs::permissions(program_, fs::perms::owner_all);
  }
  fs::path Marker() const { return root_ / "started-as"; }
  // Starts the entry with GLib's own launcher; the path the program was
  // started as, or what went wrong.
  std::string LaunchedAs() const {
    // A marker left by an earlier launch would otherwise be taken for this one, as the
    // awkward-path test launches once for each name.
    fs::remove(Marker());
    ShellRun run = Shell({"timeout", "30", "gio", "launch", EntryFile().string()});
    if (run.status != 0) return "gio launch failed: " + run.out;
    // The launcher may return before the script has run, so the marker is polled for at most 3000
    // steps of 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && !fs::exists(Marker()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(Marker()) ? Read(Marker()) : "never started";
  }

  // Must stay declared ahead of root_, which is initialised from it; members are initialised in
  // the order of their declaration.
  base::testing::ScratchDir scratch_{"startatlogin"};
  const fs::path root_ = scratch_.path();
  fs::path program_;
  std::map<std::string, std::string> vars_;
};

TEST_F(StartAtLoginTest, OnWritesOneValidEntryForTheRunningProgram) {
  StartAtLogin login = Make();
  ASSERT_TRUE(login.SetStartAtLogin(true));
  // The second call must replace the first entry, and the folder count below would show a
  // duplicate or a leftover temporary file.
  ASSERT_TRUE(login.SetStartAtLogin(true));
  EXPECT_EQ(Read(EntryFile()),
            "[Desktop Entry]\nType=Application\nName=kivo-desktop-app\nExec=\"" + program_.string() + "\"\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(EntryFile().parent_path()), fs::directory_iterator()), 1);
  ShellRun validate = Shell({"desktop-file-validate", EntryFile().string()});
  EXPECT_EQ(validate.status, 0) << validate.out;
  EXPECT_EQ(validate.out, "");
  EXPECT_EQ(login.IsStartAtLogin(), true);
}

TEST_F(StartAtLoginTest, AwkwardProgramPathsAreQuotedSoTheLauncherStartsExactlyThatFile) {
  // Covers the four characters ExecValue puts a backslash before, and the tab and newline that
  // EscapeString rewrites; the others must come through unchanged.
  const std::string kNames[] = {
      "plain",     "with space", "quote\"d",       "dollar$HOME",  "back`tick`", "back\\slash",
      "tab\there", "ünïcode ✓",  "semi;colon&amp", "apostrophe's", "new\nline",
  };
  for (const std::string& name : kNames) {
    // The awkward name is a folder, so the program file keeps its plain name and the whole path
    // has to survive the launch.
    program_ = root_ / "opt" / name / "kivo-desktop";
    InstallProgram();
    ASSERT_TRUE(Make().SetStartAtLogin(true)) << name;
    const std::string text = Read(EntryFile());
    ShellRun validate = Shell({"desktop-file-validate", EntryFile().string()});
    EXPECT_EQ(validate.status, 0) << name << ": " << validate.out << text;
    EXPECT_EQ(validate.out, "") << name;
    EXPECT_EQ(LaunchedAs(), program_.string()) << name << ": " << text;
    EXPECT_EQ(Make().IsStartAtLogin(), true) << name;
  }
}

// GLib's launcher (and systemd's) refuse these, so writing the entry would
// report a start at login that never happens.
TEST_F(StartAtLoginTest, PathsNoLauncherCanStartAreRefused) {
  // A good entry is written first, so that each refusal can be shown to leave its text untouched.
  ASSERT_TRUE(Make().SetStartAtLogin(true));
  const std::string before = Read(EntryFile());
  // The bytes 0xff and 0xfe occur in no UTF-8 text, so the last name fails the encoding test and
  // the first two fail on their '%'.
  const std::string kNames[] = {"per%cent", "field %f", "not utf-8 \xff\xfe"};
  for (const std::string& name : kNames) {
    program_ = root_ / "opt" / name / "kivo-desktop";
    Result<void> set = Make().SetStartAtLogin(true);
    ASSERT_FALSE(set) << name;
    EXPECT_THAT(set.error().message(), StartsWith("failed to set registry value: no launcher can start ")) << name;
    EXPECT_EQ(Read(EntryFile()), before) << name;
  }
}

TEST_F(StartAtLoginTest, OffDeletesTheEntryAndFailsWithoutOne) {
  StartAtLogin login = Make();
  EXPECT_EQ(login.IsStartAtLogin(), false);
  EXPECT_FALSE(fs::exists(EntryFile().parent_path())) << "looking creates nothing";
  // The folder is missing here too, which OpenFolder lets pass, so the message comes from unlink.
  Result<void> missing = login.SetStartAtLogin(false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to delete registry value: No such file or directory");
  ASSERT_TRUE(login.SetStartAtLogin(true));
  ASSERT_TRUE(login.SetStartAtLogin(false));
  EXPECT_FALSE(fs::exists(EntryFile()));
  EXPECT_EQ(login.IsStartAtLogin(), false);
}

TEST_F(StartAtLoginTest, AMovedProgramIsNotStartedUntilTheEntryIsRewritten) {
  ASSERT_TRUE(Make().SetStartAtLogin(true));
  // The entry still names the old path, so the comparison fails although the file exists. Only the
  // new path gets a script, since only that one is launched.
  program_ = root_ / "new place/kivo-desktop";
  InstallProgram();
  EXPECT_EQ(Make().IsStartAtLogin(), false);
  ASSERT_TRUE(Make().SetStartAtLogin(true));
  EXPECT_EQ(LaunchedAs(), program_.string());
  EXPECT_EQ(Make().IsStartAtLogin(), true);
}

TEST_F(StartAtLoginTest, IsStartAtLoginAcceptsTheBarePathAndNothingElse) {
  fs::create_directories(EntryFile().parent_path());
  // The bare path matches the second form IsStartAtLogin accepts, the added argument makes the
  // value differ, and the last text has no Exec line, so the loop runs out.
  const std::pair<std::string, bool> kEntries[] = {
      {"[Desktop Entry]\nExec=" + program_.string() + "\n", true},
      {"[Desktop Entry]\nExec=\"" + program_.string() + "\" --minimised\n", false},
      {"[Desktop Entry]\nName=x\n", false},
  };
  for (const auto& [text, want] : kEntries) {
    std::ofstream(EntryFile()) << text;
    EXPECT_EQ(Make().IsStartAtLogin(), want) << text;
  }
  fs::remove(EntryFile());
  EXPECT_EQ(Make().IsStartAtLogin(), false);
}

TEST_F(StartAtLoginTest, EmptyKeyTakesTheProgramNameUpToItsFirstPoint) {
  program_ = root_ / "bin/kivo-desktop.x86_64.bin";
  ASSERT_TRUE(Make("").SetStartAtLogin(true));
  EXPECT_TRUE(fs::exists(EntryFile("kivo-desktop")));
}

TEST_F(StartAtLoginTest, FailuresLeaveTheEntryAsItWas) {
  fs::path saved = program_;
  program_.clear();
  Result<void> noProgram = Make().SetStartAtLogin(true);
  ASSERT_FALSE(noProgram);
  EXPECT_EQ(noProgram.error().message(), "failed to get executable path: readlink /proc/self/exe: boom");
  // This tests the Result itself and not the bool inside it: an error is expected, not the answer
  // no.
  EXPECT_FALSE(Make().IsStartAtLogin());
  program_ = saved;

  // Without HOME or XDG_CONFIG_HOME the configuration folder can't be found, so FindEntry fails
  // before the file system is touched.
  vars_.clear();
  Result<void> noHome = Make().SetStartAtLogin(true);
  ASSERT_FALSE(noHome);
  EXPECT_THAT(noHome.error().message(), StartsWith("failed to open registry key: "));
  vars_["HOME"] = (root_ / "home").string();

  // A file can't be renamed over a folder, so the folder check passes and the write is the step
  // that fails.
  fs::create_directories(EntryFile());  // a folder where the entry goes
  Result<void> unwritable = Make().SetStartAtLogin(true);
  ASSERT_FALSE(unwritable);
  EXPECT_THAT(unwritable.error().message(), StartsWith("failed to set registry value: "));
  EXPECT_TRUE(fs::is_directory(EntryFile()));
  fs::remove(EntryFile());

  fs::remove_all(EntryFile().parent_path());
  // Now the autostart folder's own place is taken by a file, so turning on fails while creating
  // the folder and turning off fails while opening it.
  std::ofstream(EntryFile().parent_path()) << "a file where the folder goes";
  Result<void> blocked = Make().SetStartAtLogin(true);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), StartsWith("failed to open registry key: mkdir "));
  EXPECT_THAT(Make().SetStartAtLogin(false).error().message(), StartsWith("failed to open registry key: "));
  EXPECT_FALSE(Make().IsStartAtLogin());
  // The name is refused in FindEntry, before OpenFolder would meet the blocked folder, so this
  // message wins even in the present state.
  EXPECT_THAT(Make("../escape").SetStartAtLogin(true).error().message(), HasSubstr("invalid value name"));
}

}  // namespace
}  // namespace kivo::startatlogin
