/*
 * Checks whole-file replacement, positioned reads and writes, and bounded reads against real
 * files, links, folders and pipes. The replacement tests share a fixture that gives them an empty
 * folder and lists what is left in it, so a stray temporary file shows up as an extra name.
 * Failures are judged by error kind, by a piece of the message and by what remains on disk. One
 * write runs in a child process because it lowers a limit that would otherwise hold for the tests
 * after it.
 */
#include "pkg/base/file.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

#include "pkg/base/testing/child_process.h"
#include "pkg/base/testing/scratch_dir.h"

namespace kivo::base {
namespace {

namespace fs = std::filesystem;

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running side by side apart. An earlier process
  // may have had the same id and left files, so the folder is emptied before it is made.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kivo-file-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Directory iteration has no defined order, so the names are sorted before a test compares them.
  // Comparing the full list proves that no temporary entry stayed behind.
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
  // The first three are not usable file names, the next two lead out of the target's own folder,
  // and the last is the target itself, which would be written directly instead of being replaced
  // in one step.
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
  testing::ChildProcess child([&] {
    // Going past RLIMIT_FSIZE raises SIGXFSZ, whose default action kills the process. With the
    // signal ignored the write fails with an error instead, so the child can exit normally and
    // WIFEXITED holds below.
    std::signal(SIGXFSZ, SIG_IGN);
    // At most 4096 of the 100000 bytes fit, so the failure can come after part of the content has
    // reached the temporary file.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The exit status is 0 when the write failed and 1 when it went through, so the parent reads 0
    // as the expected outcome.
    return WriteFileAtomic(target, std::string(100000, 'n'), "stint.json.tmp").has_value() ? 1 : 0;
  });
  ASSERT_TRUE(child.started());
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "the write should have failed";
  EXPECT_EQ(ReadFile(target).value(), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"stint.json"});
}

// A link planted at the temporary name must not redirect the write to its
// target: the link goes, the target keeps its content.
TEST_F(WriteFileAtomicTest, LinkAtTheTemporaryNameIsReplacedNotFollowed) {
  testing::ScratchDir outside("kivo-outside");
  const fs::path victim = outside.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir_ / "settings.tmp.json");
  // Nothing exists behind this link. An open that created files through links would make
  // not-there.txt outside the folder, a case the existing victim cannot show.
  const fs::path dangling = outside.path() / "not-there.txt";
  fs::create_symlink(dangling, dir_ / "overlays.tmp.json");

  ASSERT_TRUE(WriteFileAtomic(dir_ / "settings.json", "new", "settings.tmp.json").has_value());
  ASSERT_TRUE(WriteFileAtomic(dir_ / "overlays.json", "new", "overlays.tmp.json").has_value());

  EXPECT_EQ(ReadFile(victim).value(), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dangling)));
  EXPECT_EQ(ReadFile(dir_ / "settings.json").value(), "new");
  // Renaming moves a link as a link, so a temporary link left in place would turn settings.json
  // into a pointer to the victim.
  EXPECT_FALSE(fs::is_symlink(dir_ / "settings.json"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"overlays.json", "settings.json"}));
}

TEST_F(WriteFileAtomicTest, StaleTemporaryFileIsReplaced) {
  std::ofstream(dir_ / "settings.tmp.json") << "left over from a crash, and longer than the new content";
  ASSERT_TRUE(WriteFileAtomic(dir_ / "settings.json", "new", "settings.tmp.json").has_value());
  EXPECT_EQ(ReadFile(dir_ / "settings.json").value(), "new");
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.json"});
}

