/*
 * Exercises the recording store end to end against a scratch folder and a fake clock: stints go in
 * through a writer, then come back through stint lists, range reads, single-sample lookups,
 * attached files and events. Most tests write with WriteStint and query the same store, and some
 * call Reopen so that the answer has to come from disk rather than from what the first store
 * remembers. Others look at the files directly, comparing their bytes, damaging them or planting
 * strays beside them. The folder name, stint ID and lap helpers are tested as plain functions
 * without a store.
 */
#include "pkg/recording/store.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <random>
#include <regex>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "pkg/base/testing/child_process.h"
#include "pkg/base/waiter.h"
#include "pkg/recording/block.h"
#include "pkg/recording/folder.h"
#include "pkg/recording/rec_file.h"
#include "pkg/recording/stint_writer.h"
#include "pkg/recording/testing/fixture.h"

namespace kivo::recording {
namespace {

using channels::Type;
using testing::Ch;
using testing::FilesUnder;
using testing::Info;
using testing::Range;
using testing::ScratchDir;
using testing::WriteStint;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The members' order matters: the stores hold pointers to clock_, and store_ is declared last so
// that the fixture lets go of it before the clock, the log and the folder are destroyed. The
// constructor body runs after all of them exist, so it can call Reopen.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { store_ = Reopen(); }

  // Opens another store on the same folder without closing the one in store_, so two can be live
  // at once. They share log_, so a test that counts log entries sees those of both stores.
  std::shared_ptr<Store> Reopen() {
    Options opts;
    opts.Logger = log_;
    opts.Clock = &clock_;
    auto store = Store::Open(dir_.path() / "recordings", std::move(opts));
    EXPECT_TRUE(store.has_value());
    // With the fake clock standing still, BeginStint starts no prune of its
    // own after this one, which would list folders behind the test's back.
    (*store)->Prune();
    return *store;
  }
  std::vector<std::string> Names(const std::vector<StintInfo>& infos) {
    std::vector<std::string> out;
    for (const auto& i : infos) out.push_back(i.ID);
    return out;
  }
  // The block index of a finished stint's file.
  std::vector<blockInfo> Blocks(const StintInfo& info) {
    // The path is rebuilt by hand with the sim fixed to "iracing", so this helper works only for
    // stints of that sim.
    auto path = store_->Root() / "iracing" / folderName(info.SessionKey) / (info.ID + ".rec");
    auto f = openRecordingFile(path, info.ID);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    if (!f) return {};
    auto ok = f->index();
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    return f->blocks();
  }

  ScratchDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<base::CapturingLogger> log_ = std::make_shared<base::CapturingLogger>();
  std::shared_ptr<Store> store_;
};

// A run of unsuitable characters becomes a single underscore: ": " in "Le Mans: 24h" gives one,
// and so do the space and two UTF-8 bytes that end "Spa \xC3\xA0". Dots are kept, so "." and ".."
// need their own replacement, or they would name the folder itself or its parent. An empty name
// becomes "_" and long ones are cut to 80 characters. The inputs containing NUL pass an explicit
// length, since a plain C string would end at the first NUL.
TEST(FolderName, MakesSafePathElements) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"iracing", "iracing"},
      {"Le Mans: 24h", "Le_Mans_24h"},
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {"...", "..."},
      {std::string(100, 'a'), std::string(80, 'a')},
      {"Spa \xC3\xA0", "Spa_"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"a/b\\c", "a_b_c"},
      {"/", "_"},
      {std::string("a\0..\0b", 6), "a_.._b"},
      {std::string("\0", 1), "_"},
      {"..\\..", ".._.."},
  };
  for (const auto& c : cases) EXPECT_EQ(folderName(c.in), c.out) << c.in;
}

TEST(NewStintID, IsUTCTimeAndSixHexDigits) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Etc/GMT-2", 1);  // two hours ahead of UTC
  ::tzset();
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 14;
  local.tm_min = 7;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  // mktime reads the fields as local time, so 14:07:09 two hours ahead of UTC is 12:07:09 UTC. The
  // extra 600 ms must be cut off, not rounded up to second 10.
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(600);
  auto id = newStintID(when);
  // The zone is restored before the first assertion, because a failing ASSERT returns at once and
  // would leave the changed zone to later tests.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(id.has_value());
  // 8 date digits, 6 time digits, 6 hex digits and two dashes make 22.
  EXPECT_EQ(id->size(), 22u);
  EXPECT_TRUE(std::regex_match(*id, std::regex("20240305-120709-[0-9a-f]{6}"))) << *id;
}

TEST_F(StoreTest, BeginStintRefusals) {
  StintInfo noSim = Info({Ch("speed", Type::kF32)});
  noSim.Sim.clear();
  EXPECT_EQ(store_->BeginStint(noSim).error().message(), "recording: a stint needs a sim and a session key");
  StintInfo noKey = Info({Ch("speed", Type::kF32)}, "");
  EXPECT_EQ(store_->BeginStint(noKey).error().message(), "recording: a stint needs a sim and a session key");
  EXPECT_EQ(store_->BeginStint(Info({})).error().message(), "recording: a stint needs channels");
  EXPECT_EQ(store_->BeginStint(Info({Ch("x", static_cast<Type>(0))})).error().message(),
            "recording: channel \"x\" has no type");
  // A refusal has to come before anything is created on disk, so not even a temporary file
  // remains.
  EXPECT_TRUE(FilesUnder(store_->Root()).empty());
}

