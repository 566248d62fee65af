// The reader against the plug-in's own buffer writer, in this process.
#include "pkg/rf2sdk/rf2sdk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/base/file.h"
#include "pkg/base/logger.h"
#include "pkg/base/testing/child_process.h"
#include "pkg/shm/testing/other_user.h"
#include "shared_buffer.h"
#include "tools/fake-lmu/testing/fake_lmu_process.h"

namespace kivo::rf2sdk {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTelemetrySize = sizeof(Telemetry);
constexpr std::size_t kScoringSize = sizeof(Scoring);

class Rf2SdkTest : public ::testing::Test {
 protected:
  void SetUp() override { fakelmu::testing::RemoveBufferNames(); }
  void TearDown() override { fakelmu::testing::RemoveBufferNames(); }
};

struct Published {
  rf2plugin::SharedBuffer telemetry{kTelemetryMapping, kTelemetryEvent, kTelemetrySize};
  rf2plugin::SharedBuffer scoring{kScoringMapping, kScoringEvent, kScoringSize};
  bool Create() { return telemetry.Create(false) && scoring.Create(false); }
};

TEST_F(Rf2SdkTest, GameWithoutThePluginHasNothingToOpenAndNothingIsCreated) {
  Rf2Sdk sdk;
  EXPECT_FALSE(sdk.Open());
  EXPECT_FALSE(sdk.IsConnected());
  EXPECT_FALSE(fakelmu::testing::BufferNamed("$kivoRf2MM_Telemetry$"));
  MemoryBuffer<Telemetry> buffer(kTelemetryMapping, kTelemetryEvent);
  auto opened = buffer.Open();
  ASSERT_FALSE(opened);
  EXPECT_TRUE(Is(opened.error(), base::kNotFound));
  EXPECT_EQ(buffer.GetData().error().message(), "file already closed");
}

// A game under Wine leaves its events inside Wine: the buffer opens without
// one, and waiting polls the version words for a complete new write.
TEST_F(Rf2SdkTest, MappingWithoutItsEventOpensAndWaitsByPolling) {
  auto memory = shm::Memory::Open(kTelemetryMapping, static_cast<std::int32_t>(kTelemetrySize));
  ASSERT_TRUE(memory);
  auto hold = NameHold::Take(kTelemetryMapping, kTelemetryEvent);
  ASSERT_TRUE(hold);
  MemoryBuffer<Telemetry> buffer(kTelemetryMapping, kTelemetryEvent);
  ASSERT_TRUE(buffer.Open());
  EXPECT_TRUE(buffer.IsConnected());
  ASSERT_TRUE(buffer.WaitForUpdate(1s)) << "the zeroed buffer is one complete write";
  auto unchanged = buffer.WaitForUpdate(20ms);
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().message(), "wait timeout");
  auto* words = static_cast<std::uint32_t*>(memory->GetPointer());
  std::atomic_ref<std::uint32_t>(words[0]).store(1);
  auto mid_write = buffer.WaitForUpdate(20ms);
  ASSERT_FALSE(mid_write) << "Begin ahead of End is a write in progress";
  std::atomic_ref<std::uint32_t>(words[1]).store(1);
  auto written = buffer.WaitForUpdate(30s);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->Header.VersionUpdateBegin, 1u);
  EXPECT_EQ(written->Header.VersionUpdateEnd, 1u);
  Rf2Sdk sdk;
  EXPECT_FALSE(sdk.Open()) << "the scoring buffer is still missing";
}

