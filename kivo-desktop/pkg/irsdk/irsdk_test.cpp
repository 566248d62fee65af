/*
 * Drives the reader against in-memory images that the tests can edit, and against a fixture file,
 * and checks which values, errors and link states come out. A typical test builds an Attached,
 * publishes samples into its LiveImage, connects, then goes on changing the same image to play the
 * sim writing while the reader looks. A freeze takes the newest buffer but an unfrozen read takes
 * the second newest, so live values lag the last publish by one. Staleness is tested by advancing
 * a fake clock, not by sleeping. Raw offsets given to SetI32 address header fields below byte 48,
 * buffer descriptors from 48, and variable rows of 144 bytes each.
 */
#include "pkg/irsdk/irsdk.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/irsdk/test_image.h"

namespace kivo::irsdk {
namespace {

using testing::LiveImage;
using testing::Sample;

std::size_t TestVarsCount() { return testing::TestVars().size(); }

// The macro has to expand to a string literal, since it is joined to the path by literal
// concatenation.
const std::string kMemoryFixture = KIVO_FIXTURES_DIR "/iracing/monza-w13-memory.bin";

// A reader attached to a live test image through a custom opener.
struct Attached {
  // Only builds the reader. Attaching is left to Connect(), so a test can first publish samples or
  // damage the image and have the attach see that state.
  explicit Attached(std::int32_t numBuf = 3, std::string sessionInfo = "")
      : image(std::make_shared<LiveImage>(numBuf, std::move(sessionInfo))) {
    // The opener hands out the same shared image the test holds, not a copy, so whatever the test
    // writes after connecting is visible to the next read.
    sdk = IRSDK::New({WithOpener([img = image] { return Result<std::shared_ptr<Source>>(img); }), WithClock(clock)});
  }
  // ASSERT_TRUE needs a function returning void, which rules out the constructor. It leaves this
  // helper only: after a failed attach the calling test still runs on.
  void Connect() {
    auto ok = sdk->Connect();
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }

