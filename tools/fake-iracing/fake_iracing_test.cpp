#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "broadcast_listener.h"
#include "pacer.h"
#include "pkg/base/mutex.h"
#include "pkg/base/testing/child_process.h"
#include "pkg/irsdk/irsdk.h"
#include "pkg/shm/event.h"
#include "simulator.h"
#include "status_server.h"
#include "telemetry_file.h"

namespace kivo::fakeiracing {
namespace {

// KIVO_FIXTURES_DIR has to expand to a string literal, since it is joined to the path by literal
// concatenation.
const std::string kIbt = KIVO_FIXTURES_DIR "/iracing/redbullring-w13-offline.ibt";

// The pid separates test processes running at once and the counter separates calls within one: in
// process 4321 a first call with "map" gives kivo-fake-map-4321-0, and the next call ends in -1
// whatever its stem.
std::string Unique(std::string_view stem) {
  static std::atomic<int> n{0};
  return fmt::format("kivo-fake-{}-{}-{}", stem, getpid(), n++);
}

// The index wraps as the replay does: with 390 records, k = 390 gives record 0 and k = 394 gives
// record 4.
double SessionTimeOf(const Replay& r, std::int64_t k) {
  return *ibtTelemetry::ValueAt(r.Record(k % r.count), r.ibt.VarHeaders.at("SessionTime"), 0);
}

// Simulator and reader joined by the names in config. Members are destroyed in reverse order, so
// the reader goes before the simulator whose mapping it reads, and config goes last.
struct InProcess {
  explicit InProcess(irsdk::Publishing publishing = irsdk::Publishing::kPacked) {
    config.ibt = kIbt;
    config.publishing = publishing;
    config.mapName = "Local\\" + Unique("map");
    config.eventName = "Local\\" + Unique("event");
    config.telemetryDir = ::testing::TempDir();
    auto started = Simulator::Start(config);
    EXPECT_TRUE(started.has_value()) << started.error().message();
    sim = std::move(*started);
    // The reader's check that the sim is running is turned off here; the test of the whole program
    // exercises it through a status URL instead.
    sdk =
        irsdk::IRSDK::New({irsdk::WithMemoryNames(config.mapName, config.eventName), irsdk::WithSimStatusCheck(false)});
  }
  Config config;
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<irsdk::IRSDK> sdk;
};

class SimulatorPublishing : public ::testing::TestWithParam<irsdk::Publishing> {};

TEST_P(SimulatorPublishing, TheReplayIsPublishedRecordByRecordAndLoops) {
  InProcess p(GetParam());
  const Replay& r = p.sim->replay();
  ASSERT_EQ(r.count, 390);
  // One step is taken before connecting, so record 0 is already published when the loop below
  // begins at k = 0.
  ASSERT_TRUE(p.sim->Step().has_value());
  ASSERT_TRUE(p.sdk->Connect().has_value());
  EXPECT_TRUE(p.sdk->IsConnected());
  EXPECT_EQ(p.sdk->GetVarHeaders().size(), 276u);
  auto weekend = p.sdk->GetSessionSection("WeekendInfo").value();
  EXPECT_EQ((*weekend)["TrackName"], "spielberg gp");

  // Runs five records past the end: k = 390 to 394 must show records 0 to 4 again, while the tick
  // still has to match the simulator's own count.
  for (std::int64_t k = 0; k < r.count + 5; ++k) {
    if (k > 0) {
      ASSERT_TRUE(p.sim->Step().has_value());
    }
    // The freeze must report a new frame on every pass, and it holds that frame so that
    // SessionTime and the tick are read from the same one. It is released before the next step.
    ASSERT_TRUE(p.sdk->FreezeVarBuffer().value()) << k;
    ASSERT_EQ(p.sdk->GetFloat("SessionTime").value(), SessionTimeOf(r, k)) << k;
    ASSERT_EQ(p.sdk->TickCount().value(), p.sim->lastTick());
    p.sdk->UnfreezeVarBuffer();
  }
  // Connection lost, table cleared, then a replay: the reader's states.
  p.sim->SetConnected(false);
  // The connected and table-cleared settings are each followed by a step before the reader is
  // asked about them.
  ASSERT_TRUE(p.sim->Step().has_value());
  EXPECT_FALSE(p.sdk->IsConnected());
  p.sim->SetTableCleared(true);
  ASSERT_TRUE(p.sim->Step().has_value());
  EXPECT_FALSE(p.sdk->IsConnected());
  EXPECT_TRUE(p.sdk->GetVarHeaders().empty());
  // A reader attaching between sessions, with the table cleared.
  auto late = irsdk::IRSDK::New(
      {irsdk::WithMemoryNames(p.config.mapName, p.config.eventName), irsdk::WithSimStatusCheck(false)});
  // Connecting succeeds even with no variables to read; only IsConnected tells that there is no
  // session yet.
  ASSERT_TRUE(late->Connect().has_value());
  EXPECT_FALSE(late->IsConnected());
  EXPECT_TRUE(late->GetVarHeaders().empty());
  p.sim->SetTableCleared(false);
  // Neither reader connects again: both have to pick up the restored variable table by themselves.
  // No SetConnected(true) is needed either, as restoring the table is enough.
  ASSERT_TRUE(p.sim->Step().has_value());
  EXPECT_TRUE(p.sdk->IsConnected());
  EXPECT_EQ(p.sdk->GetVarHeaders().size(), 276u);
  EXPECT_TRUE(late->IsConnected());
  EXPECT_EQ(late->GetVarHeaders().size(), 276u);

  p.sim->SetSessionInfo("---\nWeekendInfo:\n TrackName: elsewhere\n...\n");
  // Read without another step, so new session text must reach the reader at once, unlike the
  // states above.
  EXPECT_EQ(p.sdk->GetSessionInfo().value()["WeekendInfo"]["TrackName"], "elsewhere");
}

INSTANTIATE_TEST_SUITE_P(Simulator, SimulatorPublishing,
                         ::testing::Values(irsdk::Publishing::kPacked, irsdk::Publishing::kSimLike),
                         [](const auto& info) {
                           // These become part of the test names, which must be unique, so a third
                           // publishing mode needs its own branch here.
                           return info.param == irsdk::Publishing::kPacked ? "Packed" : "SimLike";
                         });

// Reads through char iterators and then copies the bytes unchanged into the unsigned type the
// header parser is given. A file that cannot be opened yields an empty vector, not an error.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::uint8_t> out(chars.size());
  std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

// Compares offsets and sizes with a memory image captured from the real sim. Values are not
// compared, because the two come from different recordings.
TEST(Simulator, SimLikePublishingLaysOutTheImageAsTheRealSimDoes) {
  const auto real = ReadAll(KIVO_FIXTURES_DIR "/iracing/monza-w13-memory.bin");
  const auto realHeader = irsdk::ParseHeader(real).value();
  ASSERT_EQ(realHeader.NumBuf, 3);

  InProcess p(irsdk::Publishing::kSimLike);
  // Seven steps for three buffers, enough for each to have been written, which the tick check in
  // the loop below relies on.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(p.sim->Step().has_value());
  ASSERT_TRUE(p.sdk->Connect().has_value());
  const auto image = p.sdk->Snapshot().value();
  const auto h = irsdk::ParseHeader(image).value();
  EXPECT_EQ(image.size(), real.size());
  EXPECT_EQ(h.SessionInfoOffset, realHeader.SessionInfoOffset);
  EXPECT_EQ(h.VarHeaderOffset, realHeader.VarHeaderOffset);
  ASSERT_EQ(h.VarBufs.size(), realHeader.VarBufs.size());
  for (std::size_t i = 0; i < h.VarBufs.size(); ++i) {
    EXPECT_EQ(h.VarBufs[i].BufOffset, realHeader.VarBufs[i].BufOffset) << i;
    EXPECT_EQ(h.VarBufs[i].TickCountBegin, 0) << i;
    EXPECT_EQ(realHeader.VarBufs[i].TickCountBegin, 0) << i;
    EXPECT_GT(h.VarBufs[i].TickCount, 0) << i;
  }
  // Neighbouring buffers lie further apart than one record is long, so their spacing cannot be
  // derived from BufLen alone.
  EXPECT_GT(h.VarBufs[1].BufOffset - h.VarBufs[0].BufOffset, h.BufLen);
  // Seven steps publish records 0 to 6. A read without a freeze is expected to give record 5,
  // whereas the frozen reads in the replay test give the record of the latest step.
  EXPECT_EQ(p.sdk->GetFloat("SessionTime").value(), SessionTimeOf(p.sim->replay(), 5));  // the second newest
}

TEST(Simulator, DrivingWritesABusyTelemetryFileNamedInTheSessionInfo) {
  InProcess p;
  ASSERT_TRUE(p.sim->Step().has_value());
  ASSERT_TRUE(p.sdk->Connect().has_value());
  // The clock is read on both sides of the start, in whole seconds, so the file's start date must
  // fall between the two, ends included.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  auto path = p.sim->StartDriving();
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_TRUE(IsBusy(*path).value());
  irsdk::SessionInfo info;
  ASSERT_TRUE(p.sdk->UnmarshalSessionInfo(info).has_value());
  EXPECT_EQ(info.WeekendInfo.TelemetryOptions.TelemetryDiskFile, path->string());
  // Record 0 was published before driving began, so these five steps put records 1 to 5 in the
  // file.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.sim->Step().has_value());

  auto parked = p.sim->StopDriving();
  ASSERT_TRUE(parked.has_value());
  EXPECT_EQ(parked->records, 5);
  EXPECT_FALSE(IsBusy(*path).value());
  // Stopping must also take the path out of the session info, so the same struct is filled again
  // and the field has to come back empty.
  ASSERT_TRUE(p.sdk->UnmarshalSessionInfo(info).has_value());
  EXPECT_EQ(info.WeekendInfo.TelemetryOptions.TelemetryDiskFile, "");

  auto file = ibtTelemetry::IbtFile::Open(*path);
  ASSERT_TRUE(file.has_value());
  auto ibt = ibtTelemetry::ReadIbtFile(*file);
  ASSERT_TRUE(ibt.has_value()) << ibt.error().message();
  EXPECT_EQ(ibt->DiskSubHeader.SessionRecordCount, 5);
  // Dated when it was driven, not when the replayed file was.
  EXPECT_NE(ibt->DiskSubHeader.SessionStartDate, p.sim->replay().ibt.DiskSubHeader.SessionStartDate);
  EXPECT_GE(ibt->DiskSubHeader.SessionStartDate, before);
  EXPECT_LE(ibt->DiskSubHeader.SessionStartDate, after);
  // The count derived from the file's size must agree with the one stored in its sub-header, which
  // shows that the header was completed when driving stopped.
  EXPECT_EQ(ibtTelemetry::RecordCount(*ibt, file->Size().value()), 5);
  EXPECT_EQ(ibt->VarHeaders.size(), 276u);
  std::vector<std::uint8_t> records;
  ASSERT_TRUE(ibtTelemetry::ReadRecords(*file, *ibt, 0, 5, records).has_value());
  // The file's first record is replay record 1, not 0, because recording starts with the step
  // after StartDriving.
  EXPECT_EQ(*ibtTelemetry::ValueAt(std::span(records).first(1072), ibt->VarHeaders.at("SessionTime"), 0),
            SessionTimeOf(p.sim->replay(), 1));
  std::filesystem::remove(*path);
}

TEST(Simulator, RemovesItsMappingAndEventWhenItGoesAway) {
  std::string map, event;
  {
    InProcess p;
    // Copied out because config is destroyed together with the simulator at the end of this scope.
    map = p.config.mapName, event = p.config.eventName;
    EXPECT_TRUE(shm::MappingExists(map).value());
  }
  EXPECT_FALSE(shm::MappingExists(map).value());
  EXPECT_TRUE(Is(shm::NamedEvent::Open(event).error(), base::kNotFound));
}

TEST(Pacer, StepsOncePerPeriodOfItsClockAndNotWhilePaused) {
  base::FakeClock clock;
  base::Mutex mu;
  base::CondVar cv;
  int steps = 0;
  // The callback uses mu, cv and steps by reference; they are declared before the pacer and so
  // outlive it.
  Pacer pacer(clock, std::chrono::milliseconds(16), [&] {
    std::lock_guard lock(mu);
    ++steps;
    cv.notify_all();
  });
  // Waits up to 10 s of real time, although the pacer runs on the fake clock. Testing for at least
  // n means a step taken before the wait began still counts.
  auto waitFor = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return steps >= n; });
  };
  // The pacer's timer must be registered before the clock is moved, so that the first 16 ms are
  // counted from it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::milliseconds(16));
  EXPECT_TRUE(waitFor(1));
  clock.Advance(std::chrono::milliseconds(16));
  EXPECT_TRUE(waitFor(2));
  pacer.Stop();
  // Catches an extra step, which the waits above would let through. It reads steps without the
  // lock, relying on Stop to leave no callback running.
  EXPECT_EQ(steps, 2);
}