// A game under Wine has no event here, so the reader polls the version
// words: the game cutting its file meanwhile is reported, never read (SIGBUS
// would end the run).
TEST_F(Rf2SdkTest, ABufferCutWhileTheReaderPollsIsReportedNotRead) {
  auto memory = shm::Memory::Open(kTelemetryMapping, static_cast<std::int32_t>(kTelemetrySize));
  ASSERT_TRUE(memory);
  auto hold = NameHold::Take(kTelemetryMapping, kTelemetryEvent);
  ASSERT_TRUE(hold);
  MemoryBuffer<Telemetry> buffer(kTelemetryMapping, kTelemetryEvent);
  ASSERT_TRUE(buffer.Open());
  ASSERT_TRUE(buffer.WaitForUpdate(1s)) << "the zeroed buffer is one complete write";
  Result<Update<Telemetry>> polled = Fail("not polled");
  std::thread reader([&] { polled = buffer.WaitForUpdate(60s); });
  const int cut = truncate(shm::testing::MappingFile(shm::PosixName(kTelemetryMapping).value()).c_str(), 0);
  reader.join();
  ASSERT_EQ(cut, 0);
  ASSERT_FALSE(polled);
  EXPECT_TRUE(Is(polled.error(), shm::kShrunk)) << polled.error().message();
  auto again = buffer.WaitForUpdate(60s);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), shm::kShrunk)) << again.error().message();
}

// A FIFO another user made at the buffer's name would hold a plain
// read-only open until someone wrote to it, and with it the game handler's
// thread: every open on the way returns at once, and the buffers are refused.
TEST_F(Rf2SdkTest, AFifoAtTheBuffersNameIsRefusedWithoutWaiting) {
  const std::string fifo = shm::testing::MappingFile(shm::PosixName(kTelemetryMapping).value());
  ASSERT_TRUE(shm::testing::PlantFifoAsOtherUser(fifo));
  Result<bool> exists = false;
  ASSERT_TRUE(shm::testing::ReturnsPromptly([&] { exists = shm::MappingExists(kTelemetryMapping); },
                                            shm::testing::WriterOf(fifo)));
  EXPECT_TRUE(exists.value_or(false)) << "something is at the name";
  Result<NameHold> hold = Fail("not taken");
  ASSERT_TRUE(shm::testing::ReturnsPromptly([&] { hold = NameHold::Take(kTelemetryMapping, kTelemetryEvent); },
                                            shm::testing::WriterOf(fifo)));
  ASSERT_FALSE(hold);
  EXPECT_TRUE(Is(hold.error(), shm::kNotPrivate)) << hold.error().message();
  auto log = std::make_shared<base::CapturingLogger>();
  Rf2Sdk sdk({.logger = log});
  bool opened = true;
  ASSERT_TRUE(shm::testing::ReturnsPromptly([&] { opened = sdk.Open(); }, shm::testing::WriterOf(fifo)));
  EXPECT_FALSE(opened);
  auto warnings = log->Find("Refused the game plug-in's buffers");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(base::ToText(*base::FindAttr(warnings[0], "error")).find("is not a plain object"), std::string::npos);
}

// A child process holding a POSIX lock on the file's first byte, as the
// wineserver does for a game under Wine; ended on every path.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path)
      : child_([&path] {
          const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW);
          struct flock lock {};
          lock.l_type = F_WRLCK;
          lock.l_whence = SEEK_SET;
          lock.l_len = 1;
          if (!base::testing::ChildProcess::Tell(fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0)) return 1;
          for (;;) pause();
        }) {
    locked_ = child_.ReadNumber() == 1;
  }

  bool locked() const { return locked_; }
  void End() { (void)child_.End(SIGKILL); }  // the status of a killed child tells nothing

 private:
  base::testing::ChildProcess child_;
  bool locked_ = false;
};

// A game under Wine cannot take the names' shared lock; it holds a POSIX
// lock on its file instead. The reader letting go last leaves such a file's
// name to the game, and removes it once no one holds it.
TEST_F(Rf2SdkTest, ReaderLettingGoLastLeavesALockedFilesName) {
  auto memory = shm::Memory::Open(kTelemetryMapping, static_cast<std::int32_t>(kTelemetrySize));
  ASSERT_TRUE(memory);
  const std::string path = "/dev/shm" + shm::PosixName(kTelemetryMapping).value();
  struct stat st {};
  LockHolder game(path);
  ASSERT_TRUE(game.locked());
  {
    auto hold = NameHold::Take(kTelemetryMapping, kTelemetryEvent);
    ASSERT_TRUE(hold);
  }
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the reader removed a file the game holds";
  game.End();
  {
    auto hold = NameHold::Take(kTelemetryMapping, kTelemetryEvent);
    ASSERT_TRUE(hold);
  }
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the last user left the name behind";
}