  // The reader is given this clock by reference, so the clock is declared before sdk: members are
  // destroyed in reverse order and the reader goes first.
  base::FakeClock clock;
  std::shared_ptr<LiveImage> image;
  std::unique_ptr<IRSDK> sdk;
};

// With ticks 5, 9, 9, 2 the first 9 (index 1) is the newest and the other 9 (index 2) counts as
// the second newest, so a tie still gives two different buffers. A single buffer has to serve as
// both, and an empty list gives nothing.
TEST(BufferChoice, NewestTakesTheFirstOfATieAndSelectTakesTheSecondNewest) {
  std::vector<VarBufHeader> bufs{{5, 0, 0}, {9, 0, 0}, {9, 0, 0}, {2, 0, 0}};
  EXPECT_EQ(NewestBuffer(bufs), 1u);
  EXPECT_EQ(SelectBuffer(bufs), 2u);
  EXPECT_EQ(SelectBuffer({{7, 0, 0}}), 0u);
  EXPECT_EQ(SelectBuffer({}), std::nullopt);
  EXPECT_EQ(SelectBuffer({{1, 0, 0}, {3, 0, 0}, {2, 0, 0}}), 2u);
}

TEST(ParseHeader, RangesOutsideTheImageAreCorrupt) {
  LiveImage img;
  ASSERT_TRUE(ParseHeader(img.bytes).has_value());
  // One byte short of the 48-byte fixed header. Too little data is reported as not initialised,
  // which callers can tell apart from a header whose values are wrong.
  EXPECT_TRUE(Is(ParseHeader(std::span(img.bytes).first(47)).error(), kNotInitialised));
  struct Case {
    std::size_t at;
    std::int32_t value;
  };
  // Each case spoils one field of a fresh image, so no case hides another. The huge values are
  // there for overflow: a table offset of 0x7FFFFFF0 plus 8 rows of 144 bytes exceeds the 32-bit
  // range, and so does a buffer offset of 0x7FFFFFF0 plus 48, so sums kept in 32 bits could wrap
  // round and pass the range check.
  for (Case c : {Case{32, 5}, Case{32, -1}, Case{36, -1}, Case{24, -1}, Case{28, -1}, Case{24, 0x7FFFFFFF},
                 Case{28, 0x7FFFFFF0}, Case{52, 0x7FFFFFF0}, Case{52, -4}, Case{36, 0x7FFFFFFF}}) {
    LiveImage bad;
    bad.SetI32(c.at, c.value);
    auto h = ParseHeader(bad.bytes);
    ASSERT_FALSE(h.has_value()) << c.at << "=" << c.value;
    EXPECT_TRUE(Is(h.error(), kCorrupt)) << h.error().message();
  }
}

TEST(RealMemory, ReadsTheLiveAreaFixture) {
  auto sdk = IRSDK::New();
  auto ok = sdk->ConnectFromFile(kMemoryFixture);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(sdk->IsConnected());
  auto vars = sdk->GetVarHeaders();
  EXPECT_EQ(vars.size(), 323u);
  EXPECT_EQ(vars.front().Name, "SessionTime");
  EXPECT_EQ(sdk->TickCount().value(), 2004);  // the second newest of 2004, 2005, 2003
  EXPECT_EQ(sdk->SessionInfoUpdate().value(), 3);

  auto changed = sdk->FreezeVarBuffer();
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_TRUE(*changed);
  // The same call gave 2004 above. While frozen, the tick reported is that of the frozen copy, and
  // the freeze took the newest buffer.
  EXPECT_EQ(sdk->TickCount().value(), 2005);
  EXPECT_GT(sdk->GetFloat("SessionTime").value(), 0.0);
  auto tick = sdk->GetVar("SessionTick").value();
  ASSERT_TRUE(tick.has_value());
  // std::get throws on the wrong alternative, so this also checks that a variable of Count 1 comes
  // as one element and keeps its integer type. CarIdxLap below has Count 64 and comes as a list.
  EXPECT_GT(std::get<std::int32_t>(std::get<Scalar>(*tick)), 0);
  auto laps = sdk->GetVar("CarIdxLap").value();
  ASSERT_TRUE(laps.has_value());
  EXPECT_EQ(std::get<std::vector<Scalar>>(*laps).size(), 64u);

  auto weekend = sdk->GetSessionSection("WeekendInfo").value();
  ASSERT_TRUE(weekend.has_value());
  EXPECT_EQ((*weekend)["TrackName"], "monza full");
  // An absent section is a success holding nothing; value() would throw if it were reported as an
  // error.
  EXPECT_FALSE(sdk->GetSessionSection("NoSuchSection").value().has_value());
  SessionInfo info;
  ASSERT_TRUE(sdk->UnmarshalSessionInfo(info).has_value());
  ASSERT_FALSE(info.SessionInfo.Sessions.empty());
  EXPECT_EQ(info.SessionInfo.Sessions[0].SessionType, "Offline Testing");
}

TEST(RealMemory, GzippedCopyReadsTheSame) {
  std::ifstream in(kMemoryFixture, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  std::string path = ::testing::TempDir() + "memory-copy.bin.gz";
  gzFile gz = gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, raw.data(), static_cast<unsigned>(raw.size())), static_cast<int>(raw.size()));
  // Closing writes out the remaining compressed data and the gzip trailer, so it must come before
  // the file is read back.
  gzclose(gz);