// ---- the program itself, followed live by the reader ----

class Process {
 public:
  explicit Process(std::vector<std::string> args) : child_(std::move(args)) { EXPECT_TRUE(child_.started()); }
  // A failed ASSERT here returns only from Send; the calling test carries on.
  void Send(const std::string& line) { ASSERT_TRUE(child_.Send(line + "\n")); }
  // The next output line that starts with `prefix`, skipping others; empty after 10 s.
  std::string Expect(std::string_view prefix) { return child_.Expect(prefix, std::chrono::seconds(10)); }
  // The exit status once stdin has ended, within 30 s; -1 otherwise.
  int Wait() {
    child_.CloseStdin();
    auto status = child_.Wait(std::chrono::seconds(30));
    // WEXITSTATUS has a meaning only after a normal exit, so a child ended by a signal gives -1,
    // just as a timeout does.
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  pid_t pid() const { return child_.pid(); }

 private:
  base::testing::ChildProcess child_;
};

// Ticks per second, as the median of the spacing between frames seen one
// after the other: a late wake-up of the reader lengthens one spacing and
// shortens the next, a publisher stalled by a loaded machine loses a tick or
// two, but only a publisher that drifts moves the median.
double MedianTicksPerSecond(const std::vector<std::pair<double, double>>& seen) {
  // Seconds per tick, one entry for each pair of neighbouring frames. Callers must pass at least
  // two frames with rising ticks, or there is no median to take or a division by zero.
  std::vector<double> spacing;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // Dividing by the tick gap keeps a skipped frame from looking slow: tick 10 at 0.00 s and tick
    // 12 at 0.04 s give 0.02 s per tick, or 50 ticks per second.
    spacing.push_back((seen[i].second - seen[i - 1].second) / (seen[i].first - seen[i - 1].first));
  }
  // Only the middle element needs to be in place, so a full sort is avoided. For an even count
  // this takes the upper of the two middle values.
  std::nth_element(spacing.begin(), spacing.begin() + static_cast<std::ptrdiff_t>(spacing.size() / 2), spacing.end());
  return 1 / spacing[spacing.size() / 2];
}

