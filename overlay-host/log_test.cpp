/*
 * Checks the log through its two outputs. LogCapture shows the lines and messages as they were
 * logged, for the format, the levels and the cut, while the file tests write to a temporary path
 * and read the bytes back. The log is process-wide, so the file tests end with an empty path,
 * which closes the file before it is read and leaves none open for the next test.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "test_support.h"
#include "text.h"

namespace kivo::overlay_host {
namespace {

TEST(RedactTokens, ReplacesEveryTokenValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"kivo-widget://stage/index.html?port=5&token=abc123", "kivo-widget://stage/index.html?port=5&token=***"},
      {"ws://127.0.0.1:9/ws?token=abc&x=1 failed", "ws://127.0.0.1:9/ws?token=***&x=1 failed"},
      {"'token=a' and \"token=b\"", "'token=***' and \"token=***\""},
      {"token=", "token="},
      {"no secrets here", "no secrets here"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(RedactTokens(in), out) << in;
}

TEST(Log, LineFormatLevelsAndCut) {
  LogCapture capture;
  // 7 is no known level and is expected to come out as INFO.
  Log(7, "main: %s", "level seven");
  Log(kWarn, "Control: w");
  Log(kError, "Stage: e");
  // "main: " and 3000 bytes make 3006, which the log cuts to 2047.
  Log(kInfo, "main: %s", std::string(3000, 'x').c_str());
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::regex format(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (INFO |WARN |ERROR) \[\d+\] .*\n)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, format)) << line;
  // Two blanks follow INFO and WARN, one pads the level to five characters and one separates it;
  // ERROR needs only the separator.
  EXPECT_NE(lines[0].find(" INFO  ["), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN  ["), std::string::npos);
  EXPECT_NE(lines[2].find(" ERROR ["), std::string::npos);
  const auto messages = capture.Messages();
  EXPECT_EQ(messages[3].size(), 2047u);
  EXPECT_EQ(lines[3].back(), '\n');
}

TEST(Log, ALongMessageIsCutBetweenCharacters) {
  LogCapture capture;
  // "main: " and 2040 bytes leave one byte for a two-byte character.
  Log(kInfo, "main: %s\u00e9\u00e9", std::string(2040, 'x').c_str());
  // Here 6 and 2039 bytes make 2045, so the first two-byte character just fits into 2047 and the
  // second is dropped.
  Log(kInfo, "main: %s\u00e9\u00e9", std::string(2039, 'x').c_str());
  const auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "main: " + std::string(2040, 'x'));
  EXPECT_EQ(messages[1], "main: " + std::string(2039, 'x') + "\u00e9");
}

TEST(Log, FileAppendsWithCrLfAndHoldsOffOtherWriters) {
  // The process id keeps test runs going on at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("kivo_log_test_" + std::to_string(getpid()) + ".log");
  std::filesystem::remove(path);
  const std::u16string wide = Utf8ToUtf16(path.string());
  SetLogFile(wide);
  Log(kInfo, "main: first run");
  int other = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(other, 0);
  // The lock belongs to one opening of the file, so a second opening conflicts even within the
  // same process.
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);  // advisory: a second host cannot take the file
  close(other);
  // Closing releases the lock, so the same path can be taken again; the second run must append,
  // not truncate.
  SetLogFile(u"");
  SetLogFile(wide);
  Log(kInfo, "main: second run token=secret");
  SetLogFile(u"");
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const auto first = s.find("main: first run\r\n");
  // The line ending directly after the stars shows that nothing of the value is left behind them.
  const auto second = s.find("main: second run token=***\r\n");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(s.find("secret"), std::string::npos);
  std::filesystem::remove(path);
}

std::string ReadAll(const std::filesystem::path& path) {
  // Binary, so the bytes and sizes compared are those on disk.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Past its bound the file moves to "<path>.1" and starts anew: the newest
// lines are kept, neither file grows past the bound, and both are the
// user's alone, an older file readable by others included.
TEST(Log, TheFileIsBoundedRotatedAndPrivate) {
  const auto dir = std::filesystem::temp_directory_path() / ("kivo_log_rotate_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "overlay-host.log";
  { std::ofstream(path) << "an older run\n"; }
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  constexpr std::uint64_t kBound = 4096;
  SetLogFile(Utf8ToUtf16(path.string()), kBound);
  // Each line takes more than 90 bytes, so 200 of them pass 18000 and fill the 4096-byte file
  // several times over. Each move replaces the previous "<path>.1", which is why the oldest lines
  // are in neither file at the end.
  for (int i = 0; i < 200; ++i) Log(kInfo, "main: line %03d %s", i, std::string(40, 'x').c_str());
  SetLogFile(u"");
  const auto old = std::filesystem::path(path.string() + ".1");
  const std::string newest = ReadAll(path), previous = ReadAll(old);
  EXPECT_LE(newest.size(), kBound);
  EXPECT_LE(previous.size(), kBound);
  // A file is moved only when the next line no longer fits, so it is full but for less than one
  // line.
  EXPECT_GT(previous.size(), kBound / 2);
  EXPECT_NE(newest.find("main: line 199 "), std::string::npos);
  EXPECT_EQ(newest.find("main: line 000 "), std::string::npos);
  EXPECT_EQ(previous.find("an older run"), std::string::npos);
  // What the two files hold runs on without a gap.
  const auto first = newest.find("main: line ");
  ASSERT_NE(first, std::string::npos);
  // "main: line " is 11 characters long, and the three digits after it are the line's number.
  const int firstNew = std::stoi(newest.substr(first + 11, 3));
  EXPECT_NE(previous.find("main: line " + std::to_string(1000 + firstNew - 1).substr(1) + " "), std::string::npos);
  for (const auto& file : {path, old})
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600))
        << file;
  std::filesystem::remove_all(dir);
}

TEST(Log, UnopenableFileLeavesNoLogFile) {
  LogCapture capture;
  // Opening creates a missing file but no missing folder, so this fails; the debug output must get
  // the line all the same.
  SetLogFile(u"/nonexistent-dir/overlay-host.log");
  Log(kInfo, "main: still logged");
  EXPECT_TRUE(capture.Has("main: still logged"));
}

}  // namespace
}  // namespace kivo::overlay_host