  auto sdk = IRSDK::New();
  ASSERT_TRUE(sdk->ConnectFromFile(path).has_value());
  auto snap = sdk->Snapshot().value();
  // The sizes are asserted first because memcmp reads raw.size() bytes from both sides.
  ASSERT_EQ(snap.size(), raw.size());
  EXPECT_EQ(std::memcmp(snap.data(), raw.data(), raw.size()), 0);
  std::remove(path.c_str());
}

TEST(Freeze, CopiesTheNewestConsistentBufferAndReportsTickChanges) {
  Attached a;
  Sample s;
  s.time = 12.5, s.speed = 33.25f, s.gear = -1, s.laps[2] = 7, s.flags = 0x80000001u, s.onPit = true, s.letter = 200;
  a.image->Publish(Sample{.time = 1}, 4);
  a.image->Publish(s, 5);
  a.Connect();

  // Tick 5 differs from lastFrozenTick_, which starts at 0, so the first freeze reports a change.
  EXPECT_TRUE(a.sdk->FreezeVarBuffer().value());
  EXPECT_EQ(a.sdk->GetFloat("SessionTime").value(), 12.5);
  EXPECT_EQ(a.sdk->GetFloat("Speed").value(), 33.25);
  EXPECT_EQ(a.sdk->GetFloat("Gear").value(), -1);
  EXPECT_EQ(a.sdk->GetFloatAt("CarIdxLap", 2).value(), 7);
  // Bit fields must be read as unsigned: 0x80000001 is 2147483649, but would be -2147483647 as a
  // signed integer.
  EXPECT_EQ(a.sdk->GetFloat("Flags").value(), 2147483649.0);
  EXPECT_EQ(a.sdk->GetFloat("OnPitRoad").value(), 1);
  // 200 lies outside the range of a signed 8-bit char, where it would come out as -56.
  EXPECT_EQ(a.sdk->GetFloat("Letter").value(), 200);

  // The frozen copy is private: the writer moving on does not change it.
  a.image->Publish(Sample{.time = 99}, 6);
  EXPECT_EQ(a.sdk->GetFloat("SessionTime").value(), 12.5);
  a.sdk->UnfreezeVarBuffer();
  EXPECT_EQ(a.sdk->GetFloat("SessionTime").value(), 12.5);  // live reads take the second newest
  a.image->Publish(Sample{.time = 98}, 7);
  // The three buffers now hold ticks 5, 6 and 7, so the second newest is tick 6 with time 99.
  EXPECT_EQ(a.sdk->GetFloat("SessionTime").value(), 99);

  EXPECT_TRUE(a.sdk->FreezeVarBuffer().value());
  a.sdk->UnfreezeVarBuffer();
  // Unfreezing drops the copy but not the memory of its tick; otherwise each freeze of an
  // unchanged sim would look like new data.
  EXPECT_FALSE(a.sdk->FreezeVarBuffer().value());  // same tick again
  EXPECT_EQ(a.sdk->TickCount().value(), 7);
}

TEST(Freeze, TieTakesTheFirstBufferAndABeginWordOfZeroIsSettled) {
  Attached a;
  a.image->Publish(Sample{.time = 1}, 9);
  a.image->Publish(Sample{.time = 2}, 9);
  // The word at +8 of a descriptor is its begin word. At 0 it differs from tick 9 and could pass
  // for an unfinished write; a reader that took it so would turn to the other tick 9 and give time
  // 2 instead of 1.
  a.image->SetI32(a.image->Desc(0) + 8, 0);
  a.Connect();
  ASSERT_TRUE(a.sdk->FreezeVarBuffer().has_value());
  EXPECT_EQ(a.sdk->GetFloat("SessionTime").value(), 1);
}

TEST(Freeze, AWriteInProgressEveryTimeFallsBackToTheSecondNewest) {
  Attached a;
  a.image->Publish(Sample{.time = 1}, 1);
  a.image->Publish(Sample{.time = 2}, 2);
  a.image->Publish(Sample{.time = 3}, 3);
  a.Connect();
  // The begin word says 4 while the descriptor's tick is still 3, so buffer 2 looks half written
  // on each attempt and no retry can settle it.
  a.image->SetI32(a.image->Desc(2) + 8, 4);  // tick 4 being written over tick 3
  ASSERT_TRUE(a.sdk->FreezeVarBuffer().has_value());
  EXPECT_EQ(a.sdk->GetFloat("SessionTime").value(), 2);
  // The reported tick must belong to the buffer that was copied, tick 2, and not to the newest one
  // that was given up.
  EXPECT_EQ(a.sdk->TickCount().value(), 2);
}

TEST(Freeze, AWriterLappingTheBufferDuringTheCopyMakesItTryAgain) {
  Attached a;
  a.image->Publish(Sample{.time = 1}, 1);
  a.image->Publish(Sample{.time = 2}, 2);
  a.Connect();
  // Calls to Bytes(): the freeze's parse, then per attempt a parse, the copy
  // and the check. Between the first copy and its check the writer rewrites
  // the newest buffer with tick 11.
  a.image->onBytes = [img = a.image.get(), base = a.image->calls](int call) {
    // Counted from base, call 1 is the freeze's parse, 2 the attempt's parse, 3 the copy and 4 the
    // check. A change in how often the freeze calls Bytes() moves this gap, and the number must
    // follow. The hook holds a raw pointer because it is stored in the image itself: a shared_ptr
    // there would keep the image alive for ever.
    if (call == base + 4) {
      auto s = Sample{.time = 11}.Bytes();
      // Buffer 1 is the newest, holding tick 2. It is overwritten in place, so the copy already
      // taken no longer matches its descriptor and has to be thrown away.
      std::memcpy(img->bytes.data() + img->writer().BufOffset(1), s.data(), s.size());
      img->SetI32(img->Desc(1), 11);
      img->SetI32(img->Desc(1) + 8, 11);
    }
  };
  ASSERT_TRUE(a.sdk->FreezeVarBuffer().has_value());
  EXPECT_EQ(a.sdk->TickCount().value(), 11);
  EXPECT_EQ(a.sdk->GetFloat("SessionTime").value(), 11);
}

TEST(Freeze, NoBufferAndDetachedAreErrors) {
  auto sdk = IRSDK::New();
  EXPECT_TRUE(Is(sdk->FreezeVarBuffer().error(), kNotConnected));
  EXPECT_TRUE(Is(sdk->GetFloat("SessionTime").error(), kNotConnected));
  EXPECT_TRUE(Is(sdk->TickCount().error(), kNotConnected));
  EXPECT_TRUE(Is(sdk->SessionInfoUpdate().error(), kNotConnected));
  EXPECT_TRUE(Is(sdk->GetSessionInfo().error(), kNotConnected));
  EXPECT_FALSE(sdk->IsConnected());
  // Closing a reader that was not attached must do nothing, and asking for the link afterwards
  // gives false and no error.
  sdk->Close();
  EXPECT_FALSE(sdk->IsConnected());

  Attached a;
  a.image->Publish(Sample{}, 1);
  a.Connect();
  a.image->SetI32(32, 0);  // NumBuf drops to 0
  // Zero buffers means there is nothing to read at present, unlike the counts -1 and 5, which
  // ParseHeader calls corrupt.
  EXPECT_TRUE(Is(a.sdk->FreezeVarBuffer().error(), kNotInitialised));
}

TEST(Reads, IndexOutsideTheVariableAndUnknownNamesAreNotFound) {
  Attached a;
  a.image->Publish(Sample{.time = 3}, 1);
  a.image->Publish(Sample{.time = 3}, 2);  // live reads take the second newest
  a.Connect();
  // SessionTime has one element, so index 1 is the first one outside. The index is checked against
  // the variable's own count; without that the read would return bytes of a neighbouring variable.
  auto bad = a.sdk->GetFloatAt("SessionTime", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), kVarNotFound));
  EXPECT_EQ(bad.error().message(), "irsdk: variable not found: SessionTime[1]");
  EXPECT_TRUE(Is(a.sdk->GetFloatAt("CarIdxLap", -1).error(), kVarNotFound));
  EXPECT_TRUE(Is(a.sdk->GetFloat("NoSuchVar").error(), kVarNotFound));
  EXPECT_EQ(a.sdk->GetFloatAt("SessionTime", 0).value(), 3);
}