// Ticks per second over the whole run.
double MeanTicksPerSecond(const std::vector<std::pair<double, double>>& seen) {
  return (seen.back().first - seen.front().first) / (seen.back().second - seen.front().second);
}

class FakeIracingProgram : public ::testing::TestWithParam<std::string> {};

TEST_P(FakeIracingProgram, ReplayIsFollowedLiveByTheReader) {
  std::string map = "Local\\" + Unique("live-map"), event = "Local\\" + Unique("live-event"), msg = Unique("MSG");
  Process fake({FAKE_IRACING_BIN, "--ibt", kIbt, "--port", "0", "--map-name", map, "--event-name", event, "--message",
                msg, "--telemetry-dir", ::testing::TempDir(), "--publish", GetParam()});
  std::string ready = fake.Expect("ready ");
  ASSERT_FALSE(ready.empty());
  // The port was passed as 0, so the one in use is known only from the ready line: the text after
  // "port=" up to the next space.
  std::string port = ready.substr(ready.find("port=") + 5);
  port = port.substr(0, port.find(' '));

  std::ifstream cmdline("/proc/" + std::to_string(fake.pid()) + "/cmdline");
  std::string argv0;
  // Arguments in /proc cmdline are separated by NUL bytes, so reading up to the first one gives
  // argv[0], which the program must show as the sim's name and not its own path.
  std::getline(cmdline, argv0, '\0');
  EXPECT_EQ(argv0, "iRacingSim64DX11.exe");

  auto replay = LoadReplay(kIbt).value();
  auto sdk =
      irsdk::IRSDK::New({irsdk::WithMemoryNames(map, event),
                         irsdk::WithSimStatusURL("http://127.0.0.1:" + port + "/get_sim_status?object=simStatus"),
                         irsdk::WithBroadcastMessage(msg)});
  ASSERT_TRUE(sdk->Connect().has_value());
  ASSERT_TRUE(sdk->IsConnected());

  // Follow the live image for 3 s: each new frame's values come from the
  // record of its tick, and the ticks come at the header's rate.
  const int tickRate = irsdk::ParseHeader(sdk->Snapshot().value()).value().TickRate;
  ASSERT_EQ(tickRate, replay.tickRate());
  std::vector<std::pair<double, double>> seen;  // tick, seconds since following began
  std::int32_t previous = 0;
  // The tick at which record 0 is shown, never below 1: with a firstTick of 0, tick 1 shows record
  // 0 and tick 5 shows record 4.
  const std::int32_t tick0 = std::max(replay.firstTick, 1);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(30);
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  // Ends once the frames seen span 3 s; the 30 s deadline keeps a publisher that has stopped from
  // hanging the test.
  while ((seen.empty() || seen.back().second - seen.front().second < 3.0) &&
         std::chrono::steady_clock::now() < deadline) {
    auto changed = sdk->FreezeVarBuffer();
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    if (*changed) {
      const double at = elapsed();
      std::int32_t tick = sdk->TickCount().value();
      ASSERT_GT(tick, previous);
      ASSERT_EQ(sdk->GetFloat("SessionTime").value(), SessionTimeOf(replay, tick - tick0)) << tick;
      previous = tick;
      seen.emplace_back(tick, at);
    }
    sdk->UnfreezeVarBuffer();
  }
  ASSERT_GE(seen.size(), 60u);
  // The reader sees each tick when its poll comes round, late by however the
  // machine's load delays it: 3 % still tells a publisher at another rate.
  EXPECT_NEAR(MedianTicksPerSecond(seen), tickRate, 0.03 * tickRate);
  // A loaded machine stalls the publisher now and then and it loses those
  // ticks; only the median above tells a publisher that drifts.
  EXPECT_NEAR(MeanTicksPerSecond(seen), tickRate, 0.25 * tickRate);

  ASSERT_TRUE(sdk->CamSwitchNum("07", 3, 4).has_value());
  std::string broadcast = fake.Expect("broadcast ");
  // The car number "07" keeps its leading zero as 2007, two digits times 1000 plus 7. The other
  // two arguments share lparam as low and high 16 bits: 3 + 4 * 65536 = 262147.
  EXPECT_NE(broadcast.find("command=1 arg1=2007 lparam=262147"), std::string::npos) << broadcast;

  fake.Send("disconnect");
  // The reply shows that the command has been carried out; checking the reader straight after Send
  // would race with the program.
  ASSERT_FALSE(fake.Expect("ok disconnect").empty());
  EXPECT_FALSE(sdk->IsConnected());

  fake.Send("not-running");
  ASSERT_FALSE(fake.Expect("ok not-running").empty());
  // A new reader is needed because the running check is made while connecting, and sdk connected
  // long ago.
  auto refused =
      irsdk::IRSDK::New({irsdk::WithMemoryNames(map, event),
                         irsdk::WithSimStatusURL("http://127.0.0.1:" + port + "/get_sim_status?object=simStatus")})
          ->Connect();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "irsdk: iRacing sim is not running");

  fake.Send("drive");
  std::string driving = fake.Expect("driving path=");
  ASSERT_FALSE(driving.empty());
  // The path is the rest of the line, so spaces in it survive.
  std::filesystem::path file = driving.substr(std::string_view("driving path=").size());
  EXPECT_TRUE(IsBusy(file).value());
  fake.Send("park");
  std::string parked = fake.Expect("parked ");
  EXPECT_FALSE(IsBusy(file).value());
  std::filesystem::remove(file);

  sdk->Close();
  fake.Send("quit");
  EXPECT_EQ(fake.Wait(), 0);
  // Checked only after the program has exited and the reader has closed, so neither still holds
  // the mapping.
  EXPECT_FALSE(shm::MappingExists(map).value());
}

