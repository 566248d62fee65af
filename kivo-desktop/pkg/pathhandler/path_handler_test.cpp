/*
 * Runs the folder lookup against a scratch home with an invented environment, so the real user's
 * folders are neither read nor changed. A test edits the variables or writes files below the
 * scratch root, then calls Make, which hands the current variables to NewPathHandler. Both the
 * returned paths and what exists on disk afterwards are checked, since a failing run may already
 * have created folders.
 */
#include "pkg/pathhandler/path_handler.h"
#include "pkg/base/testing/scratch_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>

namespace kivo::pathhandler {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fixture object and begins with HOME as the only variable set; the home
// folder exists but is empty.
class PathHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vars_["HOME"] = (root_ / "home").string();
    fs::create_directories(root_ / "home");
  }

  Environment Env() const {
    // The lambda captures a copy of the map, so an Environment keeps the values it was made with
    // when a test changes vars_ later.
    return [vars = vars_](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  // The three names differ, so a swapped argument shows up in the expected paths.
  Result<PathHandler> Make() const {
    return NewPathHandler("Kivo Works", "Kivo Desktop App", "kivo-desktop-app", Env());
  }
  fs::path Home() const { return root_ / "home"; }
  static void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // Must stay declared before root_, which is initialised from it: members are initialised in
  // declaration order.
  base::testing::ScratchDir scratch_{"pathhandler"};
  const fs::path root_ = scratch_.path();
  std::map<std::string, std::string> vars_;
};

TEST_F(PathHandlerTest, FirstRunFindsTheFoldersAndCreatesTheProgramsOwn) {
  Result<PathHandler> paths = Make();
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(paths->GetDocumentsPath(), Home() / "Documents");
  EXPECT_EQ(paths->GetAppDocumentsPath(), Home() / "Documents/Kivo Desktop App");
  EXPECT_EQ(paths->GetCachePath(), Home() / ".local/share");
  EXPECT_EQ(paths->GetAppCachePath(), Home() / ".local/share/Kivo Works/kivo-desktop-app");
  EXPECT_EQ(paths->GetConfigPath(), Home() / ".config");
  EXPECT_TRUE(fs::is_directory(paths->GetAppDocumentsPath()));
  EXPECT_TRUE(fs::is_directory(paths->GetAppCachePath()));
  EXPECT_FALSE(fs::exists(paths->GetConfigPath())) << "the config folder is looked up, not created";
}

TEST_F(PathHandlerTest, ExistingFoldersAreKeptUnchanged) {
  // WriteText also creates the parent folders, so both program folders exist with content before
  // Make runs.
  WriteText(Home() / "Documents/Kivo Desktop App/kivo.log", "old line\n");
  WriteText(Home() / ".local/share/Kivo Works/kivo-desktop-app/settings.json", "{}");
  ASSERT_TRUE(Make());
  std::ifstream log(Home() / "Documents/Kivo Desktop App/kivo.log");
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(line, "old line");
  EXPECT_TRUE(fs::exists(Home() / ".local/share/Kivo Works/kivo-desktop-app/settings.json"));
}

TEST_F(PathHandlerTest, XdgVariablesAndUserDirsAreUsedAndCleaned) {
  // The doubled slash, the "." part and the trailing slashes must be gone from the returned paths:
  // "data/./sub/" comes back as "data/sub".
  vars_["XDG_CONFIG_HOME"] = (root_ / "cfg//").string();
  vars_["XDG_DATA_HOME"] = (root_ / "data/./sub/").string();
  // The file sets the documents folder below $HOME and escapes the inner quotes with backslashes;
  // the expected name keeps the quotes and loses the backslashes. The desktop entry and the
  // comment line must be passed over.
  WriteText(root_ / "cfg/user-dirs.dirs",
            "# written by xdg-user-dirs-update\n"
            "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
            "XDG_DOCUMENTS_DIR=\"$HOME/Cloud/My \\\"Docs\\\"\"\n");
  Result<PathHandler> paths = Make();
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(paths->GetDocumentsPath(), Home() / "Cloud/My \"Docs\"");
  EXPECT_TRUE(fs::is_directory(Home() / "Cloud/My \"Docs\"/Kivo Desktop App")) << "missing parents are created";
  EXPECT_EQ(paths->GetCachePath(), root_ / "data/sub");
  EXPECT_EQ(paths->GetAppCachePath(), root_ / "data/sub/Kivo Works/kivo-desktop-app");
  EXPECT_EQ(paths->GetConfigPath(), root_ / "cfg");
}

// xdg-user-dir itself is the reference for where the documents folder is.
TEST_F(PathHandlerTest, DocumentsFolderMatchesXdgUserDir) {
  // A folder under $HOME, an absolute one outside it, and a key given twice, where the expected
  // choice is whatever the tool prints.
  const std::string kFiles[] = {
      "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n",
      "XDG_DOCUMENTS_DIR=\"" + (root_ / "elsewhere/docs").string() + "\"\n",
      "XDG_DOCUMENTS_DIR=\"$HOME/First\"\nXDG_DOCUMENTS_DIR=\"$HOME/Second\"\n",
  };
  for (const std::string& text : kFiles) {
    WriteText(Home() / ".config/user-dirs.dirs", text);
    // An emptied environment with HOME alone gives the tool the same input as Env(), so variables
    // of the account running the test can't change its answer. The single quotes keep a path with
    // spaces in one piece.
    std::string command = "env -i HOME='" + Home().string() + "' xdg-user-dir DOCUMENTS";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    char buffer[4096] = {};
    // When the tool prints nothing, for instance because it isn't installed, out is empty and the
    // comparison below fails.
    std::string out = fgets(buffer, sizeof buffer, pipe.get()) ? buffer : "";
    if (!out.empty() && out.back() == '\n') out.pop_back();
    Result<PathHandler> paths = Make();
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(paths->GetDocumentsPath().string(), out) << text;
  }
}

TEST_F(PathHandlerTest, MissingFoldersStopAtTheFailingStep) {
  // The two flags record how far the run got: documents come first, then cache, then config. A
  // missing cache folder therefore still leaves the app documents folder behind, and a missing
  // config folder leaves both.
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool documentsCreated;
    bool cacheCreated;
  };
  // Without HOME the other folders come from their own variables only.
  const std::string docs = (root_ / "docs").string();
  const std::string data = (root_ / "data").string();
  const std::string config = (root_ / "config").string();
  const Case kCases[] = {
      {"no documents folder", {{"XDG_DATA_HOME", data}, {"XDG_CONFIG_HOME", config}}, false, false},
      {"no cache folder", {{"XDG_DOCUMENTS_DIR", docs}, {"XDG_CONFIG_HOME", config}}, true, false},
      {"no config folder", {{"XDG_DOCUMENTS_DIR", docs}, {"XDG_DATA_HOME", data}}, true, true},
      {"relative variables count as unset",
       {{"XDG_DOCUMENTS_DIR", docs}, {"XDG_DATA_HOME", data}, {"XDG_CONFIG_HOME", "rel"}},
       true,
       true},
  };
  for (const Case& c : kCases) {
    // Folders left by the previous case would otherwise be taken for ones this case created.
    fs::remove_all(root_ / "docs");
    fs::remove_all(root_ / "data");
    // Replaces the whole map, which also drops the HOME set in SetUp and with it the fallbacks
    // below the home folder.
    vars_ = c.vars;
    Result<PathHandler> paths = Make();
    EXPECT_FALSE(paths) << c.name;
    EXPECT_EQ(fs::is_directory(root_ / "docs/Kivo Desktop App"), c.documentsCreated) << c.name;
    EXPECT_EQ(fs::is_directory(root_ / "data/Kivo Works/kivo-desktop-app"), c.cacheCreated) << c.name;
  }
}

TEST_F(PathHandlerTest, AFileInTheWayIsTheFolderError) {
  // The file takes the place of the company folder, one level above the folder asked for, yet the
  // error must name the full path asked for.
  WriteText(Home() / ".local/share/Kivo Works", "not a folder");
  Result<PathHandler> paths = Make();
  ASSERT_FALSE(paths);
  // Searching backwards from position 0 can match only at the start, so 0 means the message has
  // this prefix; the system's own text after it is left open.
  EXPECT_EQ(paths.error().message().rfind(
                "mkdir " + (Home() / ".local/share/Kivo Works/kivo-desktop-app").string() + ": ", 0),
            0u)
      << paths.error().message();
}

}  // namespace
}  // namespace kivo::pathhandler
