/*
 * Checks the telemetry reader against a recorded fixture and against small files encoded in
 * memory. The fixture tests pin known values and compare the two ways of reading numbers, ValueAt
 * and ColumnAt. The Synthetic tests start from a valid file, overwrite single 32-bit fields by
 * byte offset through SetI32, and parse the result with Read. Those offsets mirror the file
 * layout: header fields lie 4 bytes apart, and the variable table starts at byte 144 with 144
 * bytes an entry. Each case encodes its own bytes, so damage does not carry over to the next.
 */
#include "pkg/ibtTelemetry/ibt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "pkg/ibtTelemetry/writer.h"
#include "pkg/irsdk/test_image.h"

namespace kivo::ibtTelemetry {
namespace {

// The macro has to expand to a string literal, since it is joined to the next one at compile time.
const std::string kFixtures = KIVO_FIXTURES_DIR "/iracing/";

TEST(RealFile, ReadsTheDiskTelemetryFixture) {
  auto file = IbtFile::Open(kFixtures + "redbullring-w13-offline.ibt");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto ibt = ReadIbtFile(*file);
  ASSERT_TRUE(ibt.has_value()) << ibt.error().message();

  EXPECT_EQ(ibt->Header.Version, 2);
  EXPECT_EQ(ibt->Header.TickRate, 60);
  EXPECT_EQ(ibt->Header.NumVars, 276);
  EXPECT_EQ(ibt->Header.BufLen, 1072);
  // As many map entries as NumVars: no two variables of the fixture share a name.
  EXPECT_EQ(ibt->VarHeaders.size(), 276u);
  ASSERT_EQ(ibt->VarBuffers.size(), 1u);
  // Worked out from the file size, and so an independent check on the count stored in the
  // sub-header below.
  EXPECT_EQ(RecordCount(*ibt, file->Size().value()), 390);
  EXPECT_EQ(ibt->DiskSubHeader.SessionRecordCount, 390);
  EXPECT_EQ(ibt->DiskSubHeader.SessionStartDate, 1719258336u);

  const VarHeader& time = ibt->VarHeaders.at("SessionTime");
  EXPECT_EQ(time.Type, 5);
  EXPECT_EQ(Text(time.Unit), "s");
  EXPECT_EQ(Text(time.Desc), "Seconds since session start");

  std::vector<std::uint8_t> records;
  ASSERT_TRUE(ReadRecords(*file, *ibt, 0, 390, records).has_value());
  auto first = std::span(records).first(1072);
  auto last = std::span(records).subspan(389 * 1072, 1072);
  EXPECT_NEAR(*ValueAt(first, time, 0), 932.0, 1e-6);
  // 390 records at 60 a second span 389 / 60, about 6.5 s, so the last one lies near 938.5.
  EXPECT_GT(*ValueAt(last, time, 0), 938.0);
  EXPECT_FALSE(ValueAt(first, time, 1).has_value());

  ASSERT_TRUE(ibt->SessionInfo.has_value());
  const irsdk::SessionInfo& info = *ibt->SessionInfo;
  EXPECT_EQ(info.WeekendInfo.TrackName, "spielberg gp");
  ASSERT_FALSE(info.SessionInfo.Sessions.empty());
  EXPECT_EQ(info.SessionInfo.Sessions[0].SessionType, "Offline Testing");
  // The driver is looked up by CarIdx and not by position, as the list need not be ordered by it.
  auto idx = info.DriverInfo.DriverCarIdx;
  bool found = false;
  for (const auto& d : info.DriverInfo.Drivers) {
    if (d.CarIdx == idx) {
      found = true;
      EXPECT_EQ(d.CarPath, "mercedesw13");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(info.CarSetup.is_object());
  EXPECT_FALSE(info.CarSetup.empty());
}

// Every variable of the real file, of every type it has, read as a column
// gives what reading it value by value gives; a place outside the record or
// a batch shorter than the column gives NaN throughout.
TEST(RealFile, ColumnsAgreeWithValuesAndRefuseWhatDoesNotFit) {
  auto file = IbtFile::Open(kFixtures + "redbullring-w13-offline.ibt");
  auto ibt = ReadIbtFile(*file);
  ASSERT_TRUE(ibt.has_value());
  std::vector<std::uint8_t> records;
  ASSERT_TRUE(ReadRecords(*file, *ibt, 0, 390, records).has_value());
  const std::size_t len = 1072;
  std::vector<double> column(390);
  // The file has no char variable: one of its bool bytes read as a char stands in.
  std::map<std::string, VarHeader> vars = ibt->VarHeaders;
  vars["as-char"] = vars.at("OnPitRoad");
  vars["as-char"].Type = 0;
  std::set<std::int32_t> types;
  for (const auto& [name, var] : vars) {
    ColumnAt(records, len, var, column);
    types.insert(var.Type);
    // Every seventh record is compared, 56 of the 390, from 0 to 385.
    for (std::size_t k = 0; k < column.size(); k += 7) {
      const auto value = ValueAt(std::span(records).subspan(k * len, len), var, 0);
      ASSERT_TRUE(value.has_value()) << name;
      // NaN never equals itself, so EXPECT_EQ would fail on two matching NaNs.
      if (std::isnan(*value)) {
        EXPECT_TRUE(std::isnan(column[k])) << name;
      } else {
        EXPECT_EQ(column[k], *value) << name << " record " << k;
      }
    }
  }
  // Proves the loop met each of the six types; without it a fixture lacking one would pass
  // unnoticed.
  EXPECT_EQ(types, (std::set<std::int32_t>{0, 1, 2, 3, 4, 5}));

  VarHeader outside = ibt->VarHeaders.at("SessionTime");
  // Starts at 1068, so an 8-byte value would end at 1076, 4 bytes past the record.
  outside.Offset = static_cast<std::int32_t>(len) - 4;
  VarHeader unknown = ibt->VarHeaders.at("SessionTime");
  unknown.Type = 9;
  for (const VarHeader& var : {outside, unknown}) {
    ColumnAt(records, len, var, column);
    EXPECT_TRUE(std::ranges::all_of(column, [](double v) { return std::isnan(v); }));
  }
  // One more than the 390 records in the batch: the whole column becomes NaN, including the rows
  // that do have data.
  std::vector<double> longer(391);
  ColumnAt(records, len, ibt->VarHeaders.at("SessionTime"), longer);
  EXPECT_TRUE(std::ranges::all_of(longer, [](double v) { return std::isnan(v); }));
}

// Loads a whole file into memory so that a test can alter the bytes and parse them through a
// BytesReader.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
  auto file = IbtFile::Open(path).value();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.Size().value()));
  EXPECT_TRUE(file.ReadFullAt(bytes, 0).has_value());
  return bytes;
}

TEST(RealFile, NestedAliasesInTheSessionInfoAreADecodingError) {
  auto bytes = ReadAll(kFixtures + "redbullring-w13-offline.ibt");
  std::int32_t infoLen = 0, infoAt = 0;
  // Bytes 16 and 20 of the header hold the length and the offset of the session text.
  std::memcpy(&infoLen, bytes.data() + 16, 4);
  std::memcpy(&infoAt, bytes.data() + 20, 4);
  std::string_view area(reinterpret_cast<const char*>(bytes.data()) + infoAt, static_cast<std::size_t>(infoLen));
  const std::size_t setupAt = area.find("CarSetup:\n");
  ASSERT_NE(setupAt, std::string_view::npos);
  const std::string bomb = irsdk::testing::NestedAliasCarSetup();
  // The replacement has to fit in the existing region, because the header's length field is left
  // as it is.
  ASSERT_LE(setupAt + bomb.size(), area.size());
  std::uint8_t* setup = bytes.data() + infoAt + setupAt;
  // Clears the rest of the region first, or the tail of the old setup would follow the shorter new
  // text.
  std::memset(setup, 0, area.size() - setupAt);
  std::memcpy(setup, bomb.data(), bomb.size());

  BytesReader reader(bytes);
  auto ibt = ReadIbtFile(reader);
  ASSERT_FALSE(ibt.has_value());
  EXPECT_NE(ibt.error().message().find("yaml: aliases expand the document beyond"), std::string::npos)
      << ibt.error().message();
}

TEST(RealFile, RefusesAFileThatIsNotTelemetry) {
  auto file = IbtFile::Open(kFixtures + "not-telemetry.ibt");
  // Opening succeeds, since Open does not look at the contents; the refusal comes from
  // ReadIbtFile.
  ASSERT_TRUE(file.has_value());
  auto ibt = ReadIbtFile(*file);
  ASSERT_FALSE(ibt.has_value());
  EXPECT_TRUE(Is(ibt.error(), kNotTelemetry)) << ibt.error().message();
  EXPECT_NE(ibt.error().message().find("not an iRacing telemetry file"), std::string::npos);
}

// A small file: two variables, NUL-padded session info, three records.
struct Synthetic {
  Layout layout;
  std::vector<std::vector<std::uint8_t>> records;