// The demo's way: the file is written from the start, and `park` finishes it.
TEST(FakeIracingDriveNow, DrivesFromTheStartUntilParked) {
  std::string map = "Local\\" + Unique("now-map"), event = "Local\\" + Unique("now-event");
  Process fake({FAKE_IRACING_BIN, "--ibt", kIbt, "--port", "0", "--map-name", map, "--event-name", event, "--message",
                Unique("MSG"), "--telemetry-dir", ::testing::TempDir(), "--drive-now"});
  // Expect drops the lines it skips, so the waits must follow the order of output: ready first,
  // then driving.
  ASSERT_FALSE(fake.Expect("ready ").empty());
  std::string driving = fake.Expect("driving path=");
  ASSERT_FALSE(driving.empty());
  std::filesystem::path file = driving.substr(std::string_view("driving path=").size());
  EXPECT_TRUE(IsBusy(file).value());
  fake.Send("park");
  std::string parked = fake.Expect("parked ");
  ASSERT_FALSE(parked.empty());
  // Only the start of the line is compared, since the number of records depends on how long the
  // program ran.
  EXPECT_EQ(parked.find("parked path=" + file.string() + " records="), 0u) << parked;
  EXPECT_FALSE(IsBusy(file).value());
  std::filesystem::remove(file);
  fake.Send("quit");
  EXPECT_EQ(fake.Wait(), 0);
}

