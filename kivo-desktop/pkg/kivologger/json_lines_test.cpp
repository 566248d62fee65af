#include "pkg/kivologger/json_lines.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"

namespace kivo::kivologger {
namespace {

base::WallTime Millis(std::int64_t ms) { return base::WallTime(std::chrono::milliseconds(ms)); }

TEST(Rfc3339MillisTest, LocalTimeWithOffset) {
  struct Case {
    const char* tz;
    std::int64_t ms;
    const char* text;
  };
  const Case kCases[] = {
      {"UTC", 1797325501123, "2026-12-15T09:05:01.123Z"},
      {"UTC", 0, "1970-01-01T00:00:00.000Z"},
      {"UTC", -1, "1969-12-31T23:59:59.999Z"},
      {"Asia/Kolkata", 1797325501005, "2026-12-15T14:35:01.005+05:30"},
      {"America/St_Johns", 1797325501999, "2026-12-15T05:35:01.999-03:30"},
  };
  for (const Case& c : kCases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(Rfc3339Millis(Millis(c.ms)), c.text) << c.tz;
  }
  setenv("TZ", "UTC", 1);
  tzset();
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Past its bound the log moves to "<path>.1" and starts anew: the newest
// lines are kept, neither file grows past the bound, and both are the
// user's alone, an older file readable by others included.
TEST(LineWriterTest, TheLogIsBoundedRotatedAndPrivate) {
  base::testing::ScratchDir dir("kivologger");
  const auto path = dir.path() / "kivo.log";
  const auto aside = dir.path() / "kivo.log.1";
  { std::ofstream(path) << "an older run\n"; }
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  constexpr std::uint64_t kBound = 1000;
  auto out = LineWriter::OpenAppend(path, kBound);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(ModeOf(path), 0600u);
  for (int i = 100; i < 200; ++i) ASSERT_TRUE((*out)->Write("line " + std::to_string(i) + " of forty bytes.......\n"));
  ASSERT_TRUE((*out)->Close());
  const std::string newest = ReadAll(path), previous = ReadAll(aside);
  EXPECT_LE(newest.size(), kBound);
  EXPECT_LE(previous.size(), kBound);
  EXPECT_TRUE(newest.ends_with("line 199 of forty bytes.......\n"));
  EXPECT_EQ(previous.find("an older run"), std::string::npos);
  // The two files run on without a gap: the first line of the newest
  // follows the last of the one before.
  const int first = std::stoi(newest.substr(5, 3));
  EXPECT_TRUE(previous.ends_with("line " + std::to_string(first - 1) + " of forty bytes.......\n")) << previous;
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(aside), 0600u);
}

}  // namespace
}  // namespace kivo::kivologger