TEST_F(StoreTest, WritesIntoSessionFolderAndRegisters) {
  // Subscribed before the stint is written, so that its event lands in this queue.
  auto sub = store_->Subscribe();
  StintInfo info = Info({Ch("speed", Type::kF32)}, "Le Mans: 24h", 2);
  auto done = WriteStint(*store_, info, Range(10, 1, 3));
  EXPECT_EQ(done.Start, 10);
  EXPECT_EQ(done.End, 12);
  EXPECT_EQ(done.RecordedAt, clock_.WallNow());
  // The folder carries the cleaned name while the queries below use the raw session key, so the
  // key itself must be kept apart from the folder name.
  EXPECT_EQ(FilesUnder(store_->Root()),
            (std::vector<std::filesystem::path>{std::filesystem::path("iracing/Le_Mans_24h") / (done.ID + ".rec")}));
  EXPECT_EQ(Names(store_->Stints("iracing", "Le Mans: 24h", 2)), std::vector<std::string>{done.ID});
  EXPECT_TRUE(store_->Stints("iracing", "Le Mans: 24h", 1).empty());
  auto event = sub->Events().TryPop();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Kind, EventKind::stintRecorded);
  EXPECT_EQ(event->Stint.ID, done.ID);
  auto logged = log_->Find("Recorded a stint");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*base::FindAttr(logged[0], "stint"), done.ID);
  EXPECT_EQ(*base::FindAttr(logged[0], "session"), "Le Mans: 24h");
  EXPECT_EQ(*base::FindAttr(logged[0], "sessionNum"), 2);
  EXPECT_EQ(*base::FindAttr(logged[0], "end"), 12.0);

  // A second store finds it on disk.
  auto other = Reopen();
  auto all = other->AllStints();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ID, done.ID);
  EXPECT_EQ(all[0].End, 12);
}

TEST_F(StoreTest, IdentityReplacesRecorder) {
  Options opts;
  opts.Clock = &clock_;
  // The pair's first part replaces whatever RecordedBy the caller set, and the second becomes
  // UploadAllowed.
  opts.Identity = [] { return std::pair<std::string, bool>{"user-9", true}; };
  auto store = Store::Open(dir_.path() / "other", std::move(opts)).value();
  StintInfo info = Info({Ch("speed", Type::kF32)});
  info.RecordedBy = "someone";
  auto done = WriteStint(*store, info, {1});
  EXPECT_EQ(done.RecordedBy, "user-9");
  EXPECT_TRUE(done.UploadAllowed);
  EXPECT_EQ(store->AllStints().at(0).RecordedBy, "user-9");
  store->Close();  // the prune that BeginStint started uses clock_
}

