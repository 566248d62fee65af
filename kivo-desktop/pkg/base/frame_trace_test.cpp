/*
 * Tests the trace from two sides: file creation directly, in a temporary folder, and the written
 * lines through a child process. The child is needed because a process settles whether it traces
 * on the first call and keeps that answer. The parent passes the folder through the environment,
 * waits for the child to exit, then reads the file it left and removes the folder.
 */
#include "pkg/base/frame_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kivo::base::trace {
namespace {

namespace fs = std::filesystem;

class TraceFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/frame-trace-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TraceFolder, CreatesOnlyNewFilesOfItsOwnInAFolderOfTheUsers) {
  const int fd = CreateIn(dir_.c_str(), "a.trace");
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "a.trace").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(CreateIn(dir_.c_str(), "a.trace"), -1) << "an existing file is never written";

  // The link's target does not exist, so a create that followed the link would show up as a new
  // file there.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link.trace");
  EXPECT_EQ(CreateIn(dir_.c_str(), "link.trace"), -1);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));

  fs::create_directory_symlink(dir_, dir_.string() + "-link");
  EXPECT_EQ(CreateIn((dir_.string() + "-link").c_str(), "b.trace"), -1) << "the folder is no link";
  fs::remove(dir_.string() + "-link");

  for (const fs::perms others : {fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(dir_, fs::perms::owner_all | others);
    EXPECT_EQ(CreateIn(dir_.c_str(), "c.trace"), -1);
  }
  EXPECT_EQ(CreateIn((dir_ / "missing").c_str(), "d.trace"), -1);
}

TEST(FrameTrace, OffUnlessAsked) {
  // This process must run without the variable; these calls settle it as not tracing, and Begin
  // reports that as 0.
  ASSERT_EQ(std::getenv("KIVO_FRAME_TRACE"), nullptr);
  EXPECT_FALSE(Enabled());
  Hop("tick", 1.5);
  EXPECT_EQ(Begin(Now()), 0u);
  Put();
}

// The trace opens once per process, so `body` runs in a child: it re-runs
// the calling test and takes the parent's folder from the environment.
// Returns the one file the child wrote.
fs::path TraceInChild(void (*body)()) {
  // The threadsafe style runs the test binary afresh for the child, so no state opened in the
  // parent carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path dir;
  // Set means this is the child: it must use the parent's folder and not make its own.
  if (const char* given = std::getenv("KIVO_FRAME_TRACE")) {
    dir = given;
  } else {
    char pattern[] = "/tmp/frame-trace-XXXXXX";
    if (!mkdtemp(pattern)) return {};
    dir = pattern;
    setenv("KIVO_FRAME_TRACE", pattern, 1);
  }
  // The exit code tells whether the trace opened, so a child that wrote nothing for lack of a file
  // fails here.
  EXPECT_EXIT(
      {
        body();
        std::exit(Enabled() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("KIVO_FRAME_TRACE");
  auto it = fs::directory_iterator(dir);
  return it == fs::directory_iterator() ? fs::path() : it->path();
}

TEST(FrameTrace, WritesHopsAndFramesToItsOwnFile) {
  const fs::path file = TraceInChild([] {
    Hop("tick", 12.25, 1000);
    Hop("tick", std::numeric_limits<double>::quiet_NaN(), 1001);
    Hop("got", std::numeric_limits<double>::infinity(), 1002);
    Hop("got", 1e300, 1003);
    Begin(2000);
    Mark(Step::kPresented);
    Put();
    Put();
  });
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(file.filename().string().ends_with(".trace"));
  std::ifstream in(file);
  std::string hop, frame, more;
  std::getline(in, hop);
  std::getline(in, frame);
  EXPECT_EQ(hop, "hop tick 12.250000 1000");
  std::istringstream words(frame);
  std::string w[10];
  for (auto& x : w) words >> x;
  EXPECT_EQ(w[0] + w[1] + w[2] + w[3], "frame1damage2000") << "no mark of a time that is no number";
  EXPECT_EQ(w[4] + w[6] + w[8], "takenpresentedput");
  // 10^18 ns after 1970 falls in 2001; a clock counting from boot would stay far below that.
  for (int i = 5; i < 10; i += 2) EXPECT_GT(std::stoll(w[i]), 1'000'000'000'000'000'000) << "realtime ns: " << frame;
  EXPECT_FALSE(std::getline(in, more)) << "one line per frame";
  fs::remove_all(file.parent_path());
}

TEST(FrameTrace, StopsAtItsCapWhateverComes) {
  const fs::path file = TraceInChild([] {
    const std::string long_hop(1 << 20, 'h');
    // Each line takes 1,048,592 bytes: 2^20 of name and 16 more. 255 of them fit under 268,435,456
    // and the 256th does not, so the short marks that follow are dropped although they would still
    // fit.
    for (std::int64_t i = 0; i <= kMaxBytes >> 20; ++i) Hop(long_hop, 1.0, 1);
    Hop("tick", 2.0, 2);
    Begin(3);
    Put();
  });
  ASSERT_FALSE(file.empty());
  const auto size = static_cast<std::int64_t>(fs::file_size(file));
  EXPECT_LE(size, kMaxBytes);
  EXPECT_GT(size, kMaxBytes - (2 << 20));
  std::ifstream in(file);
  in.seekg(-40, std::ios::end);
  std::string tail;
  std::getline(in, tail);
  EXPECT_EQ(tail.find_first_not_of('h'), tail.size() - std::string(" 1.000000 1").size()) << "nothing after the cap";
  fs::remove_all(file.parent_path());
}

}  // namespace
}  // namespace kivo::base::trace