TEST_F(Rf2SdkTest, WriterStuckMidWriteGivesMaxRetriesAfterAHundredTries) {
  Published game;
  ASSERT_TRUE(game.Create());
  int sleeps = 0;
  Rf2Sdk sdk({.logger = nullptr, .retry_sleep = [&] { ++sleeps; }});
  ASSERT_TRUE(sdk.Open());
  game.telemetry.BeginWrite();
  auto data = sdk.GetTelemetryData();
  ASSERT_FALSE(data);
  EXPECT_TRUE(Is(data.error(), kMaxRetries));
  EXPECT_EQ(data.error().message(), "max retries reached");
  EXPECT_EQ(sleeps, 99);
  game.telemetry.EndWrite();
  EXPECT_TRUE(sdk.GetTelemetryData());
}

TEST_F(Rf2SdkTest, UnchangedVersionCopiesNothing) {
  Published game;
  ASSERT_TRUE(game.Create());
  Rf2Sdk sdk;
  ASSERT_TRUE(sdk.Open());
  game.scoring.BeginWrite();
  std::int32_t three = 3;
  std::memcpy(game.scoring.data() + 4 + offsetof(ScoringInfo, NumVehicles), &three, sizeof three);
  game.scoring.EndWrite();
  auto first = sdk.GetScoringData();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Data->ScoringInfo.NumVehicles, 3);
  // A change of the bytes without a new version is not seen: the copy is current.
  std::int32_t nine = 9;
  std::memcpy(game.scoring.data() + 4 + offsetof(ScoringInfo, NumVehicles), &nine, sizeof nine);
  auto second = sdk.GetScoringData();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Header, first->Header);
  EXPECT_EQ(second->Data->ScoringInfo.NumVehicles, 3);
}

TEST_F(Rf2SdkTest, WaitTimesOutAndStaysOpenThenWakesOnAWrite) {
  Published game;
  ASSERT_TRUE(game.Create());
  Rf2Sdk sdk;
  ASSERT_TRUE(sdk.Open());
  // Creating and clearing set no event here: only writes do.
  auto drained = sdk.WaitForTelemetryUpdate(1ms);
  (void)drained;  // only emptying the event matters
  auto timed_out = sdk.WaitForTelemetryUpdate(20ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "wait timeout");
  EXPECT_TRUE(sdk.IsConnected());
  game.telemetry.BeginWrite();
  game.telemetry.EndWrite();
  auto woke = sdk.WaitForTelemetryUpdate(30s);
  ASSERT_TRUE(woke);
  EXPECT_EQ(woke->Header.VersionUpdateBegin, 1u);
  EXPECT_EQ(woke->Header.VersionUpdateEnd, 1u);
}

// Every record is filled with one byte derived from its sequence number, so a
// copy mixing two writes shows at once. The writer rests a varying few
// microseconds between writes, so that copies land both across its writes
// and between them.
TEST_F(Rf2SdkTest, ConcurrentWriterNeverYieldsATornRecord) {
  Published game;
  ASSERT_TRUE(game.Create());
  Rf2Sdk sdk({.logger = nullptr, .retry_sleep = [] { std::this_thread::yield(); }});
  ASSERT_TRUE(sdk.Open());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::int32_t seq = 1; !stop; ++seq) {
      game.telemetry.BeginWrite();
      std::memcpy(game.telemetry.data() + 4, &seq, sizeof seq);
      std::memset(game.telemetry.data() + 8, seq % 251, kTelemetrySize - 16);
      game.telemetry.EndWrite();
      if (seq % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(seq % 40));
    }
  });
  int copies = 0, torn = 0, busy = 0;
  std::uint32_t last_version = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < start + 2s ||
         (copies < 50 && std::chrono::steady_clock::now() < start + 30s)) {
    auto data = sdk.GetTelemetryData();
    if (!data) {
      ++busy;
      continue;
    }
    if (data->Header.VersionUpdateBegin == last_version) continue;
    last_version = data->Header.VersionUpdateBegin;
    ++copies;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->Data->VehicleTelemetry);
    const auto expected = static_cast<std::uint8_t>(data->Data->NumVehicles % 251);
    for (std::size_t i = 0; i < sizeof data->Data->VehicleTelemetry; ++i) {
      if (bytes[i] != expected) {
        ++torn;
        break;
      }
    }
    if (copies > 100000) break;
  }
  stop = true;
  writer.join();
  EXPECT_GE(copies, 50);
  EXPECT_EQ(torn, 0) << "of " << copies << " copies (" << busy << " gave up)";
}