TEST(Reads, AVariableOutsideTheBufferIsCorruptOrNothing) {
  Attached a;
  a.image->Publish(Sample{}, 1);
  // Gear's offset points past the 48-byte buffer; Speed gets type code 9.
  a.image->SetI32(a.image->writer().VarHeaderOffset() + 144 * 3 + 4, 46);
  // In a row the type code is at +0 and the offset at +4. Gear is row 3: a 4-byte value at 46
  // would end at 50, past the 48-byte buffer. Both rows are edited before Connect, so the attach
  // already loads them.
  a.image->SetI32(a.image->writer().VarHeaderOffset() + 144 * 2, 9);
  a.Connect();
  ASSERT_TRUE(a.sdk->FreezeVarBuffer().has_value());
  EXPECT_TRUE(Is(a.sdk->GetFloat("Gear").error(), kCorrupt));
  EXPECT_TRUE(Is(a.sdk->GetFloat("Speed").error(), kCorrupt));
  // The same two faults that GetFloat reports as errors are a success holding nothing in GetVar,
  // so a caller that walks all variables can pass over a bad one.
  EXPECT_FALSE(a.sdk->GetVar("Gear").value().has_value());
  EXPECT_FALSE(a.sdk->GetVar("Speed").value().has_value());
}

TEST(Reads, ALiveVariablePastItsBufferIsNothingEvenWhenTheImageGoesOn) {
  Attached a;
  a.image->Publish(Sample{}, 1);
  a.image->Publish(Sample{}, 2);
  a.image->Publish(Sample{}, 3);
  // Gear ends 2 bytes past its 48-byte buffer, inside the buffer after it.
  a.image->SetI32(a.image->writer().VarHeaderOffset() + 144 * 3 + 4, 46);
  // Live reads take tick 2 in buffer 1, and buffer 2 follows it, so the two extra bytes do exist
  // in the image. The bound must therefore be the buffer's length; a check against the image's
  // size would let a value mixed from two buffers through.
  a.Connect();
  EXPECT_FALSE(a.sdk->GetVar("Gear").value().has_value());
  EXPECT_TRUE(a.sdk->GetVar("SessionTime").value().has_value());
}