// Without --telemetry-dir the files it drove, parked or still busy, go with
// the stand-in: nothing is left in the temporary folder.
TEST(FakeIracingDriveNow, LeavesNoTelemetryFileInTheTemporaryFolder) {
  // A folder of its own, so that finding it empty at the end says something about this program
  // alone.
  const std::filesystem::path tmp = std::filesystem::path(::testing::TempDir()) / Unique("tmp");
  std::filesystem::create_directories(tmp);
  Process fake({"/usr/bin/env", "TMPDIR=" + tmp.string(), FAKE_IRACING_BIN, "--ibt", kIbt, "--port", "0", "--map-name",
                "Local\\" + Unique("tmp-map"), "--event-name", "Local\\" + Unique("tmp-event"), "--message",
                Unique("MSG"), "--drive-now"});
  std::string driving = fake.Expect("driving path=");
  ASSERT_FALSE(driving.empty());
  const std::filesystem::path first = driving.substr(std::string_view("driving path=").size());
  // The file sits one folder below the temporary directory, and that folder must be gone at the
  // end as well.
  EXPECT_EQ(first.parent_path().parent_path(), tmp) << first;
  fake.Send("park");
  ASSERT_FALSE(fake.Expect("parked ").empty());
  // Driving again and quitting without a park leaves one finished file and one busy file to be
  // cleaned up.
  fake.Send("drive");
  ASSERT_FALSE(fake.Expect("driving path=").empty());
  // The first file is still there during the second drive, so the cleanup belongs to the program's
  // exit and not to the next drive.
  EXPECT_TRUE(std::filesystem::exists(first));
  fake.Send("quit");
  EXPECT_EQ(fake.Wait(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  std::filesystem::remove_all(tmp);
}

// Each string serves both as the --publish argument and as the test name suffix, so it may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Publishing, FakeIracingProgram, ::testing::Values("packed", "sim"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kivo::fakeiracing
