/*
 * Checks an in-memory activity list that sits between a service's logger and the process log. A
 * logger obtained from the list stores a record as an entry, hands that entry to the current sink
 * and also passes the record to the logger it was built over, with each destination applying its
 * own level limit. Tests that care about the file use a real handler in a scratch directory; the
 * others use the null logger, so only the list and its sink are observed. Fixed record times and a
 * fake clock allow exact comparison of entries and JSON.
 */
#include "pkg/activitylog/log.h"
#include "pkg/base/testing/scratch_dir.h"

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/kivologger/kivo_handler.h"

namespace kivo::activitylog {
namespace {

namespace fs = std::filesystem;
using base::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the UI would have been sent.
class RecordingEmitter final : public Emitter {
 public:
  // The data is kept as dumped text because ordered_json preserves insertion order, so comparing
  // strings also checks the order of the keys.
  void Emit(std::string_view event, const nlohmann::ordered_json& data) override {
    events.emplace_back(std::string(event), base::DumpJson(data));
  }
  std::vector<std::pair<std::string, std::string>> events;
};

// Each service's records go through its activity list into a real process
// handler writing kivo.log, as start-up wires them.
class ActivityLogTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::Logger> Process(std::string_view version, base::Clock& clock = base::RealClock()) {
    // The file is opened for appending, so lines from an earlier call in the same test stay unless
    // the file is removed first.
    auto file = kivologger::LineWriter::OpenAppend(dir_ / "kivo.log");
    EXPECT_TRUE(file);
    auto out = kivologger::LineWriter::OpenAppend(dir_ / "stdout");
    return kivologger::NewProcessHandler(version, *file, *out, clock);
  }
  std::vector<nlohmann::ordered_json> FileLines() const {
    std::ifstream in(dir_ / "kivo.log");
    std::vector<nlohmann::ordered_json> lines;
    // A line that is not valid JSON makes value() throw, which fails the test instead of skipping
    // the line.
    for (std::string line; std::getline(in, line);) lines.push_back(base::ParseOrderedJson(line).value());
    return lines;
  }
  // Records built here go through Handle with a preset time, so expected entries can name the
  // exact millisecond; Info and Debug take their time from a clock instead.
  static base::Record At(Level level, std::string message, base::Attrs attrs = {}) {
    return base::Record{base::WallTime(std::chrono::milliseconds(1797325501123)), level, std::move(message),
                        std::move(attrs)};
  }

  base::testing::ScratchDir scratch_{"activitylog"};
  // Must stay below scratch_: members are initialised in declaration order, and this one reads the
  // path from it.
  const fs::path dir_ = scratch_.path();
};

// The two limits are independent: the same Debug record reaches the list only with a kDebug
// minimum and the file only in a dev build, so all four combinations occur.
TEST_F(ActivityLogTest, MinimumLevelDecidesTheListAndTheBuildDecidesTheFile) {
  struct Case {
    const char* version;
    Level min;
    bool listed;
    bool filed;
  };
  const Case kCases[] = {
      {"0.0.1.182", Level::kDebug, true, false},  // setup sync in a release build
      {"0.0.1.182", Level::kInfo, false, false},  // telemetry upload in a release build
      {"dev", Level::kInfo, false, true},         // telemetry upload in a dev build
      {"dev", Level::kDebug, true, true},
  };
  for (const Case& c : kCases) {
    // Removed before Process opens it again, so each case counts only its own lines.
    fs::remove(dir_ / "kivo.log");
    auto log = New(c.min);
    auto logger = log->Logger(Process(c.version), "telemetry_upload");
    // The logger must report a level as enabled when either destination wants it; otherwise
    // callers that ask first would drop records the other one should get.
    EXPECT_EQ(logger->Enabled(Level::kDebug), c.listed || c.filed);
    logger->Debug("Checking");
    EXPECT_EQ(log->Entries().size(), c.listed ? 1u : 0u) << c.version << " " << static_cast<int>(c.min);
    EXPECT_EQ(FileLines().size(), c.filed ? 1u : 0u) << c.version << " " << static_cast<int>(c.min);
  }
}

TEST_F(ActivityLogTest, KindAndAttributesOfAnEntryAndItsLogLine) {
  auto log = New(Level::kDebug);
  auto logger = log->Logger(Process("0.0.1.182"), "setup_sync");
  logger->Handle(At(Level::kInfo, "Downloaded file", {Kind("download"), {"fileId", 1234}}));

  // The entry holds attribute values as text, so the number 1234 becomes "1234", while the log
  // line below keeps it a number. The service name appears only in the log line.
  EXPECT_THAT(log->Entries(),
              ElementsAre(Entry{"INFO", "Downloaded file", 1797325501123, "download", {{"fileId", "1234"}}}));
  EXPECT_EQ(
      base::DumpJson(ToJson(log->Entries())),
      R"([{"level":"INFO","msg":"Downloaded file","time":1797325501123,"kind":"download","attrs":{"fileId":"1234"}}])");
  std::vector<nlohmann::ordered_json> lines = FileLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["service"], "setup_sync");
  // The kind travels as an ordinary attribute with the key "activity", which the list lifts out
  // into its own field.
  EXPECT_EQ(lines[0]["activity"], "download");
  EXPECT_EQ(lines[0]["fileId"], 1234);
}