TEST(Layout, ChangedTableBytesReloadAndDropTheFrozenCopy) {
  Attached a;
  a.image->Publish(Sample{.time = 5, .gear = 3}, 1);
  a.Connect();
  ASSERT_TRUE(a.sdk->FreezeVarBuffer().has_value());
  a.image->Rename(3, "GearNew");
  a.image->Publish(Sample{.time = 6, .gear = 4}, 2);
  a.image->Publish(Sample{.time = 7, .gear = 5}, 3);
  // More than a check: CheckLink compares the layout, finds the renamed row, reloads the table and
  // drops the frozen copy. The reads below depend on it.
  EXPECT_TRUE(a.sdk->IsConnected());
  EXPECT_TRUE(Is(a.sdk->GetFloat("Gear").error(), kVarNotFound));
  // Gear 3 would mean the frozen copy of tick 1 had survived, and 5 that a live read took the
  // newest buffer.
  EXPECT_EQ(a.sdk->GetFloat("GearNew").value(), 4);  // live: second newest
}

TEST(Layout, UnfrozenReadResyncsWhenTheHeaderMoved) {
  Attached a;
  a.image->Publish(Sample{.time = 5}, 1);
  a.image->Publish(Sample{.time = 5}, 2);
  a.Connect();
  a.image->SetI32(24, 7);  // NumVars 8 -> 7: the last variable goes
  // No CheckLink comes before this read, so the read itself has to notice that the header differs
  // from the loaded one, reload the layout and try again.
  EXPECT_EQ(a.sdk->GetFloat("SessionTime").value(), 5);
  EXPECT_EQ(a.sdk->GetVarHeaders().size(), 7u);
  EXPECT_TRUE(Is(a.sdk->GetFloat("Letter").error(), kVarNotFound));

  // A header that keeps moving under the reader.
  a.image->onBytes = [img = a.image.get(), n = 7](int) mutable { img->SetI32(24, --n); };
  // The hook lowers NumVars on each Bytes() call, so the layout loaded by one attempt is out of
  // date by the next. The read must give up with an error and not loop for as long as the header
  // moves.
  auto moving = a.sdk->GetFloat("SessionTime");
  ASSERT_FALSE(moving.has_value());
  EXPECT_TRUE(Is(moving.error(), kNotInitialised));
}