TEST_F(StoreTest, AppendIgnoresNaNAndNonIncreasingTimes) {
  auto writer = store_->BeginStint(Info({Ch("speed", Type::kF32)})).value();
  std::vector<double> v = {1};
  // All four calls report success, but only the first 10 is kept: the repeated 10, the NaN and the
  // 9 are dropped quietly. That keeps the stored times strictly increasing.
  for (double t : {10.0, 10.0, std::nan(""), 9.0}) EXPECT_TRUE(writer->Append(t, v).has_value()) << t;
  // A wrong number of values is an error, unlike a bad time, yet it doesn't spoil the stint: Close
  // still succeeds and the sample at 10 is readable.
  EXPECT_EQ(writer->Append(11, std::vector<double>{1, 2}).error().message(), "recording: 2 values for 1 channels");
  ASSERT_TRUE(writer->Close().has_value());
  auto got = store_->Read(writer->Info(), -kInf, kInf, {"speed"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.Times, std::vector<double>{10});
}

TEST_F(StoreTest, BlocksOfSixtyFour) {
  struct Case {
    int samples;
    std::vector<std::uint32_t> blocks;
  } cases[] = {{130, {64, 64, 2}}, {64, {64}}, {128, {64, 64}}, {1, {1}}};
  // 130 samples split into 64 + 64 + 2. The exact multiples, 64 and 128, check that closing
  // doesn't add a block with a count of zero.
  for (const auto& c : cases) {
    auto done = WriteStint(*store_, Info({Ch("speed", Type::kF32), Ch("gear", Type::kI32)}), Range(0, 0.5, c.samples));
    std::vector<std::uint32_t> counts;
    for (const auto& b : Blocks(done)) counts.push_back(b.count);
    EXPECT_EQ(counts, c.blocks) << c.samples;
    // Every sample reads back: a stint of 64·k samples ends without an
    // empty block.
    auto got = store_->Read(done, -kInf, kInf, {"speed", "gear"});
    ASSERT_TRUE(got.ok()) << c.samples << ": " << got.error->message();
    ASSERT_EQ(got.value.Times.size(), static_cast<std::size_t>(c.samples));
    // WriteStint's default value for channel c at time t is 10·t + c, and gear is channel 1. With
    // 130 samples the last time is 129 · 0.5 = 64.5, so gear ends at 646.
    EXPECT_EQ(got.value.Values["gear"].back(), static_cast<double>(static_cast<int>((c.samples - 1) * 0.5 * 10 + 1)));
    auto files = store_->Files(done);
    EXPECT_TRUE(files.ok());
  }
}

// A stint written through the writer's MiB buffer and synced as it grows is
// its header, its blocks of 64 samples as EncodeBlock makes them and its
// attached file, byte for byte: a long one of many small blocks, and one whose
// blocks are each larger than the buffer.
TEST_F(StoreTest, AStintIsItsHeaderBlocksAndFilesInOrder) {
  struct Case {
    int sets;  // of the five types' channels
    int samples;
  } cases[] = {
      {4, 92'233},  // over 9 MiB, not 64·k samples
      {700, 130},   // blocks of 1.1 MiB
  };
  // A NaN now and then, and values out of each type's range.
  auto row = [](double t, std::size_t c) {
    // Spreads the values over [-200, 200), varying with both time and channel so that swapped
    // columns or rows would show up as different bytes.
    const double v = std::fmod(t * 977 + static_cast<double>(c) * 31, 400) - 200;
    // At 60 samples a second, about one sample in each 7 seconds is NaN, in all channels at once.
    // Every third channel is scaled by 1e38, reaching about 2e40, which is beyond a float and the
    // integer types. As the types repeat every five channels, each type gets some scaled channels.
    return std::fmod(t, 7) < 0.01 ? std::numeric_limits<double>::quiet_NaN() : v * (c % 3 == 0 ? 1e38 : 1);
  };
  for (const Case& c : cases) {
    std::vector<ChannelInfo> chans;
    for (int i = 0; i < c.sets; ++i) {
      for (Type type : {Type::kBool, Type::kI32, Type::kI64, Type::kF32, Type::kF64}) {
        chans.push_back(Ch(fmt::format("c{}", chans.size()), type));
      }
    }
    const std::vector<double> times = Range(0, 1.0 / 60, c.samples);
    AttachedFile setup;
    setup.Type = 1;
    setup.Name = "setup.sto";
    setup.Data = {1, 2, 3};
    const StintInfo done = WriteStint(*store_, Info(chans), times, row, {setup});
    auto bytes = base::ReadFile(store_->Root() / "iracing" / folderName(done.SessionKey) / (done.ID + ".rec"));
    ASSERT_TRUE(bytes.has_value());

    // Builds the expected file with the encoders alone, so that the writer's buffering and syncing
    // are the only things that could make the two differ.
    std::vector<std::uint8_t> want = encodeFileStart(done).value();
    // The last block is usually short: 92,233 samples are 1,441 full blocks and one of 9, and 130
    // end in a block of 2.
    for (std::size_t first = 0; first < times.size(); first += 64) {
      const std::size_t n = std::min<std::size_t>(64, times.size() - first);
      // The encoder takes values by channel, so the rows are turned into one column per channel
      // for this block's samples.
      std::vector<std::vector<double>> columns(chans.size());
      for (std::size_t k = 0; k < chans.size(); ++k) {
        for (std::size_t i = first; i < first + n; ++i) columns[k].push_back(row(times[i], k));
      }
      auto block = EncodeBlock(chans, std::span(times).subspan(first, n), columns);
      want.insert(want.end(), block.begin(), block.end());
    }
    // Must be computed before the attached file is appended: the size at this point is the offset
    // at which that file begins.
    const auto patch = encodePatch(done.Start, done.End, 1, static_cast<std::int64_t>(want.size()));
    // Overwrites bytes already in the header instead of inserting any, so the offsets of the
    // blocks stay as they were.
    std::copy(patch.begin(), patch.end(), want.begin() + kPatchAt);
    auto file = encodeFile(setup).value();
    want.insert(want.end(), file.begin(), file.end());

    // Checked first because mismatch stops at the end of the shorter range, so a file that was
    // only cut short would otherwise pass.
    ASSERT_EQ(bytes->size(), want.size()) << c.sets;
    // The file is read as char, which may be signed, so bytes from 128 up are converted before
    // they are compared.
    const auto differ =
        std::ranges::mismatch(*bytes, want, [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    EXPECT_EQ(differ.in1, bytes->end()) << c.sets << ": first difference at byte " << differ.in1 - bytes->begin();
  }
}

// A write that fails once fails the stint, even when the writes after it
// would succeed: a stint missing the bytes that failed is never kept. The
// file size limit (which binds root too) fails the first MiB's write and is
// lifted at once; it stays in the child.
TEST_F(StoreTest, AWriteThatFailedOnceFailsTheStint) {
  // The exit code tells the outcomes apart: 0 means that Close failed as it should, 1 that it kept
  // the stint, 2 that the stint couldn't begin and 3 that no Append failed within a million
  // samples.
  base::testing::ChildProcess child([&] {
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write returns an error instead, and that error is what this test needs.
    std::signal(SIGXFSZ, SIG_IGN);
    auto writer = store_->BeginStint(Info({Ch("a", Type::kF64), Ch("b", Type::kF64)}));
    if (!writer) return 2;
    const double values[] = {1, 2};
    // Only the soft limit is lowered. The hard limit stays infinite, so the process may raise the
    // soft one again below.
    rlimit limit{4096, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    double t = 0;
    // The failure doesn't show at the first sample past 4096 bytes, because samples are buffered;
    // Append reports it once the buffer is written out.
    while ((*writer)->Append(t, values).has_value()) {
      if (++t > 1e6) return 3;
    }
    limit.rlim_cur = RLIM_INFINITY;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Gives the writer plenty more data now that writes can succeed. The results are ignored, as
    // the verdict is whether Close remembers the earlier failure.
    for (int i = 0; i < 100'000; ++i) (void)(*writer)->Append(++t, values);
    return (*writer)->Close().has_value() ? 1 : 0;
  });
  ASSERT_TRUE(child.started());
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  // Tells a normal exit from death by a signal, for which WEXITSTATUS would have no meaning.
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "the stint should have failed";
  // Looked at only after the child has ended, since opening a store deletes temporary files and
  // would otherwise interfere with the stint being written.
  EXPECT_TRUE(Reopen()->AllStints().empty());
  EXPECT_TRUE(FilesUnder(store_->Root()).empty());
}

TEST_F(StoreTest, CloseAndDiscardLifecycle) {
  auto sub = store_->Subscribe();
  auto empty = store_->BeginStint(Info({Ch("speed", Type::kF32)})).value();
  EXPECT_EQ(FilesUnder(store_->Root()).size(), 1u);  // the .rec.tmp
  // A stint without samples closes successfully but leaves nothing behind: its temporary file
  // goes, and no event is sent.
  EXPECT_TRUE(empty->Close().has_value());
  EXPECT_TRUE(FilesUnder(store_->Root()).empty());
  EXPECT_FALSE(sub->Events().TryPop().has_value());

  auto writer = store_->BeginStint(Info({Ch("speed", Type::kF32)})).value();
  ASSERT_TRUE(writer->Append(1, std::vector<double>{1}).has_value());
  ASSERT_TRUE(writer->Close().has_value());
  // Once a stint is closed, a second Close succeeds and Discard does nothing, so cleanup code can
  // call either without losing the recording. Append is the one call that reports an error.
  EXPECT_TRUE(writer->Close().has_value());
  writer->Discard();
  EXPECT_EQ(writer->Append(2, std::vector<double>{1}).error().message(), "recording: stint finished");
  EXPECT_EQ(store_->AllStints().size(), 1u);

  auto dropped = store_->BeginStint(Info({Ch("speed", Type::kF32)})).value();
  ASSERT_TRUE(dropped->Append(1, std::vector<double>{1}).has_value());
  dropped->Discard();
  // The one file left is the stint closed above; the discarded one has removed its temporary file.
  EXPECT_EQ(FilesUnder(store_->Root()).size(), 1u);
  {
    // Leaving the scope lets go of the writer with neither Close nor Discard. That must count as a
    // discard, even though a sample was appended.
    auto abandoned = store_->BeginStint(Info({Ch("speed", Type::kF32)})).value();
    ASSERT_TRUE(abandoned->Append(1, std::vector<double>{1}).has_value());
  }
  EXPECT_EQ(FilesUnder(store_->Root()).size(), 1u);
  EXPECT_EQ(store_->AllStints().size(), 1u);
}

TEST_F(StoreTest, WindowKeepsRequestedNamesAndOnlyKnownChannels) {
  WriteStint(*store_, Info({Ch("speed", Type::kF32), Ch("gear", Type::kI32)}), Range(1, 1, 5));
  // Both ends of the range are included, so 2 to 4 gives three samples. Values is keyed by name,
  // so asking for "speed" twice gives one entry. An unknown name still gets a column as long as
  // Times, filled with NaN, but no entry in Channels.
  auto got = store_->Window("iracing", "123456", 0, 2, 4, {"speed", "speed", "nothing"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.Times, (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(got.value.Values.size(), 2u);
  EXPECT_EQ(got.value.Values["speed"], (std::vector<double>{20, 30, 40}));
  ASSERT_EQ(got.value.Values["nothing"].size(), 3u);
  EXPECT_TRUE(std::isnan(got.value.Values["nothing"][0]));
  ASSERT_EQ(got.value.Channels.size(), 1u);
  EXPECT_EQ(got.value.Channels["speed"].Type, Type::kF32);
}

TEST_F(StoreTest, WindowGoesStintAfterStintInOrder) {
  StintInfo a = Info({Ch("speed", Type::kF32)});
  StintInfo b = Info({Ch("speed", Type::kF32), Ch("lap", Type::kI32)});
  // With equal recording times, the order of the stints must come from their sample times. The
  // later one is written first so that the order of writing can't give the right answer by chance.
  a.RecordedAt = b.RecordedAt = clock_.WallNow();
  auto later = WriteStint(*store_, b, Range(100, 1, 3));
  auto earlier = WriteStint(*store_, a, Range(1, 1, 3));
  EXPECT_EQ(Names(store_->Stints("iracing", "123456", 0)), (std::vector<std::string>{earlier.ID, later.ID}));
  auto got = store_->Window("iracing", "123456", 0, 2, 101, {"lap", "speed"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.Times, (std::vector<double>{2, 3, 100, 101}));
  // The earlier stint has no lap channel, so its two samples read NaN, while those at 100 and 101
  // have real values. The columns stay in step with Times across stints.
  EXPECT_TRUE(std::isnan(got.value.Values["lap"][0]));
  EXPECT_EQ(got.value.Values["lap"][2], 100 * 10 + 1);
  EXPECT_EQ(got.value.Channels.size(), 2u);
}

// "Le Mans" and "Le_Mans" share a folder but are different sessions; each
// query answers for its own session only, listed from disk or not.
TEST_F(StoreTest, SessionsThatShareAFolderStayApart) {
  auto spaced = WriteStint(*store_, Info({Ch("speed", Type::kF32)}, "Le Mans"), {1, 2});
  // A constant 7 tells this session from "Le Mans", whose speed at time 1 is 10.
  auto seven = [](double, std::size_t) { return 7.0; };
  auto joined = WriteStint(*store_, Info({Ch("speed", Type::kF32)}, "Le_Mans"), {1, 2}, seven);
  auto later = WriteStint(*store_, Info({Ch("speed", Type::kF32)}, "Le Mans", 1), {1, 2});
  // The first round asks the store that wrote the stints, the second a fresh one that has to list
  // them from disk.
  for (int reopened = 0; reopened < 2; ++reopened) {
    EXPECT_EQ(Names(store_->Stints("iracing", "Le Mans", 0)), std::vector<std::string>{spaced.ID});
    EXPECT_EQ(Names(store_->Stints("iracing", "Le_Mans", 0)), std::vector<std::string>{joined.ID});
    EXPECT_EQ(Names(store_->Stints("iracing", "Le Mans", 1)), std::vector<std::string>{later.ID});
    EXPECT_EQ(store_->SampleAt("iracing", "Le_Mans", 0, 1, {"speed"})->Values, std::vector<double>{7});
    EXPECT_EQ(store_->SampleAt("iracing", "Le Mans", 0, 1, {"speed"})->Values, std::vector<double>{10});
    EXPECT_EQ(store_->Window("iracing", "Le_Mans", 0, -kInf, kInf, {"speed"}).value.Values["speed"],
              (std::vector<double>{7, 7}));
    store_ = Reopen();
  }
}

TEST_F(StoreTest, SampleAtTolerance) {
  WriteStint(*store_, Info({Ch("speed", Type::kF32)}), {10.0, 11.0});
  struct Case {
    // The answer is the latest sample at or before t, if it is recent enough: 0.2 after a sample
    // is accepted, 0.3 is not. A later sample is never used, so 9.9 finds nothing although 10.0 is
    // only 0.1 away.
    double t;
    std::optional<double> at;
  } cases[] = {{10.2, 10.0},         {10.5, std::nullopt}, {11.2, 11.0},
               {11.3, std::nullopt}, {9.9, std::nullopt},  {10.0, 10.0}};
  for (const auto& c : cases) {
    // Values here is a list that follows the request, so a repeated name is answered twice and an
    // unknown one holds its place with NaN. Window, in contrast, merges repeats.
    auto s = store_->SampleAt("iracing", "123456", 0, c.t, {"speed", "missing", "speed"});
    ASSERT_EQ(s.has_value(), c.at.has_value()) << c.t;
    if (!s) continue;
    EXPECT_EQ(s->Time, *c.at);
    ASSERT_EQ(s->Values.size(), 3u);
    EXPECT_EQ(s->Values[0], *c.at * 10);
    EXPECT_TRUE(std::isnan(s->Values[1]));
    EXPECT_EQ(s->Values[2], *c.at * 10);
  }
}

TEST_F(StoreTest, SampleAtAcrossBlocksAndNameLists) {
  WriteStint(*store_, Info({Ch("speed", Type::kF32), Ch("gear", Type::kI32)}), Range(0, 0.125, 200));
  // Samples are 0.125 apart, so the first block ends at 7.875 and the second starts at 8.0. Thus
  // 7.99 takes the last sample of one block and 8.0 the first of the next; 24.875 is the very last
  // sample, and 3.33 goes back to the first block and finds 3.25.
  for (double t : {0.05, 7.99, 8.0, 24.875, 3.33}) {
    auto s = store_->SampleAt("iracing", "123456", 0, t, {"gear"});
    ASSERT_TRUE(s.has_value()) << t;
    // Eighths are exact in binary, so comparing for equality is sound.
    EXPECT_EQ(s->Time, std::floor(t * 8) / 8) << t;
    auto both = store_->SampleAt("iracing", "123456", 0, t, {"speed", "gear"});
    ASSERT_TRUE(both.has_value());
    // The same block is asked for with another name list, where gear is second instead of first.
    // An answer cached for the first list would put the wrong channel here.
    EXPECT_EQ(both->Values[1], s->Values[0]);
  }
}

// Joined with NUL, {"speed", "gear"} and {"speed\0gear"} give one key; the
// cached block of one list must not answer for the other.
TEST_F(StoreTest, SampleAtNameListsWithNULsDoNotShareTheCache) {
  WriteStint(*store_, Info({Ch("speed", Type::kF32), Ch("gear", Type::kI32)}), Range(0, 0.125, 10));
  const std::vector<std::string> two = {"speed", "gear"};
  // The length of 10 keeps the NUL inside the string, making it one name that no channel has.
  const std::vector<std::string> one = {std::string("speed\0gear", 10)};
  // The second round asks in the opposite order, so each list gets a turn at following the other.
  for (int round = 0; round < 2; ++round) {
    auto a = store_->SampleAt("iracing", "123456", 0, 0.5, round == 0 ? two : one);
    auto b = store_->SampleAt("iracing", "123456", 0, 0.5, round == 0 ? one : two);
    ASSERT_TRUE(a.has_value() && b.has_value());
    const Sample& s2 = round == 0 ? *a : *b;
    const Sample& s1 = round == 0 ? *b : *a;
    ASSERT_EQ(s2.Values.size(), 2u) << round;
    EXPECT_EQ(s2.Values[0], 5.0);
    EXPECT_EQ(s2.Values[1], 6.0);
    ASSERT_EQ(s1.Values.size(), 1u) << round;
    EXPECT_TRUE(std::isnan(s1.Values[0]));
  }
}

TEST(Laps, RunsOfLapValues) {
  Samples none;
  EXPECT_TRUE(Laps(none).empty());

  Samples noLap;
  noLap.Times = {1, 2, 3};
  // Without lap values, all samples form a single lap 1. A span holds the lap, its first and last
  // sample index, and its start and end times.
  EXPECT_EQ(Laps(noLap), (std::vector<LapSpan>{{1, 0, 2, 1, 3}}));

  Samples s;
  double nan = std::nan("");
  s.Times = {10, 11, 12, 13, 14, 15};
  s.Values["lap"] = {1, 1, 2, 2, 1};  // shorter than Times: the last counts as 1
  // The lap time at a lap's first sample dates its start: lap 2 is first seen at 12 with 3.2 on
  // the clock, so it starts at 12 - 3.2 = 8.8, and lap 1 ends there too. The boundary isn't
  // clamped to the sample times. Where the lap time is NaN, as at 14, the sample's own time is the
  // boundary.
  s.Values["lapTime"] = {nan, nan, 3.2, nan, nan, nan};
  // Lap 1 appears twice because spans are runs of equal values and are not merged by number. The
  // last span ends at the last sample, 15.
  EXPECT_EQ(Laps(s), (std::vector<LapSpan>{{1, 0, 1, 10, 12 - 3.2}, {2, 2, 3, 12 - 3.2, 14}, {1, 4, 5, 14, 15}}));

  Samples first;
  first.Times = {10, 11};
  // A NaN lap counts as 1, just like a missing one.
  first.Values["lap"] = {nan, 2};
  // The lap time of 5 at the very first sample is not used: the first span starts at 10, not at 5.
  // The second sample's 1 does count and puts the boundary at 11 - 1 = 10.
  first.Values["lapTime"] = {5, 1};
  EXPECT_EQ(Laps(first), (std::vector<LapSpan>{{1, 0, 0, 10, 10}, {2, 1, 1, 10, 11}}));
}

TEST_F(StoreTest, FilesRoundTripAndUnknownStint) {
  AttachedFile setup{1, 0, "setup.sto", "My setup", "{}", {0, 1, 2, 255}};
  AttachedFile lap{2, 1, "lap.blap", "", "", std::vector<std::uint8_t>(10000, 7)};
  auto done = WriteStint(*store_, Info({Ch("speed", Type::kF32)}), {1, 2}, testing::Linear, {setup, lap});
  EXPECT_EQ(done.Files, 2);
  auto files = store_->Files(done);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files.value, (std::vector<AttachedFile>{setup, lap}));

  StintInfo unknown = done;
  // Only the ID is changed, so the sim and session still lead to an existing folder and the error
  // has to come from the stint itself.
  unknown.ID = "20240101-000000-abcdef";
  EXPECT_EQ(store_->Files(unknown).error->message(), "recording: no stint \"20240101-000000-abcdef\"");
  EXPECT_EQ(store_->Read(unknown, -kInf, kInf, {"speed"}).error->message(),
            "recording: no stint \"20240101-000000-abcdef\"");
}

// An attached file too big for any reader costs only itself, not the stint.
TEST_F(StoreTest, OversizedAttachedFileIsDroppedAndTheStintKept) {
  AttachedFile setup{1, 0, "setup.sto", "My setup", "{}", {0, 1, 2, 255}};
  AttachedFile lap{2, 1, "lap.blap", "", "", {7, 7}};
  // Filled in by index and moved into WriteStint, because an initializer list would copy the huge
  // file's data.
  std::vector<AttachedFile> attached(3);
  attached[0] = setup;
  // One byte more than 1 GiB. It stands between two small files to show that the one after it is
  // still written and the order kept.
  attached[1] = AttachedFile{3, 0, "huge.ibt", "", "", std::vector<std::uint8_t>((1u << 30) + 1)};
  attached[2] = lap;
  auto done =
      WriteStint(*store_, Info({Ch("speed", Type::kF32)}), Range(1, 1, 70), testing::Linear, std::move(attached));
  // The count covers the files actually stored, not those handed in.
  EXPECT_EQ(done.Files, 2);
  ASSERT_EQ(Names(store_->AllStints()), std::vector<std::string>{done.ID});
  EXPECT_EQ(store_->AllStints()[0].Files, 2);
  EXPECT_EQ(store_->Read(done, -kInf, kInf, {"speed"}).value.Times.size(), 70u);
  auto files = store_->Files(done);
  ASSERT_TRUE(files.ok()) << files.error->message();
  EXPECT_EQ(files.value, (std::vector<AttachedFile>{setup, lap}));
  auto dropped = log_->Find("Dropped an attached file of a stint");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, base::Level::kError);
  EXPECT_EQ(*base::FindAttr(dropped[0], "file"), "huge.ibt");
  EXPECT_EQ(*base::FindAttr(dropped[0], "stint"), done.ID);
  EXPECT_EQ(*base::FindAttr(dropped[0], "error"), "recording: attached file \"huge.ibt\" is too big");
}

TEST_F(StoreTest, SubscriptionsDropOldestAndEndAfterClose) {
  auto sub = store_->Subscribe();
  auto quiet = store_->Subscribe();
  base::Waiter waiter(clock_);
  waiter.Add(sub->Events());
  EXPECT_EQ(waiter.Wait(std::chrono::milliseconds(0)), base::Waiter::kTimedOut);
  StintInfo first;
  // A queue holds 256 events, so the 257th pushes out the oldest, the event of the first stint.
  for (int i = 0; i < 257; ++i) {
    auto done = WriteStint(*store_, Info({Ch("speed", Type::kF32)}), {1});
    if (i == 0) first = done;
  }
  EXPECT_EQ(waiter.Wait(std::chrono::milliseconds(0)), 0u);
  EXPECT_EQ(sub->Events().Size(), 256u);
  EXPECT_NE(sub->Events().TryPop()->Stint.ID, first.ID);
  // quiet is closed twice to show that a second Close is harmless.
  quiet->Close();
  quiet->Close();
  sub->Close();
  // Written after both subscriptions closed, so it must reach neither queue.
  WriteStint(*store_, Info({Ch("speed", Type::kF32)}), {1});
  // 256 events less the one popped above leave 255. Closing stops new events but keeps those
  // already queued.
  EXPECT_EQ(sub->Events().TryPopAll().size(), 255u);
  // On a closed and empty queue, Pop returns nothing instead of waiting for an event.
  EXPECT_FALSE(sub->Events().Pop().has_value());
  EXPECT_EQ(quiet->Events().TryPopAll().size(), 256u);
}

TEST_F(StoreTest, OpenDeletesTempFilesAndSkipsDamagedStints) {
  auto good = WriteStint(*store_, Info({Ch("speed", Type::kF32)}), {1, 2});
  auto session = store_->Root() / "iracing" / "123456";
  // Four strays are planted: a leftover temporary file, a damaged recording, a file of another
  // kind, and a .rec one folder deeper than sim/session/file. Only the first is deleted, and only
  // the second is worth a log entry.
  std::ofstream(session / "20240101-000000-000000.rec.tmp") << "partial";
  std::ofstream(session / "20240101-000000-111111.rec") << "KVOREC01 damaged";
  std::ofstream(session / "notes.txt") << "ignored";
  std::filesystem::create_directories(store_->Root() / "iracing" / "deeper" / "more");
  std::ofstream(store_->Root() / "iracing" / "deeper" / "more" / "x.rec") << "not two levels down";

  auto store = Reopen();
  EXPECT_FALSE(std::filesystem::exists(session / "20240101-000000-000000.rec.tmp"));
  EXPECT_EQ(Names(store->Stints("iracing", "123456", 0)), std::vector<std::string>{good.ID});
  EXPECT_EQ(Names(store->AllStints()), std::vector<std::string>{good.ID});
  auto skipped = log_->Find("Skipping a recording that can't be read");
  // A single entry is expected although the store is queried more than once, so a damaged file
  // must not be logged again at each listing.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, base::Level::kDebug);
  EXPECT_EQ(*base::FindAttr(skipped[0], "file"), (session / "20240101-000000-111111.rec").string());
  EXPECT_NE(base::FindAttr(skipped[0], "error")->get<std::string>().find("20240101-000000-111111.rec"),
            std::string::npos);
}

TEST_F(StoreTest, DamagedBlocksAreErrorsNamingTheStint) {
  auto a = WriteStint(*store_, Info({Ch("speed", Type::kF32)}), Range(1, 1, 100));
  auto path = store_->Root() / "iracing" / "123456" / (a.ID + ".rec");
  // Overwrite the magic of the second block.
  auto blocks = Blocks(a);
  ASSERT_EQ(blocks.size(), 2u);
  {
    // Opening for both input and output keeps the contents, where output alone would empty the
    // file. The scope closes the stream, so the change is written before the store opens the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(blocks[1].offset));
    f.write("XXXX", 4);
  }
  auto store = Reopen();
  auto got = store->Window("iracing", "123456", 0, -kInf, kInf, {"speed"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->message(), path.string() + ": damaged at byte " + std::to_string(blocks[1].offset));
  // Time 2 lies in the first block, which is untouched, but the lookup still fails: damage in one
  // block makes the whole stint unreadable, its attached files included.
  EXPECT_FALSE(store->SampleAt("iracing", "123456", 0, 2, {"speed"}).has_value());
  EXPECT_FALSE(store->Files(a).ok());
}

// Damaged copies of one stint beside an intact one: every query copes and
// the intact stint stays readable.
TEST_F(StoreTest, ManyDamagedStintsInOneSession) {
  std::ifstream in(std::filesystem::path(KIVO_SOURCE_DIR) / "testdata/recording/golden.rec", std::ios::binary);
  std::string golden((std::istreambuf_iterator<char>(in)), {});
  auto session = store_->Root() / "iracing" / "73125001";
  std::filesystem::create_directories(session);
  // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::size_t> at(0, golden.size() - 1);
  for (int i = 0; i < 200; ++i) {
    std::string bytes = golden;
    // Every third copy is also cut short, so both truncated files and files of full length with
    // wrong bytes are covered.
    if (i % 3 == 0) bytes.resize(at(rng));
    for (int k = 0; k < 3; ++k) bytes[at(rng) % bytes.size()] = static_cast<char>(rng());
    std::ofstream(session / fmt::format("20240305-120709-{:06x}.rec", i), std::ios::binary) << bytes;
  }
  std::ofstream(session / "20240305-120709-ffffff.rec", std::ios::binary) << golden;
  auto store = Reopen();
  bool intact = false;
  for (const auto& info : store->AllStints()) {
    // A damaged copy may still be listed if its damage lies elsewhere than in what listing reads,
    // so the loop looks for the intact ID instead of counting the stints.
    intact = intact || info.ID == "20240305-120709-ffffff";
    auto names = std::vector<std::string>{"speed", "lap", "latitude"};
    // Damaged stints answer or fail; only reading inside counts.
    (void)store->Read(info, -kInf, kInf, names);
    (void)store->Files(info);
    (void)store->SampleAt(info.Sim, info.SessionKey, info.SessionNum, 100.5, names);
    (void)store->Window(info.Sim, info.SessionKey, info.SessionNum, 100, 101, names);
  }
  ASSERT_TRUE(intact);
  // Filled in by hand with just the sim, session key and ID, which is enough for the store to find
  // the file.
  StintInfo good;
  good.Sim = "iracing";
  good.SessionKey = "73125001";
  good.ID = "20240305-120709-ffffff";
  auto got = store->Read(good, -kInf, kInf, {"speed"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.Times.size(), 70u);
  EXPECT_TRUE(store->Files(good).ok());
}

TEST_F(StoreTest, FolderErrorsAndPermissions) {
  std::ofstream(dir_.path() / "plain") << "a file";
  // "plain" is a file, so no folder can be created below it, and Open must return an error that
  // names the path.
  auto failed = Store::Open(dir_.path() / "plain" / "recordings", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("mkdir " + (dir_.path() / "plain").string()), std::string::npos);

  WriteStint(*store_, Info({Ch("speed", Type::kF32)}), {1});
  auto perms = std::filesystem::status(store_->Root() / "iracing" / "123456").permissions();
  // The mask can only be read by setting it, so it is put back on the next line. The expected
  // permissions depend on it: a mask of 022 leaves 0755, and 077 leaves 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(perms & std::filesystem::perms::all, static_cast<std::filesystem::perms>(0755 & ~mask));
  std::ofstream(store_->Root() / "iracing" / "blocked") << "a file where a folder goes";
  auto blocked = store_->BeginStint(Info({Ch("speed", Type::kF32)}, "blocked"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().message().find("blocked"), std::string::npos);
}

TEST_F(StoreTest, SubscriptionsEndWithTheStore) {
  auto sub = store_->Subscribe();
  // Drops the fixture's reference, which ends the store while a subscription is still held. Its
  // queue must then be closed, or the Pop below would wait forever.
  store_.reset();
  EXPECT_FALSE(sub->Events().Pop().has_value());
  // Closing a subscription that has outlived its store must be harmless.
  sub->Close();
}

TEST_F(StoreTest, CloseDropsFilesAndStaysUsable) {
  auto a = WriteStint(*store_, Info({Ch("speed", Type::kF32)}), Range(1, 1, 10));
  // Makes the store read the stint's file before Close, so that the same lookup afterwards has to
  // open it again.
  ASSERT_TRUE(store_->SampleAt("iracing", "123456", 0, 5, {"speed"}).has_value());
  store_->Close();
  auto s = store_->SampleAt("iracing", "123456", 0, 5, {"speed"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Values[0], 50);
  EXPECT_TRUE(store_->Read(a, -kInf, kInf, {"speed"}).ok());
}

}  // namespace
}  // namespace kivo::recording
