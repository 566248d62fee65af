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
  Log(7, "main: %s", "level seven");
  Log(kWarn, "Control: w");
  Log(kError, "Stage: e");
  Log(kInfo, "main: %s", std::string(3000, 'x').c_str());
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::regex format(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (INFO |WARN |ERROR) \[\d+\] .*\n)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, format)) << line;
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
  Log(kInfo, "main: %s\u00e9\u00e9", std::string(2039, 'x').c_str());
  const auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "main: " + std::string(2040, 'x'));
  EXPECT_EQ(messages[1], "main: " + std::string(2039, 'x') + "\u00e9");
}

TEST(Log, FileAppendsWithCrLfAndHoldsOffOtherWriters) {
  const auto path = std::filesystem::temp_directory_path() / ("kivo_log_test_" + std::to_string(getpid()) + ".log");
  std::filesystem::remove(path);
  const std::u16string wide = Utf8ToUtf16(path.string());
  SetLogFile(wide);
  Log(kInfo, "main: first run");
  int other = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);  // advisory: a second host cannot take the file
  close(other);
  SetLogFile(u"");
  SetLogFile(wide);
  Log(kInfo, "main: second run token=secret");
  SetLogFile(u"");
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const auto first = s.find("main: first run\r\n");
  const auto second = s.find("main: second run token=***\r\n");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(s.find("secret"), std::string::npos);
  std::filesystem::remove(path);
}

TEST(Log, UnopenableFileLeavesNoLogFile) {
  LogCapture capture;
  SetLogFile(u"/nonexistent-dir/overlay-host.log");
  Log(kInfo, "main: still logged");
  EXPECT_TRUE(capture.Has("main: still logged"));
}

}  // namespace
}  // namespace kivo::overlay_host