TEST(Connection, ReplayStateMachineAndStaleness) {
  Attached a;
  a.image->Publish(Sample{}, 1);
  a.Connect();
  // The clock stands still until the replay steps are done, so the answers up to there come from
  // the status flag and the variable table, not from staleness.
  EXPECT_TRUE(a.sdk->IsConnected());

  int tick = 1;
  auto next = [&] { a.image->Publish(Sample{}, ++tick); };
  a.image->SetStatus(false);
  next();
  EXPECT_FALSE(a.sdk->IsConnected());  // connection lost, SessionNum still listed
  next();
  // A lost connection stays lost while the old table remains. Only SessionNum going away and
  // coming back, in that order, leads to replay; otherwise the leftovers of an ended session would
  // pass for one.
  EXPECT_FALSE(a.sdk->IsConnected());
  a.image->Rename(1, "Cleared");
  next();
  EXPECT_FALSE(a.sdk->IsConnected());  // table cleared
  a.image->Rename(1, "SessionNum");
  next();
  EXPECT_TRUE(a.sdk->IsConnected());  // replay
  next();
  EXPECT_TRUE(a.sdk->IsConnected());

  // No new tick for more than 30 s: stale, whatever the state.
  a.clock.Advance(std::chrono::seconds(30));
  // Exactly 30 s is still live; the limit is passed only by the extra millisecond below.
  EXPECT_TRUE(a.sdk->IsConnected());
  a.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(a.sdk->IsConnected());
  a.image->SetStatus(true);
  // The status flag alone does not revive a stale link. It takes a new tick, which next()
  // supplies.
  EXPECT_FALSE(a.sdk->IsConnected());
  next();
  EXPECT_TRUE(a.sdk->IsConnected());
}

TEST(Connection, AFreshAttachStartsTheStalenessClockAndStaticImagesNeverGoStale) {
  Attached a;
  a.image->Publish(Sample{}, 1);
  // The hour passes before the attach and must not count: a reader that has seen no tick yet
  // measures the age from when it attaches.
  a.clock.Advance(std::chrono::hours(1));
  a.Connect();
  a.clock.Advance(std::chrono::seconds(29));
  EXPECT_TRUE(a.sdk->IsConnected());

  base::FakeClock clock;
  auto sdk = IRSDK::New({WithClock(clock)});
  LiveImage img;
  img.Publish(Sample{}, 1);
  img.SetStatus(false);
  // Bytes attached this way cannot change, so waiting for the table to be cleared and refilled
  // would never end. That is why the intermediate states are skipped here.
  ASSERT_TRUE(sdk->ConnectFromBytes(img.bytes).has_value());
  clock.Advance(std::chrono::hours(1));
  EXPECT_TRUE(sdk->IsConnected());  // status clear, static: straight to replay
}

// A paused sim: connected, no new tick. Attaching to it again, after a Close
// or without one, is no new tick, so it stays paused until the sim ticks.
TEST(Connection, APausedSimStaysPausedThroughAttachingAgain) {
  Attached a;
  a.image->Publish(Sample{}, 1);
  a.Connect();
  EXPECT_EQ(a.sdk->CheckLink(), IRSDK::Link::kLive);
  a.clock.Advance(std::chrono::seconds(31));
  EXPECT_EQ(a.sdk->CheckLink(), IRSDK::Link::kPaused);
  a.sdk->Close();
  EXPECT_EQ(a.sdk->CheckLink(), IRSDK::Link::kNone);
  // The first round attaches after Close, the second on top of a live attachment. In both, tick 1
  // is the tick already seen 31 s ago, so the link is paused at once; were the last tick
  // forgotten, each attach would look like fresh data for another 30 s.
  for (int attach = 0; attach < 2; ++attach) {
    a.Connect();
    EXPECT_EQ(a.sdk->CheckLink(), IRSDK::Link::kPaused) << attach;
    EXPECT_FALSE(a.sdk->IsConnected());
  }
  a.image->SetStatus(false);
  // Without the status flag the reader is in the connection-lost state, which outranks paused.
  EXPECT_EQ(a.sdk->CheckLink(), IRSDK::Link::kNone);  // paused no more: gone
  a.image->SetStatus(true);
  a.image->Publish(Sample{}, 2);
  EXPECT_EQ(a.sdk->CheckLink(), IRSDK::Link::kLive);
}