// Buffers another local user planted at the game's names are refused with
// one warning, however often the reader tries again.
TEST_F(Rf2SdkTest, PlantedBuffersAreRefusedWithOneWarning) {
  const std::string planted = shm::testing::MappingFile(shm::PosixName("$kivoRf2MM_Telemetry$").value());
  ASSERT_TRUE(shm::testing::PlantAsOtherUser({{planted, kTelemetrySize}}));
  auto log = std::make_shared<base::CapturingLogger>();
  Rf2Sdk sdk({.logger = log});
  EXPECT_FALSE(sdk.Open());
  EXPECT_FALSE(sdk.Open());
  unlink(planted.c_str());
  auto warnings = log->Find("Refused the game plug-in's buffers");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(base::ToText(*base::FindAttr(warnings[0], "error")).find("belongs to another user"), std::string::npos);
}

// The game cuts its buffer after the reader opened it: the reader reports
// it and never touches the lost pages (SIGBUS would end the run).
TEST(MemoryBufferCut, ACutBufferIsReportedNotRead) {
  const std::string stem = "$kivoRf2Cut" + std::to_string(getpid());
  const std::string mapping = stem + "$", event = stem + "Ready$";
  rf2plugin::SharedBuffer game(mapping.c_str(), event.c_str(), kTelemetrySize);
  ASSERT_TRUE(game.Create(false));
  game.BeginWrite();
  game.EndWrite();
  MemoryBuffer<Telemetry> buffer(stem + "$", stem + "Ready$");
  ASSERT_TRUE(buffer.Open());
  ASSERT_TRUE(buffer.GetData());
  ASSERT_EQ(truncate(("/dev/shm" + shm::PosixName(stem + "$").value()).c_str(), 0), 0);
  auto data = buffer.GetData();
  ASSERT_FALSE(data);
  EXPECT_TRUE(Is(data.error(), shm::kShrunk)) << data.error().message();
  EXPECT_TRUE(buffer.Close());
}

TEST(Records, PlayerAndVehicleScanOnlyThePresentRecords) {
  struct Case {
    std::int32_t count;
    int marked;  // the record flagged as the player's / carrying id 42
    bool found;
  };
  const Case cases[] = {{-1, 0, false}, {0, 0, false}, {3, 2, true}, {3, 3, false}, {500, 127, true}};
  for (const Case& c : cases) {
    auto scoring = std::make_unique<Scoring>();
    auto telemetry = std::make_unique<Telemetry>();
    scoring->ScoringInfo.NumVehicles = c.count;
    telemetry->NumVehicles = c.count;
    scoring->VehicleScoring[c.marked].IsPlayer = 1;
    scoring->VehicleScoring[c.marked].Id = 42;
    telemetry->VehicleTelemetry[c.marked].Id = 42;
    telemetry->VehicleTelemetry[0].Id = c.marked == 0 ? 42 : 1;
    EXPECT_EQ(Player(*scoring).has_value(), c.found) << c.count << " " << c.marked;
    EXPECT_EQ(Vehicle(*telemetry, 42).has_value(), c.found) << c.count << " " << c.marked;
  }
}

TEST(Records, CStringEndsAtTheFirstNul) {
  const char with_nul[8] = {'a', 'b', '\0', 'c', 'd', 'e', 'f', 'g'};
  const char full[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(CString(with_nul), "ab");
  EXPECT_EQ(CString(full), "wxyz");
}

}  // namespace
}  // namespace kivo::rf2sdk
