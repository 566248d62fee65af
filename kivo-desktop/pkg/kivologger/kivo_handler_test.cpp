/*
 * Sends records through handlers into files in a scratch directory and compares the lines read
 * back, so layout, level filtering and error texts are checked from end to end. A fixed time zone
 * and a fixed record time let whole lines be compared as text. Tests that need the error call
 * HandleRecord; those using Info or Log go through the base logger, which takes the time from the
 * handler's clock. Adopted descriptors that refuse writes play a standard output that fails.
 */
#include "pkg/kivologger/kivo_handler.h"
#include "pkg/base/testing/scratch_dir.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/kivologger/level.h"

namespace kivo::kivologger {
namespace {

namespace fs = std::filesystem;
using base::Level;
using base::Record;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class KivoHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines carry local time, so the zone is pinned before each test; tzset makes the C library
    // take up the new TZ. Expected times can then end in "Z".
    setenv("TZ", "UTC", 1);
    tzset();
  }

  std::shared_ptr<LineWriter> Open(const std::string& name) {
    auto writer = LineWriter::OpenAppend(dir_ / name);
    EXPECT_TRUE(writer) << writer.error().message();
    return *writer;
  }
  // A missing file gives no lines, just like an empty one, so a count of 0 does not tell the two
  // apart.
  std::vector<std::string> Lines(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static Record At(Level level, std::string message, base::Attrs attrs = {}) {
    // 2026-12-15T09:05:01.123Z
    return Record{base::WallTime(std::chrono::milliseconds(1797325501123)), level, std::move(message),
                  std::move(attrs)};
  }

  // Declared before dir_, which is initialised from it: members are built in declaration order.
  base::testing::ScratchDir scratch_{"kivologger"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(KivoHandlerTest, LineHasTimeLevelMessageThenAttributesInOrder) {
  auto handler = NewKivoHandler({NewJsonLinesHandler(Open("kivo.log"), Level::kDebug)});
  auto derived = handler->WithAttrs({{"service", "setup_sync"}, {"activity", "download"}});
  // The byte 0xFF is not valid UTF-8, so the line must carry U+FFFD (EF BF BD) in its place to
  // stay readable as JSON. The angle brackets are expected unescaped, the quotes escaped.
  ASSERT_TRUE(derived->HandleRecord(
      At(Level::kInfo, "Downloaded <file> \"x\"", {{"fileId", 42}, {"ok", true}, {"ratio", 0.25}, {"bad", "\xff"}})));
  // Level 2 lies between INFO (0) and WARN (4), hence "INFO+2". Logging through the receiver also
  // shows that it did not gain the derived handler's attributes.
  ASSERT_TRUE(handler->HandleRecord(At(static_cast<Level>(2), "Plain")));
  EXPECT_THAT(Lines("kivo.log"),
              ElementsAre(R"({"time":"2026-12-15T09:05:01.123Z","level":"INFO","msg":"Downloaded <file> \"x\"",)"
                          R"("service":"setup_sync","activity":"download","fileId":42,"ok":true,"ratio":0.25,)"
                          "\"bad\":\"\xEF\xBF\xBD\"}",
                          R"({"time":"2026-12-15T09:05:01.123Z","level":"INFO+2","msg":"Plain"})"));
}

// A record carrying 64 MiB (a damaged setting quoted whole, in the message
// and in an attribute) makes a line a reader takes: each text is cut at
// kMaxLogText bytes, where a character begins, saying how much was left out.
TEST_F(KivoHandlerTest, AHugeMessageOrAttributeIsCutToTheLineBound) {
  auto handler = NewKivoHandler({NewJsonLinesHandler(Open("kivo.log"), Level::kDebug)});
  const std::string huge = "é" + std::string(64 << 20, 'a');
  ASSERT_TRUE(handler->HandleRecord(At(Level::kWarn, huge, {{"template", huge}, {"n", 1}})));
  // "é" takes two bytes in UTF-8, so this text is exactly kMaxLogText bytes long: the bound itself
  // must not trigger a cut.
  ASSERT_TRUE(handler->HandleRecord(At(Level::kInfo, "é" + std::string(kMaxLogText - 2, 'b'))));
  // A character that runs across the bound is left out whole.
  const std::string across = std::string(kMaxLogText - 1, 'c') + "€" + std::string(10, 'c');
  ASSERT_TRUE(handler->HandleRecord(At(Level::kInfo, across)));
  const auto lines = Lines("kivo.log");
  ASSERT_EQ(lines.size(), 3u);
  // Two texts of at most kMaxLogText bytes plus their notes and the other fields stay below three
  // times the bound.
  ASSERT_LT(lines[0].size(), 3 * kMaxLogText);
  auto parsed = base::ParseJson(lines[0]);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The cut counts bytes, not characters: 2 for "é" and 16382 for the rest make 16384. Of the
  // 67108866 bytes in huge, the note must therefore report 67092482 as left out.
  const std::string kept = "é" + std::string(kMaxLogText - 2, 'a');
  const std::string note = fmt::format("… ({} more bytes not logged)", huge.size() - kept.size());
  EXPECT_EQ((*parsed)["msg"], kept + note);
  EXPECT_EQ((*parsed)["template"], kept + note);
  EXPECT_EQ((*parsed)["n"], 1);
  auto whole = base::ParseJson(lines[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["msg"], "é" + std::string(kMaxLogText - 2, 'b')) << "a text of the bound is whole";
  auto cut = base::ParseJson(lines[2]);
  ASSERT_TRUE(cut);
  // The three bytes of "€" start at offset 16383 and would cross the bound at 16384, so the cut
  // falls back to 16383. Left out are those 3 bytes and the 10 after them, 13 in all.
  EXPECT_EQ((*cut)["msg"], std::string(kMaxLogText - 1, 'c') + "… (13 more bytes not logged)");
}

TEST_F(KivoHandlerTest, LogStampsWithTheInjectedClockAndWritesShortestNumbers) {
  base::FakeClock clock;
  clock.SetWallTime(base::WallTime(std::chrono::milliseconds(1797325501123)));
  auto handler = NewKivoHandler({NewJsonLinesHandler(Open("kivo.log"), Level::kDebug)}, clock);
  std::shared_ptr<base::Logger> logger = handler->WithAttrs({{"service", "laps"}});
  // 0.1f must come out as 0.1, not as the longer digits it gets when widened to double. JSON has
  // no NaN, so null stands for it.
  logger->Info("Lap", {{"fuel", 0.1f}, {"big", 1e21}, {"nan", std::nan("")}, {"count", std::size_t{3}}});
  // 1001 ms carries into the seconds: 01.123 becomes 02.124.
  clock.Advance(std::chrono::milliseconds(1001));
  logger->Info("Later");
  EXPECT_THAT(Lines("kivo.log"),
              ElementsAre(R"({"time":"2026-12-15T09:05:01.123Z","level":"INFO","msg":"Lap","service":"laps",)"
                          R"("fuel":0.1,"big":1e+21,"nan":null,"count":3})",
                          R"({"time":"2026-12-15T09:05:02.124Z","level":"INFO","msg":"Later","service":"laps"})"));
}

TEST_F(KivoHandlerTest, GroupsNestLaterAttributesAndEmptyGroupsVanish) {
  auto handler = NewKivoHandler({NewJsonLinesHandler(Open("kivo.log"), Level::kDebug)});
  // The attribute "a" comes before any group and stays at the top level, "b" falls into "req", and
  // a record's own attributes go into "inner", the group opened last.
  auto grouped = handler->WithAttrs({{"a", 1}})->WithGroup("req")->WithAttrs({{"b", 2}})->WithGroup("inner");
  ASSERT_TRUE(grouped->HandleRecord(At(Level::kWarn, "With", {{"c", 3}})));
  // With no attributes of its own, the record leaves "inner" empty and the group is omitted, while
  // "req" stays because it holds "b".
  ASSERT_TRUE(grouped->HandleRecord(At(Level::kWarn, "Without")));
  ASSERT_TRUE(handler->WithGroup("empty")->HandleRecord(At(Level::kError, "None")));
  EXPECT_THAT(
      Lines("kivo.log"),
      ElementsAre(
          R"({"time":"2026-12-15T09:05:01.123Z","level":"WARN","msg":"With","a":1,"req":{"b":2,"inner":{"c":3}}})",
          R"({"time":"2026-12-15T09:05:01.123Z","level":"WARN","msg":"Without","a":1,"req":{"b":2}})",
          R"({"time":"2026-12-15T09:05:01.123Z","level":"ERROR","msg":"None"})"));
}

TEST_F(KivoHandlerTest, DerivingLeavesTheReceiverAndKeepsAttributesOldestFirst) {
  auto handler = NewKivoHandler({NewJsonLinesHandler(Open("kivo.log"), Level::kDebug)});
  auto first = handler->WithAttrs({{"one", 1}});
  // The group shows up in written lines but not in GetAttrs, which is expected to list "two"
  // beside "one".
  auto second = first->WithGroup("g")->WithAttrs({{"two", 2}});
  EXPECT_TRUE(handler->GetAttrs().empty());
  EXPECT_EQ(first->GetAttrs(), (base::Attrs{{"one", 1}}));
  EXPECT_EQ(second->GetAttrs(), (base::Attrs{{"one", 1}, {"two", 2}}));
  // Logged after second was derived from first: a group or attribute leaking back into first's
  // output would show in this line.
  ASSERT_TRUE(first->HandleRecord(At(Level::kInfo, "First")));
  EXPECT_THAT(Lines("kivo.log"),
              ElementsAre(R"({"time":"2026-12-15T09:05:01.123Z","level":"INFO","msg":"First","one":1})"));
}

TEST_F(KivoHandlerTest, LevelTexts) {
  // The named levels are 4 apart, so a value between two of them is at most 3 above its name: -1
  // is 3 above DEBUG (-4), and 7 is 3 above WARN (4).
  const std::pair<int, const char*> kCases[] = {{-4, "DEBUG"}, {0, "INFO"},     {4, "WARN"},
                                                {8, "ERROR"},  {-6, "DEBUG-2"}, {-1, "DEBUG+3"},
                                                {1, "INFO+1"}, {7, "WARN+3"},   {12, "ERROR+4"}};
  for (const auto& [level, text] : kCases) EXPECT_EQ(LevelText(static_cast<Level>(level)), text) << level;
}

TEST_F(KivoHandlerTest, BuildsWriteTheLevelsTheyAreMadeFor) {
  struct Case {
    const char* version;
    Level level;
    bool toFile;
    bool toStdout;
  };
  const Case kCases[] = {
      {"dev", Level::kDebug, true, true},
      {"dev", Level::kError, true, true},
      {"0.0.1.182", Level::kDebug, false, false},
      {"0.0.1.182", Level::kInfo, true, false},
  };
  for (const Case& c : kCases) {
    // OpenAppend keeps what a file already holds, so lines of the previous case would spoil the
    // counts below.
    fs::remove(dir_ / "kivo.log");
    fs::remove(dir_ / "stdout");
    // A plain file takes the place of standard output so that its lines can be counted too.
    auto handler = NewProcessHandler(c.version, Open("kivo.log"), Open("stdout"));
    EXPECT_EQ(handler->Enabled(c.level), c.toFile || c.toStdout) << c.version;
    handler->Log(c.level, "Hello");
    EXPECT_EQ(Lines("kivo.log").size(), c.toFile ? 1u : 0u) << c.version << " " << static_cast<int>(c.level);
    EXPECT_EQ(Lines("stdout").size(), c.toStdout ? 1u : 0u) << c.version << " " << static_cast<int>(c.level);
  }
}

TEST_F(KivoHandlerTest, AFailingOutputDoesNotCostTheOthersTheRecord) {
  // The descriptor is valid but opened for reading, so opening succeeds and writes to it fail.
  // Adopt takes it over, so the test does not close it.
  int readOnly = ::open((dir_ / "ro").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(readOnly, 0);
  // A dev handler writes to standard output first. The failing output thus comes before the log
  // file, and a loop that stopped at the first error would leave the file empty.
  auto handler = NewProcessHandler("dev", Open("kivo.log"), LineWriter::Adopt(readOnly, "/dev/stdout"));
  std::vector<std::string> seen;
  handler->AddCallback([&seen](const Record& record) { seen.push_back(record.message); });

  Result<void> result = handler->HandleRecord(At(Level::kInfo, "Still logged"));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), HasSubstr("write /dev/stdout: "));
  EXPECT_EQ(Lines("kivo.log").size(), 1u);
  EXPECT_THAT(seen, ElementsAre("Still logged"));
}

TEST_F(KivoHandlerTest, AStandardOutputWhoseReaderHasGoneFailsWithoutEndingTheProgram) {
  int fds[2];
  // Once the read end is closed, a write to fds[1] fails with EPIPE and raises SIGPIPE, whose
  // default action would end the test process.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  auto handler = NewProcessHandler("dev", Open("kivo.log"), LineWriter::Adopt(fds[1], "/dev/stdout"));

  // The second round shows that the first failure leaves the handler usable: the same error comes
  // back and the log file gets its line again.
  for (const char* message : {"Reader gone", "Still gone"}) {
    Result<void> result = handler->HandleRecord(At(Level::kInfo, message));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "write /dev/stdout: Broken pipe");
  }
  EXPECT_EQ(Lines("kivo.log").size(), 2u);
  // A SIGPIPE that was blocked during the write and left pending would strike as soon as it was
  // unblocked, so both the pending set and the thread's mask are checked. SIG_BLOCK with a null
  // set only reads the mask.
  sigset_t pending;
  sigset_t blocked;
  ASSERT_EQ(sigpending(&pending), 0);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "the write's signal is dropped";
  EXPECT_FALSE(sigismember(&blocked, SIGPIPE)) << "the thread's signal mask is restored";
}

TEST_F(KivoHandlerTest, ClosedWriterFails) {
  auto file = Open("kivo.log");
  // A version other than "dev" leaves the closed file as the sole output, so its error is the
  // result.
  auto handler = NewProcessHandler("1.0.0.0", file, LineWriter::StandardOutput());
  ASSERT_TRUE(file->Close());
  // Closing twice must succeed both times.
  ASSERT_TRUE(file->Close());
  Result<void> result = handler->HandleRecord(At(Level::kError, "Late"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "write " + (dir_ / "kivo.log").string() + ": file already closed");
}

TEST_F(KivoHandlerTest, LinesFromManyThreadsStayWhole) {
  auto handler = NewProcessHandler("1.0.0.0", Open("kivo.log"), LineWriter::StandardOutput());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  {
    // The jthreads join when the vector goes out of scope, so all records are written before the
    // file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&handler, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // The padding makes lines long, giving writes that were not serialised more chance to
          // mix.
          handler->Info("Line", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
        }
      });
    }
  }
  std::vector<std::string> lines = Lines("kivo.log");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    auto json = base::ParseJson(line).value();
    int t = json["thread"];
    // Threads may interleave freely, but each one logs its next record after the previous call
    // returns, so its own i must run from 0 to 299 without a gap.
    EXPECT_EQ(json["i"], next[t]++) << "records of one thread keep their order";
  }
}

}  // namespace
}  // namespace kivo::kivologger