TEST(Connection, AttachingBetweenSessionsWithTheTableClearedWorksUntilItComesBack) {
  Attached a;
  a.image->Publish(Sample{.time = 4}, 1);
  const std::size_t table = static_cast<std::size_t>(a.image->writer().VarHeaderOffset());
  // Keeps the 8 rows of 144 bytes, 1152 in all, so that the very same table can be put back later.
  std::vector<std::uint8_t> saved(a.image->bytes.begin() + static_cast<std::ptrdiff_t>(table),
                                  a.image->bytes.begin() + static_cast<std::ptrdiff_t>(table + 144 * TestVarsCount()));
  std::fill(a.image->bytes.begin() + static_cast<std::ptrdiff_t>(table),
            a.image->bytes.begin() + static_cast<std::ptrdiff_t>(table + saved.size()), std::uint8_t{0});
  a.image->SetI32(24, 0);  // NumVars
  a.Connect();
  EXPECT_TRUE(a.sdk->GetVarHeaders().empty());
  EXPECT_TRUE(a.sdk->IsConnected());
  a.image->Publish(Sample{.time = 5}, 2);
  // A freeze needs a sample buffer but no variables: it succeeds on the empty table and only the
  // lookup by name fails.
  ASSERT_TRUE(a.sdk->FreezeVarBuffer().has_value());
  EXPECT_TRUE(Is(a.sdk->GetFloat("SessionTime").error(), kVarNotFound));
  a.sdk->UnfreezeVarBuffer();
  EXPECT_TRUE(a.sdk->IsConnected());

  std::copy(saved.begin(), saved.end(), a.image->bytes.begin() + static_cast<std::ptrdiff_t>(table));
  a.image->SetI32(24, static_cast<std::int32_t>(TestVarsCount()));
  a.image->Publish(Sample{.time = 6}, 3);
  // This call picks up the restored table; the header count and the freeze below rely on the
  // reload.
  EXPECT_TRUE(a.sdk->IsConnected());
  EXPECT_EQ(a.sdk->GetVarHeaders().size(), TestVarsCount());
  ASSERT_TRUE(a.sdk->FreezeVarBuffer().value());
  EXPECT_EQ(a.sdk->GetFloat("SessionTime").value(), 6);
}

TEST(Connection, AttachRefusesAnEmptyImageAndFailedOpenersKeepTheOldSource) {
  auto sdk = IRSDK::New();
  LiveImage noBuffers(0);
  // No buffers, version 0 and an image shorter than the header are all refused at the attach with
  // the same error, so a caller can treat them alike as a sim that is not ready.
  EXPECT_TRUE(Is(sdk->ConnectFromBytes(noBuffers.bytes).error(), kNotInitialised));
  LiveImage noVersion;
  noVersion.Publish(Sample{}, 1);
  noVersion.SetI32(0, 0);
  EXPECT_TRUE(Is(sdk->ConnectFromBytes(noVersion.bytes).error(), kNotInitialised));
  EXPECT_TRUE(Is(sdk->ConnectFromBytes(std::vector<std::uint8_t>(10)).error(), kNotInitialised));

  Attached a;
  a.image->Publish(Sample{.time = 8}, 1);
  a.image->Publish(Sample{.time = 8}, 2);
  a.Connect();
  auto second = std::make_shared<LiveImage>();
  second->Publish(Sample{.time = 9}, 1);
  second->Publish(Sample{.time = 9}, 2);
  bool fail = true;
  // fail and second are captured by reference, so flipping fail further down changes what the next
  // Connect on the same reader gets.
  auto sdk2 = IRSDK::New({WithOpener([&]() -> Result<std::shared_ptr<Source>> {
    if (fail) return Fail("no mapping");
    return std::shared_ptr<Source>(second);
  })});
  ASSERT_TRUE(sdk2->ConnectFromBytes(a.image->bytes).has_value());
  EXPECT_FALSE(sdk2->Connect().has_value());
  EXPECT_EQ(sdk2->GetFloat("SessionTime").value(), 8);  // the earlier attachment stays
  fail = false;
  ASSERT_TRUE(sdk2->Connect().has_value());
  EXPECT_EQ(sdk2->GetFloat("SessionTime").value(), 9);

  // Connect on an attached reader closes the old source.
  auto again = std::make_shared<LiveImage>();
  again->Publish(Sample{}, 1);
  // Cleared here so that a true value later can only come from sdk3; the reader inside a is still
  // attached and has not closed the image.
  a.image->closed = false;
  auto sdk3 = IRSDK::New({WithOpener([&, n = 0]() mutable -> Result<std::shared_ptr<Source>> {
    // The cast gives the conditional a common type, as the branches would otherwise not yield a
    // pointer to Source. The counter lives in the closure, hence mutable: the first call returns
    // the old image, later ones the new.
    return std::shared_ptr<Source>(n++ == 0 ? std::static_pointer_cast<Source>(a.image) : again);
  })});
  ASSERT_TRUE(sdk3->Connect().has_value());
  ASSERT_TRUE(sdk3->Connect().has_value());
  EXPECT_TRUE(a.image->closed);
  sdk3->Close();
  EXPECT_TRUE(again->closed);
}