TEST(FileTest, PositionedReadsAndWritesInPlace) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "stint.rec";
  auto file = File::CreateNew(path);
  ASSERT_TRUE(file) << file.error().message();
  const std::vector<std::uint8_t> body = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(file->Write(body));
  // Bytes 1 and 2 change, giving 1 9 9 4 5 6, and the append then makes seven bytes ending in 7.
  ASSERT_TRUE(file->WriteAt(1, std::vector<std::uint8_t>{9, 9}));
  ASSERT_TRUE(file->Write(std::vector<std::uint8_t>{7}));  // appends: WriteAt left the position alone
  ASSERT_TRUE(file->Sync());
  EXPECT_EQ(file->Size().value(), 7u);

  std::vector<std::uint8_t> out(5, 0);
  EXPECT_EQ(file->ReadAt(0, out).value(), 5u);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 9, 9, 4, 5}));
  // Offset 4 of 7 leaves three bytes for a buffer of five; offset 7 is the end itself and gives
  // zero, not an error.
  EXPECT_EQ(file->ReadAt(4, out).value(), 3u);  // short only at the end
  EXPECT_EQ(file->ReadAt(7, out).value(), 0u);
  ASSERT_TRUE(file->Close());
  EXPECT_TRUE(file->Close());

  auto again = File::CreateNew(path);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("stint.rec"), std::string::npos);
  auto reopened = File::OpenRead(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Size().value(), 7u);
  // Two bytes replace seven, so the read also shows that the old tail was cut off.
  ASSERT_TRUE(WriteFileInPlace(path, std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(ReadFile(path).value(), "ab");
}

TEST(FileTest, CreateNewDoesNotFollowALink) {
  testing::ScratchDir dir;
  const fs::path victim = dir.path() / "victim";
  // The link's target does not exist, so a create that followed it would succeed and leave a new
  // file at victim.
  fs::create_symlink(victim, dir.path() / "link");
  EXPECT_FALSE(File::CreateNew(dir.path() / "link"));
  EXPECT_FALSE(fs::exists(victim));
}

TEST(FileTest, MissingFileIsNotFoundAndKeepsTheSystemsText) {
  auto missing = File::OpenRead("/nonexistent-kivo-dir/a.rec");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kNotFound));
  EXPECT_EQ(missing.error().message(), "open /nonexistent-kivo-dir/a.rec: No such file or directory");
  EXPECT_FALSE(Is(missing.error(), kEOF));
}

// Opening a pipe for reading waits for a writer; the open must not.
TEST(FileTest, PipeAtTheNameIsRefusedWithoutBlocking) {
  testing::ScratchDir dir;
  const fs::path fifo = dir.path() / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read runs on its own thread so a blocked open shows up as a timeout. The future's
  // destructor waits for that thread, which is why the failing path opens the pipe for writing
  // before it returns.
  auto read = std::async(std::launch::async, [&] { return ReadFile(fifo); });
  if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Release the blocked open so the test ends.
    std::ofstream writer(fifo);
    FAIL() << "ReadFile blocked on a pipe";
  }
  auto result = read.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("not a regular file"), std::string::npos) << result.error().message();
  EXPECT_TRUE(Is(result.error(), kNotRegular));
  EXPECT_FALSE(Is(result.error(), kNotFound));
}

TEST(ReadFileTest, MissingFileIsNotFound) {
  auto result = ReadFile("/nonexistent-kivo-dir/settings.json");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), kNotFound));
  EXPECT_NE(result.error().message().find("settings.json"), std::string::npos);
}

// The bound is what the file may hold: a file of exactly that many bytes
// reads whole, one byte more is past it, and so is a link to a longer file.
TEST(ReadFileTest, AFileAtTheLimitReadsAndOneByteMoreIsPastIt) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "settings.json";
  const fs::path link = dir.path() / "link.json";
  // The link is made first and dangles until the loop writes the file. Through it the bound must
  // count the bytes of the file it leads to, not the link's own length.
  fs::create_symlink(path, link);
  constexpr std::size_t kLimit = 4096;
  // 0, 4095 and 4096 bytes must read whole; 4097 and 12288 must fail.
  for (std::size_t size : {std::size_t{0}, kLimit - 1, kLimit, kLimit + 1, 3 * kLimit}) {
    SCOPED_TRACE(size);
    std::ofstream(path, std::ios::trunc) << std::string(size, 'k');
    for (const fs::path& name : {path, link}) {
      auto read = ReadFile(name, kLimit);
      if (size <= kLimit) {
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->size(), size);
      } else {
        ASSERT_FALSE(read);
        EXPECT_TRUE(Is(read.error(), kPastLimit)) << read.error().message();
        EXPECT_NE(read.error().message().find(fmt::format("holds {} bytes, {} at most", size, kLimit)),
                  std::string::npos)
            << read.error().message();
      }
    }
  }
}

TEST(ReadFileTest, FolderIsNotAFile) {
  auto result = ReadFile(fs::temp_directory_path());
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(Is(result.error(), kNotFound));
}

}  // namespace
}  // namespace kivo::base
