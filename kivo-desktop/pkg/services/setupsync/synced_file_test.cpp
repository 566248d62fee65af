/*
 * Checks the writing, reading and moving of tagged files on a real folder. Each test makes its own
 * scratch folder, acts through the functions under test, then looks at the result by other means:
 * plain file reads, a sorted folder listing, and the getfattr program for the tag. The last test
 * needs no files and looks only at what is logged for failed tags.
 */
#include "pkg/services/setupsync/synced_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "pkg/base/file.h"
#include "pkg/base/logger.h"
#include "pkg/base/testing/scratch_dir.h"

namespace kivo::setupsync {
namespace {

namespace fs = std::filesystem;

// The tag as an independent reader (getfattr) sees it; empty when it has none.
std::string GetfattrTag(const fs::path& path) {
  // The path stands in single quotes for the shell, so it must not contain one itself. Errors go
  // to /dev/null, which is why a file without the tag gives an empty string.
  std::string command =
      "getfattr --only-values --absolute-names -n user.tilvsetupsync '" + path.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string Content(const fs::path& path) { return base::ReadFile(path).value_or("<unreadable>"); }

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // A directory iterator gives entries in no fixed order, so they are sorted before a test
  // compares them.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteSyncedFile, WritesTaggedFileAndLeavesNoTemporary) {
  base::testing::ScratchDir dir;
  auto path = dir.path() / "fast.sto";
  auto written = WriteSyncedFile(path, "setup bytes", R"({"fileId":"f1","fileType":1})");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_FALSE(written->TagError);
  EXPECT_EQ(Content(path), "setup bytes");
  EXPECT_EQ(GetfattrTag(path), R"({"fileId":"f1","fileType":1})");
  EXPECT_EQ(ReadTag(path).value(), std::optional<std::string>(R"({"fileId":"f1","fileType":1})"));
  // The listing includes dotfiles, so a temporary left behind would show here.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"fast.sto"});
}

TEST(WriteSyncedFile, ReplacesAShortFileWhole) {
  base::testing::ScratchDir dir;
  auto path = dir.path() / "fast.sto";
  // Creates a file of 0 bytes, which exists but does not count as present.
  std::ofstream(path) << "";
  EXPECT_FALSE(Present(path));
  // A stale temporary from an interrupted run is replaced, not appended to.
  std::ofstream(dir.path() / ".fast.sto.tilvsetupsync-part") << "stale stale stale";
  ASSERT_TRUE(WriteSyncedFile(path, "new", "{}"));
  EXPECT_TRUE(Present(path));
  EXPECT_EQ(Content(path), "new");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"fast.sto"});
}

TEST(WriteSyncedFile, FailsWithoutFolderAndLeavesNothing) {
  base::testing::ScratchDir dir;
  // The folder "missing" is never created, so the write has to fail and must not create the folder
  // either.
  auto written = WriteSyncedFile(dir.path() / "missing" / "a.sto", "x", "{}");
  EXPECT_FALSE(written);
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(ReadTag, UntaggedAndMissingFiles) {
  base::testing::ScratchDir dir;
  auto path = dir.path() / "mine.sto";
  std::ofstream(path) << "user's own";
  auto tag = ReadTag(path);
  // No tag is a success holding nullopt; only the file that does not exist is an error.
  ASSERT_TRUE(tag);
  EXPECT_FALSE(tag->has_value());
  EXPECT_FALSE(ReadTag(dir.path() / "none.sto"));
}

TEST(MoveWithoutReplacing, NeverOverwritesAndKeepsTheTag) {
  base::testing::ScratchDir dir;
  auto from = dir.path() / "a" / "x.sto";
  auto user_file = dir.path() / "b" / "x.sto";
  fs::create_directories(from.parent_path());
  fs::create_directories(user_file.parent_path());
  ASSERT_TRUE(WriteSyncedFile(from, "synced", R"({"fileId":"f"})"));
  std::ofstream(user_file) << "user's own";

  auto refused = MoveWithoutReplacing(from, user_file);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kTargetExists));
  EXPECT_EQ(Content(user_file), "user's own");
  // A refused move must leave both sides as they were, the source included.
  EXPECT_EQ(Content(from), "synced");

  // Neither "c" nor "c/d" exists yet, so the move has to create both.
  auto to = dir.path() / "c" / "d" / "x.sto";
  ASSERT_TRUE(MoveWithoutReplacing(from, to));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(Content(to), "synced");
  EXPECT_EQ(GetfattrTag(to), R"({"fileId":"f"})");

  // The same path, however spelled, is left alone.
  ASSERT_TRUE(MoveWithoutReplacing(to, dir.path() / "c" / "." / "d" / "x.sto"));
  EXPECT_EQ(Content(to), "synced");
}

TEST(TagProblems, ReportsUnsupportedFileSystemOnce) {
  base::CapturingLogger logger;
  TagProblems problems(logger);
  problems.Report(Wrap(kNoUserXattrs, "/a"), "f1", "/a");
  problems.Report(Wrap(kNoUserXattrs, "/b"), "f2", "/b");
  problems.Report(Error(std::string("write tag of /c: No space left on device")), "f3", "/c");
  auto records = logger.Records();
  // Three reports make two records: one warning for the two unsupported ones together, and one for
  // the full disk.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, base::Level::kWarn);
  ASSERT_EQ(logger.Find("Could not write file metadata").size(), 1u);
  EXPECT_EQ(logger.Find("Could not write file metadata")[0].attrs,
            (base::Attrs{{"file", "f3"}, {"path", "/c"}, {"error", "write tag of /c: No space left on device"}}));
}

}  // namespace
}  // namespace kivo::setupsync