TEST_F(ActivityLogTest, EntryAndLineTimesComeFromTheProcessClock) {
  // Declared before the logger that reads it, so it is destroyed after it.
  base::FakeClock clock;
  clock.SetWallTime(base::WallTime(std::chrono::milliseconds(1797325501123)));
  auto log = New(Level::kInfo);
  auto logger = log->Logger(Process("0.0.1.182", clock), "telemetry_upload");
  logger->Info("First");
  clock.Advance(std::chrono::milliseconds(2500));
  logger->Info("Second");
  std::vector<Entry> entries = log->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Time, 1797325501123);
  // 1797325501123 plus the 2500 ms advance gives 1797325503623.
  EXPECT_EQ(entries[1].Time, 1797325503623);
  std::vector<nlohmann::ordered_json> lines = FileLines();
  ASSERT_EQ(lines.size(), 2u);
  // The clock has not moved since the second record, so its current time is still that record's
  // time.
  EXPECT_EQ(lines[1]["time"], kivologger::Rfc3339Millis(clock.WallNow()));
}

TEST_F(ActivityLogTest, AttributeRules) {
  auto log = New(Level::kDebug);
  // Attributes bound to the logger come before those of a record, and a bound kind serves as the
  // default for records without their own.
  auto logger = base::WithAttrs(log->Logger(base::NullLogger(), "setup_sync"), {{"car", "Mazda MX-5"}, Kind("first")});
  logger->Handle(At(Level::kWarn, "Many",
                    {Kind("second"),
                     {"n", 5},
                     {"n", 7},
                     {"f", 0.5},
                     {"ok", false},
                     {"none", nullptr},
                     {"f32", 0.1f},
                     {"Activity", "not the kind"},
                     {"Service", "kept"}}));
  logger->Handle(At(Level::kError, "Bare"));
  auto bare = log->Logger(base::NullLogger(), "setup_sync");
  // Level -6 lies below kDebug and is passed straight to Handle, so the list must apply its
  // minimum there and not rely on callers asking Enabled.
  bare->Handle(At(static_cast<Level>(-6), "Only service and kind", {Kind("laps")}));
  bare->Handle(At(static_cast<Level>(9), "Nothing"));

  std::vector<Entry> entries = log->Entries();
  ASSERT_EQ(entries.size(), 3u) << "below the minimum level nothing is listed";
  // The record's kind replaces the bound one. The repeated "n" keeps its first position but takes
  // the last value, 7. The float 0.1f prints as "0.1", not as the longer digits it would have
  // after widening to double. Keys match by exact case, so "Activity" and "Service" stay plain
  // attributes.
  EXPECT_EQ(entries[0], (Entry{"WARN",
                               "Many",
                               1797325501123,
                               "second",
                               {{"car", "Mazda MX-5"},
                                {"n", "7"},
                                {"f", "0.5"},
                                {"ok", "false"},
                                {"none", "null"},
                                {"f32", "0.1"},
                                {"Activity", "not the kind"},
                                {"Service", "kept"}}}));
  EXPECT_EQ(entries[1], (Entry{"ERROR", "Bare", 1797325501123, "first", {{"car", "Mazda MX-5"}}}));
  // A level between or beyond the named ones is written as an offset from a named one: 9 is one
  // above ERROR at 8.
  EXPECT_EQ(entries[2], (Entry{"ERROR+1", "Nothing", 1797325501123, "", {}}));
  // An empty kind and an empty attribute list leave their keys out of the JSON altogether.
  EXPECT_EQ(base::DumpJson(ToJson(entries[2])), R"({"level":"ERROR+1","msg":"Nothing","time":1797325501123})");
}

TEST_F(ActivityLogTest, NoAttrsWithOnlyServiceAndKind) {
  auto log = New(Level::kInfo);
  log->Logger(base::NullLogger(), "telemetry_upload")->Handle(At(Level::kInfo, "Recorded", {Kind("recorded")}));
  EXPECT_EQ(base::DumpJson(ToJson(log->Entries()[0])),
            R"({"level":"INFO","msg":"Recorded","time":1797325501123,"kind":"recorded"})");
}