  // The double fills bytes 0 to 7 and the lap bytes 8 to 11, so the 12-byte record has no slack
  // and a change of one byte is enough to break the fit. Record k holds the time 10 + k and the
  // lap k.
  Synthetic() {
    layout.BufLen = 12;
    layout.Vars = {{5, 0, 1, false, "SessionTime", "Seconds since session start", "s"},
                   {2, 8, 1, false, "Lap", "Laps started", ""}};
    layout.SessionInfo =
        std::string("---\nWeekendInfo:\n TrackName: test track\n TrackID: 7\n...\n") + std::string(64, '\0');
    for (int k = 0; k < 3; ++k) {
      std::vector<std::uint8_t> r(12);
      double t = 10.0 + k;
      std::int32_t lap = k;
      std::memcpy(r.data(), &t, 8);
      std::memcpy(r.data() + 8, &lap, 4);
      records.push_back(r);
    }
  }
  std::vector<std::uint8_t> Bytes() const { return EncodeFile(layout, records); }
};

Result<IbtTelemetry> Read(const std::vector<std::uint8_t>& bytes) {
  BytesReader reader(bytes);
  return ReadIbtFile(reader);
}

// Overwrites four bytes in place, with no bounds check: `at` + 4 must not exceed the buffer's
// size.
void SetI32(std::vector<std::uint8_t>& b, std::size_t at, std::int32_t v) { std::memcpy(b.data() + at, &v, 4); }

TEST(Synthetic, ReadsNamesPaddedSessionInfoAndCutsAPartialRecord) {
  Synthetic s;
  s.layout.Vars[1].Name = "Lap";
  auto bytes = s.Bytes();
  // A name padded with NULs on both sides is found under the bare name.
  std::memset(bytes.data() + 144 + 144 + 16, 0, 32);
  // 144 + 144 + 16 = 304 is where the second variable's name starts. The name goes in two bytes
  // later, leaving NULs before and after it.
  std::memcpy(bytes.data() + 144 + 144 + 16 + 2, "Lap", 3);
  bytes.resize(bytes.size() - 5);  // the last record is cut short

  auto ibt = Read(bytes);
  ASSERT_TRUE(ibt.has_value()) << ibt.error().message();
  EXPECT_EQ(ibt->VarHeaders.count("Lap"), 1u);
  // Three records take 36 bytes; with 5 cut off, 31 / 12 gives 2.
  EXPECT_EQ(RecordCount(*ibt, static_cast<std::int64_t>(bytes.size())), 2);
  ASSERT_TRUE(ibt->SessionInfo.has_value());
  EXPECT_EQ(ibt->SessionInfo->WeekendInfo.TrackName, "test track");
  EXPECT_EQ(ibt->SessionInfo->WeekendInfo.TrackID, 7);
}

TEST(Synthetic, NoVariablesAndEmptySessionInfoStillRead) {
  Synthetic s;
  s.layout.Vars.clear();
  // Nothing but NULs counts as no document, which leaves SessionInfo absent and is not an error.
  s.layout.SessionInfo = std::string(16, '\0');
  auto ibt = Read(s.Bytes());
  ASSERT_TRUE(ibt.has_value()) << ibt.error().message();
  EXPECT_TRUE(ibt->VarHeaders.empty());
  EXPECT_FALSE(ibt->SessionInfo.has_value());
}

TEST(Synthetic, DamagedHeadersFailBeforeAnyLargeRead) {
  // `field` is a byte offset into the header: 16 is SessionInfoLen, 20 SessionInfoOffset, 24
  // NumVars and 28 VarHeaderOffset.
  struct Case {
    const char* what;
    std::size_t field;
    std::int32_t value;
  };
  // The values are near the 32-bit limits or negative. The huge variable count would ask for a
  // table of about 309 GB, so it must be refused before the allocation.
  const Case cases[] = {
      {"session info longer than the file", 16, 0x7FFFFFF0},
      {"negative session-info length", 16, -1},
      {"session info past the end", 20, 0x7FFFFF00},
      {"variable table past the end", 28, 0x7FFFFF00},
      {"huge variable count", 24, 0x7FFFFFFF},
      {"negative table offset", 28, -144},
  };
  for (const Case& c : cases) {
    Synthetic s;
    auto bytes = s.Bytes();
    SetI32(bytes, c.field, c.value);
    auto ibt = Read(bytes);
    ASSERT_FALSE(ibt.has_value()) << c.what;
    EXPECT_TRUE(Is(ibt.error(), kDamaged)) << c.what << ": " << ibt.error().message();
  }
}

TEST(Synthetic, VariablesThatDoNotFitTheRecordAreDamaged) {
  struct Case {
    const char* what;
    std::size_t field;
    std::int32_t value;
  };
  // The second entry of the variable table. Its Type is at +0, its Offset at +4 and its Count at
  // +8.
  constexpr std::size_t kLapHeader = 144 + 144;
  // Field 36 is BufLen. The near misses are off by one: Lap ends at byte 12, which a record of 11
  // cannot hold, and moved to offset 9 it would end at 13.
  const Case cases[] = {
      {"record of one byte", 36, 1},
      {"record of no bytes", 36, 0},
      {"record shorter than the last variable", 36, 11},
      {"variable past the record", kLapHeader + 4, 9},
      {"negative variable offset", kLapHeader + 4, -4},
      {"negative element count", kLapHeader + 8, -1},
      {"more elements than the record holds", kLapHeader + 8, 0x40000000},
  };
  for (const Case& c : cases) {
    Synthetic s;
    auto bytes = s.Bytes();
    SetI32(bytes, c.field, c.value);
    auto ibt = Read(bytes);
    ASSERT_FALSE(ibt.has_value()) << c.what;
    EXPECT_TRUE(Is(ibt.error(), kDamaged)) << c.what << ": " << ibt.error().message();
    // kDamaged also covers bad file regions, so the wording is what shows that the variable check
    // refused the file.
    EXPECT_NE(ibt.error().message().find("does not fit a record of"), std::string::npos) << ibt.error().message();
  }
  // Exactly filling the record, and a type that cannot be read, are fine.
  Synthetic s;
  auto bytes = s.Bytes();
  // Type 99 has no element size, so the offset of 4000 set next is not held against the 12-byte
  // record.
  SetI32(bytes, kLapHeader, 99);
  SetI32(bytes, kLapHeader + 4, 4000);
  auto ibt = Read(bytes);
  ASSERT_TRUE(ibt.has_value()) << ibt.error().message();
  EXPECT_EQ(RecordCount(*ibt, static_cast<std::int64_t>(bytes.size())), 3);
}

TEST(Synthetic, ShortFilesAreDamaged) {
  Synthetic s;
  auto bytes = s.Bytes();
  // Each length stops the reader at another place: 0 and 20 inside the header, 100 before the
  // sub-header's end at 144, and 200 inside the variable table, which runs from 144 to 432.
  for (std::size_t keep : {0u, 20u, 100u, 200u}) {
    auto cut = std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    auto ibt = Read(cut);
    ASSERT_FALSE(ibt.has_value()) << keep;
    EXPECT_TRUE(Is(ibt.error(), kDamaged)) << keep << ": " << ibt.error().message();
  }
}

TEST(Synthetic, NegativeCountsGiveNoDescriptorsOrVariables) {
  Synthetic s;
  auto bytes = s.Bytes();
  SetI32(bytes, 24, -3);  // NumVars
  SetI32(bytes, 32, -1);  // NumBuf
  auto ibt = Read(bytes);
  ASSERT_TRUE(ibt.has_value()) << ibt.error().message();
  EXPECT_TRUE(ibt->VarHeaders.empty());
  EXPECT_TRUE(ibt->VarBuffers.empty());
  // Without a descriptor there is no offset for the records to start at, so none are counted
  // although their bytes are still there.
  EXPECT_EQ(RecordCount(*ibt, static_cast<std::int64_t>(bytes.size())), 0);
}

TEST(Synthetic, BadYamlIsTheResult) {
  Synthetic s;
  s.layout.SessionInfo = "---\nWeekendInfo:\n TrackID: [unclosed\n";
  auto ibt = Read(s.Bytes());
  // Unlike a text without a document, malformed YAML makes the whole read fail.
  ASSERT_FALSE(ibt.has_value());
  EXPECT_NE(ibt.error().message().find("yaml"), std::string::npos);
}

}  // namespace
}  // namespace kivo::ibtTelemetry