TEST(SessionInfoCache, DecodesAgainOnlyWhenTheCounterMoves) {
  Attached a(3, "---\nWeekendInfo:\n TrackName: first\n...\n");
  a.image->Publish(Sample{}, 1);
  a.Connect();
  EXPECT_EQ(a.sdk->GetSessionInfo().value()["WeekendInfo"]["TrackName"], "first");
  // Same counter: the cached map, even though the bytes changed.
  std::memcpy(a.image->bytes.data() + 112 + 29, "xxxxx", 5);
  // The text starts at byte 112, and 29 more skip the 4 bytes of the "---" line, the 13 of the
  // WeekendInfo line and the 12 before the value, so exactly "first" was overwritten.
  EXPECT_EQ(a.sdk->GetSessionInfo().value()["WeekendInfo"]["TrackName"], "first");
  a.image->writer().WriteSessionInfo(a.image->bytes, "---\nWeekendInfo:\n TrackName: second\n...\n");
  EXPECT_EQ(a.sdk->GetSessionInfo().value()["WeekendInfo"]["TrackName"], "second");
  // Writing through the writer also raises the counter, here to 2, and that is what makes the
  // cached map out of date.
  EXPECT_EQ(a.sdk->SessionInfoUpdate().value(), 2);

  // Byte 20 holds the offset of the session text. UnmarshalSessionInfo reads the text from the
  // image, so a negative offset must stop it before the bytes are touched.
  a.image->SetI32(20, -1);
  SessionInfo info;
  EXPECT_TRUE(Is(a.sdk->UnmarshalSessionInfo(info).error(), kNotInitialised));
}

TEST(SessionInfoCache, NestedAliasesAreADecodingErrorAndTheReaderCarriesOn) {
  Attached a(3, "---\nWeekendInfo:\n TrackName: t\n" + testing::NestedAliasCarSetup());
  a.Connect();
  auto generic = a.sdk->GetSessionInfo();
  ASSERT_FALSE(generic.has_value());
  EXPECT_NE(generic.error().message().find("yaml: aliases expand the document beyond"), std::string::npos)
      << generic.error().message();
  // The section lookup goes through the same decoding of the whole text, so it gives an error and
  // not "absent".
  EXPECT_FALSE(a.sdk->GetSessionSection("CarSetup").has_value());
  SessionInfo info;
  auto record = a.sdk->UnmarshalSessionInfo(info);
  ASSERT_FALSE(record.has_value());
  EXPECT_NE(record.error().message().find("yaml: aliases expand the document beyond"), std::string::npos);

  a.image->writer().WriteSessionInfo(a.image->bytes, "---\nWeekendInfo:\n TrackName: next\n");
  // The failure must not stick: the raised counter causes a new decode, and the reader needs no
  // new attach.
  EXPECT_EQ(a.sdk->GetSessionInfo().value()["WeekendInfo"]["TrackName"], "next");
  EXPECT_TRUE(a.sdk->IsConnected());
}

TEST(Copies, DumpToWritesTheImageOwnerOnly) {
  Attached a;
  a.image->Publish(Sample{.time = 4}, 1);
  // Published twice so that the unfrozen read of the dump at the end, which takes the second
  // newest buffer, finds time 4 as well.
  a.image->Publish(Sample{.time = 4}, 2);
  a.Connect();
  std::string path = ::testing::TempDir() + "irsdk-dump.bin";
  ASSERT_TRUE(a.sdk->DumpTo(path).has_value());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), a.image->bytes.size());

  auto other = IRSDK::New();
  // Attaching the dump again shows that it is a complete image, header and table included, and not
  // just the sample data.
  ASSERT_TRUE(other->ConnectFromFile(path).has_value());
  EXPECT_EQ(other->GetFloat("SessionTime").value(), 4);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace kivo::irsdk
