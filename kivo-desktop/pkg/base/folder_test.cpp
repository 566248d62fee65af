#include "pkg/base/folder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/testing/scratch_dir.h"

namespace kivo::base {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Each element below the root is opened without following a link; the root
// itself may be one. The walk makes what is missing only when asked.
TEST(OpenFolderBelow, RefusesALinkBelowTheRootOnly) {
  testing::ScratchDir dir("kivo-folder");
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", root / "a" / "link");
  fs::create_symlink(root, dir.path() / "root-link");

  ASSERT_TRUE(OpenFolderBelow(dir.path() / "root-link", "a/b", false));
  for (const char* relative : {"a/link", "a/link/c"}) {
    auto refused = OpenFolderBelow(root, relative, true);
    ASSERT_FALSE(refused) << relative;
    EXPECT_TRUE(Is(refused.error(), kIsLink)) << refused.error().message();
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  auto missing = OpenFolderBelow(root, "x/y", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kNotFound));
  ASSERT_TRUE(OpenFolderBelow(root, "x/y", true));
  EXPECT_TRUE(fs::is_directory(root / "x" / "y"));
}

// A link at the file's name is refused for reading and replaced, never
// followed, by a write.
TEST(WriteFileAtomicAt, ALinkAtTheNameIsNeverFollowed) {
  testing::ScratchDir dir("kivo-folder");
  Write(dir.path() / "outside", "keep");
  fs::create_directories(dir.path() / "game");
  fs::create_symlink(dir.path() / "outside", dir.path() / "game" / "settings.json");
  auto folder = OpenFolderBelow(dir.path() / "game", "", false);
  ASSERT_TRUE(folder);
  auto read = ReadFileAt(*folder, "settings.json");
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), kIsLink)) << read.error().message();
  ASSERT_TRUE(WriteFileAtomicAt(*folder, "settings.json", "new", "settings.json.new"));
  EXPECT_EQ(ReadFileAt(*folder, "settings.json").value_or("?"), "new");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "game" / "settings.json"));
  std::ifstream outside(dir.path() / "outside");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "keep");
  EXPECT_FALSE(WriteFileAtomicAt(*folder, "../escape", "x", "t"));
  EXPECT_FALSE(WriteFileAtomicAt(*folder, "a", "x", "a"));
}

}  // namespace
}  // namespace kivo::base