namespace kivo::ibtTelemetry {
namespace {

// Randomly damaged headers: every one is read or refused, never read past
// the end or sized from an unchecked count (the sanitizers would stop it).
TEST(Synthetic, RandomlyDamagedHeadersAreReadOrRefused) {
  // A fixed seed repeats the same 300 rounds on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  // Limits, small counts and the layout's own sizes and offsets, which purely random integers
  // would seldom hit. The smallest 32-bit value is written as a subtraction because its positive
  // form does not fit an int.
  const std::int32_t nasty[] = {0, 1, -1, 2, 40, 112, 144, 0x7FFFFFFF, -0x7FFFFFFF - 1, 0x7FFFFF00, 1 << 20};
  for (int round = 0; round < 300; ++round) {
    Synthetic s;
    auto bytes = s.Bytes();
    // Damages one to three fields; the same field may be picked twice.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
      std::int32_t v = rng() % 2 ? nasty[rng() % std::size(nasty)] : static_cast<std::int32_t>(rng());
      // 4 x (0 to 9) covers exactly the ten header fields, at bytes 0 to 36.
      SetI32(bytes, 4 * (rng() % 10), v);
    }
    // About one round in four also cuts the file, to anything from empty to one byte short.
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    BytesReader reader(bytes);
    auto ibt = ReadIbtFile(reader);
    // A refusal is a valid outcome; what follows applies to headers that were accepted.
    if (!ibt) continue;
    std::vector<std::uint8_t> records;
    std::int64_t count = RecordCount(*ibt, static_cast<std::int64_t>(bytes.size()));
    // The count RecordCount gives for a size must be readable in full from a file of that size, so
    // a failure here means the two functions disagree.
    ASSERT_TRUE(ReadRecords(reader, *ibt, 0, count, records).has_value());
    for (std::int64_t k = 0; k < count; ++k) {
      auto rec = std::span(records).subspan(static_cast<std::size_t>(k * ibt->Header.BufLen),
                                            static_cast<std::size_t>(ibt->Header.BufLen));
      // Whatever the value, it is read inside the record (the sanitizers watch).
      for (const auto& [name, v] : ibt->VarHeaders) (void)ValueAt(rec, v, 0);
    }
  }
}

}  // namespace
}  // namespace kivo::ibtTelemetry
