#include "pkg/base/file.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace kivo::base {
namespace {

namespace fs = std::filesystem;

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kivo-file-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(WriteFileAtomicTest, CreatesAndReplaces) {
  const fs::path target = dir_ / "settings.json";
  ASSERT_TRUE(WriteFileAtomic(target, "first", "settings.tmp.json").has_value());
  EXPECT_EQ(ReadFile(target).value(), "first");
  std::string big(3 << 20, 'x');
  ASSERT_TRUE(WriteFileAtomic(target, big, "settings.tmp.json").has_value());
  EXPECT_EQ(ReadFile(target).value(), big);
  ASSERT_TRUE(WriteFileAtomic(target, "", "settings.tmp.json").has_value());
  EXPECT_EQ(ReadFile(target).value(), "");
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.json"});
}

TEST_F(WriteFileAtomicTest, RenameFailureKeepsTargetAndRemovesTemp) {
  // Replacing a non-empty folder with a file fails even for root.
  const fs::path target = dir_ / "overlays.json";
  fs::create_directories(target / "inner");
  auto result = WriteFileAtomic(target, "new", "overlays.json.tmp");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("overlays.json"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  EXPECT_EQ(Names(), std::vector<std::string>{"overlays.json"});
}

TEST_F(WriteFileAtomicTest, MissingFolderFails) {
  auto result = WriteFileAtomic(dir_ / "missing" / "a.json", "x", "a.json.tmp");
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(WriteFileAtomicTest, RejectsUnsafeTempNames) {
  const fs::path target = dir_ / "a.json";
  for (std::string_view bad : {"", ".", "..", "../a.tmp", "sub/a.tmp", "a.json"}) {
    EXPECT_FALSE(WriteFileAtomic(target, "x", bad).has_value()) << bad;
  }
  EXPECT_TRUE(Names().empty());
}

// A write cut short by the file size limit (which binds root too) must leave
// the old content and no temporary file. Run in a child so the limit stays there.
TEST_F(WriteFileAtomicTest, ShortWriteKeepsOldContent) {
  const fs::path target = dir_ / "stint.json";
  ASSERT_TRUE(WriteFileAtomic(target, "old", "stint.json.tmp").has_value());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto result = WriteFileAtomic(target, std::string(100000, 'n'), "stint.json.tmp");
    ::_exit(result.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
  EXPECT_EQ(ReadFile(target).value(), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"stint.json"});
}

TEST(ReadFileTest, MissingFileIsNotFound) {
  auto result = ReadFile("/nonexistent-kivo-dir/settings.json");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), kNotFound));
  EXPECT_NE(result.error().message().find("settings.json"), std::string::npos);
}

TEST(ReadFileTest, FolderIsNotAFile) {
  auto result = ReadFile(fs::temp_directory_path());
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(Is(result.error(), kNotFound));
}

}  // namespace
}  // namespace kivo::base