TEST_F(ActivityLogTest, ListKeepsTheNewest5000) {
  auto log = New(Level::kInfo);
  EXPECT_THAT(log->Entries(), IsEmpty());
  // An empty list becomes JSON null, not an empty array, so a receiver has to accept both forms.
  EXPECT_TRUE(ToJson(log->Entries()).is_null());
  auto logger = log->Logger(base::NullLogger(), "telemetry_upload");
  // One record more than the list holds, so exactly the oldest, "1", must be dropped.
  for (int i = 1; i <= 5001; ++i) logger->Info(std::to_string(i));
  std::vector<Entry> entries = log->Entries();
  ASSERT_EQ(entries.size(), 5000u);
  EXPECT_EQ(entries.front().Msg, "2");
  EXPECT_EQ(entries.back().Msg, "5001");
}

TEST_F(ActivityLogTest, EachNewEntryIsSentAtOnceOutsideTheLock) {
  auto log = New(Level::kDebug);
  auto logger = log->Logger(base::NullLogger(), "setup_sync");
  logger->Info("Before any sink");
  std::vector<std::size_t> sizesSeen;
  // The sink calls back into the log, which would block if the entry were sent with the list's
  // lock held.
  log->SendTo([&](const Entry&) { sizesSeen.push_back(log->Entries().size()); });
  logger->Info("Second");
  auto emitter = std::make_shared<RecordingEmitter>();
  // Setting a sink replaces the previous one, so sizesSeen stays at one element. Earlier entries
  // are not replayed: the emitter gets only "Third".
  log->SendTo(EmitAs(emitter, "setupSyncLog"));
  logger->Handle(At(Level::kInfo, "Third", {Kind("download")}));

  EXPECT_THAT(sizesSeen, ElementsAre(2u)) << "the sink sees the entry already stored and may read the list";
  EXPECT_THAT(emitter->events,
              ElementsAre(std::pair<std::string, std::string>(
                  "setupSyncLog", R"({"level":"INFO","msg":"Third","time":1797325501123,"kind":"download"})")));
  EXPECT_EQ(log->Entries().size(), 3u);
}

TEST_F(ActivityLogTest, AReplacedSinkIsReleasedOutsideTheLock) {
  // Stands for a receiver that reads the list as it is torn down.
  class ReadsOnRelease {
   public:
    ReadsOnRelease(std::shared_ptr<Log> log, std::optional<std::size_t>& seen) : log_(std::move(log)), seen_(seen) {}
    ReadsOnRelease(const ReadsOnRelease&) = delete;
    ReadsOnRelease& operator=(const ReadsOnRelease&) = delete;
    // Reading the list here would block if the old sink were destroyed while the lock is held.
    ~ReadsOnRelease() { seen_ = log_->Entries().size(); }

   private:
    std::shared_ptr<Log> log_;
    std::optional<std::size_t>& seen_;
  };
  auto log = New(Level::kInfo);
  log->Logger(base::NullLogger(), "telemetry_upload")->Info("Stored");
  std::optional<std::size_t> seen;
  // The shared_ptr keeps the closure copyable although ReadsOnRelease is not. The log now owns a
  // sink that owns the log, a cycle that lasts until the sink is replaced.
  log->SendTo([receiver = std::make_shared<ReadsOnRelease>(log, seen)](const Entry&) {});
  EXPECT_FALSE(seen);
  log->SendTo([](const Entry&) {});
  EXPECT_EQ(seen, 1u);
}

TEST_F(ActivityLogTest, ManyThreadsKeepTheListBoundedAndEverySendMade) {
  auto log = New(Level::kInfo);
  auto logger = log->Logger(base::NullLogger(), "telemetry_upload");
  std::atomic<int> sent = 0;
  std::atomic<std::size_t> largestSeen = 0;
  log->SendTo([&](const Entry&) {
    // Copying the whole list on every send would make the test quadratic; a sample is enough.
    if (++sent % 200 != 0) return;
    std::size_t size = log->Entries().size();
    // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
    // the exchange succeeds or another thread has stored a value at least as large.
    for (std::size_t seen = largestSeen; size > seen && !largestSeen.compare_exchange_weak(seen, size);) {
    }
  });
  {
    // The inner scope joins the threads as the vector is destroyed, so the checks below run after
    // the last send.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&logger] {
        for (int i = 0; i < 1000; ++i) logger->Info("Entry", {{"i", i}});
      });
    }
  }
  EXPECT_EQ(sent, 8000);
  EXPECT_EQ(log->Entries().size(), kMaxEntries);
  EXPECT_LE(largestSeen, kMaxEntries);
}

}  // namespace
}  // namespace kivo::activitylog
