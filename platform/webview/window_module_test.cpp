// Loading the window module: the real module from a folder of its own, and
// every file or folder the program must refuse to run code from.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"
#include "webview/window_backend.h"

namespace kivo::webview {
namespace {

namespace fs = std::filesystem;

#ifdef KIVO_WINDOW_MODULE

TEST(WindowModuleTest, TheModuleLoadsFromAFolderOnlyItsOwnerCanChange) {
  base::testing::ScratchDir dir("kivo-window-module");
  // Set outright, so the result does not hang on the umask or on the mode the scratch folder
  // starts with.
  fs::permissions(dir.path(), fs::perms(0755));
  fs::copy_file(KIVO_WINDOW_MODULE, dir.path() / kWindowModuleFile);
  fs::permissions(dir.path() / kWindowModuleFile, fs::perms(0755));
  auto loaded = LoadWindowModule(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->version, kWindowModuleVersion);
  EXPECT_NE((*loaded)->new_app, nullptr);
}

TEST(WindowModuleTest, BesideTheProgram) {
  // Needs the build to have put the module in this test program's own folder.
  auto loaded = LoadWindowModule();
  EXPECT_TRUE(loaded) << loaded.error().message();
}

#endif

// Each case starts from a fresh folder and spoils one thing in it. The expected words matter as
// much as the refusal: they show which check spoke, so a case cannot pass for another case's
// reason.
TEST(WindowModuleTest, RefusesWhatItMustNotRun) {
  struct Case {
    std::string name;
    // Makes the folder's module file; the folder starts as 0755.
    std::function<void(const fs::path& dir, const fs::path& file)> make;
    std::string says;
  };
  // Plain text reaches the library loader only if the file checks let it through. In the link and
  // permission cases a skipped check would therefore show up as "did not load".
  const auto text = [](const fs::path& file) { std::ofstream(file) << "not a module\n"; };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&, const fs::path&) {}, "No such file"},
      {"not a library", [&](const fs::path&, const fs::path& file) { text(file); }, "did not load"},
      {"a library of another kind",
       [](const fs::path&, const fs::path& file) { fs::copy_file(KIVO_FOREIGN_LIBRARY, file); },
       "is not this build's window module"},
      {"a link",
       [&](const fs::path& dir, const fs::path& file) {
         text(dir / "elsewhere.so");
         fs::create_symlink(dir / "elsewhere.so", file);
       },
       "is not a regular file"},
      {"a folder", [](const fs::path&, const fs::path& file) { fs::create_directory(file); }, "is not a regular file"},
      {"group-writable file",
       [&](const fs::path&, const fs::path& file) {
         text(file);
         // 0664 differs from an acceptable 0644 by the group's write bit alone.
         fs::permissions(file, fs::perms(0664));
       },
       "can be changed by other users"},
      {"world-writable folder",
       [&](const fs::path& dir, const fs::path& file) {
         text(file);
         // Whoever can write to the folder can replace the file in it, whatever the file's own
         // mode.
         fs::permissions(dir, fs::perms(0777));
       },
       "can be changed by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::ScratchDir dir("kivo-window-module");
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path file = dir.path() / kWindowModuleFile;
    c.make(dir.path(), file);
    auto loaded = LoadWindowModule(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find(c.says), std::string::npos) << loaded.error().message();
  }
}

TEST(WindowModuleTest, AFolderThatIsALinkIsRefused) {
  base::testing::ScratchDir dir("kivo-window-module");
  fs::permissions(dir.path(), fs::perms(0755));
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  // If the link were followed, the empty folder "real" would give "No such file"; "is not a
  // folder" shows that the link itself was examined.
  auto loaded = LoadWindowModule(dir.path() / "linked");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("is not a folder"), std::string::npos) << loaded.error().message();
}

}  // namespace
}  // namespace kivo::webview
