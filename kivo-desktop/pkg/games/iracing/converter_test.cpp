// Conversion of telemetry files into stints: the real file value for value,
// sessions, batches, skipped records, attached setup and lap files, busy and
// damaged files.
#include "pkg/games/iracing/converter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cmath>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "pkg/base/hash.h"
#include "pkg/base/testing/child_process.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/games/iracing/attachments.h"
#include "pkg/games/iracing/channel_vars.h"
#include "pkg/games/iracing/recorder.h"
#include "pkg/games/iracing/testing/ibt_builder.h"
#include "pkg/ibtTelemetry/ibt.h"
#include "pkg/recording/stint_writer.h"

namespace kivo::iracing {
namespace {

using base::testing::ScratchDir;
using testing::Row;
using testing::SessionText;

// Passed as the lower and upper time bound of Store::Read, -kInf and kInf take in every sample of
// a stint whatever its session times are.
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::filesystem::path kRealFile = KIVO_FIXTURES_DIR "/iracing/redbullring-w13-offline.ibt";

// Names come back in the stint's own channel order, which the tests compare directly and also pass
// to Read to ask for every channel.
std::vector<std::string> Names(const recording::StintInfo& stint) {
  std::vector<std::string> names;
  for (const auto& channel : stint.Channels) names.push_back(channel.Name);
  return names;
}

// The value as the channel's type keeps it.
double AsStored(channels::Type type, double v) {
  // NaN leaves before the switch, since casting it to an integer is undefined and `NaN != 0` is
  // true, which would turn a missing value into a stored 1.
  if (std::isnan(v)) return v;
  switch (type) {
    case channels::Type::kBool:
      return v != 0 ? 1 : 0;
    case channels::Type::kI32:
      // The cast drops the fraction towards zero, so 2.7 becomes 2 and -2.7 becomes -2. The value
      // has to fit the type, as an out-of-range cast is undefined.
      return static_cast<double>(static_cast<std::int32_t>(v));
    case channels::Type::kI64:
      return static_cast<double>(static_cast<std::int64_t>(v));
    case channels::Type::kF32:
      // Going through float rounds as a 32-bit column does: 0.1 comes back as about 0.10000000149.
      // Without this step the exact comparison against the stored value would fail for most
      // fractions.
      return static_cast<double>(static_cast<float>(v));
    case channels::Type::kF64:
      return v;
  }
  return v;
}

class ConverterTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body but not TearDown, which is why TearDown checks store_
  // for null.
  void SetUp() override {
    recording::Options options;
    // The store keeps reading this clock, so clock_ has to outlive its work; TearDown closes the
    // store for that reason.
    options.Clock = &clock_;
    auto store = recording::Store::Open(dir_.path() / "store", options);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = *store;
    // 1716042600 seconds after the epoch is 2024-05-18 14:30:00 UTC, the moment that the expected
    // keys ending in 20240518-143000 spell out.
    clock_.SetWallTime(base::WallTime(std::chrono::seconds(1716042600)));
  }
  // A prune the conversion started must end before the fake clock it reads goes.
  void TearDown() override {
    if (store_) store_->Close();
  }
  // Each call builds a new converter over the same store, so what a second conversion knows of the
  // first can only come from the store.
  IbtConverter Converter() { return IbtConverter(store_, documents_, logger_, clock_); }
  std::filesystem::path SetupFolder(std::string_view car) { return documents_ / "iRacing" / "setups" / car; }
  // The ASSERTs return from this helper alone: the calling test is marked as failed but runs on.
  void WriteFile(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    auto file = base::File::CreateTruncate(path);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).has_value());
  }

  // The order of these members matters. documents_ is built from dir_, so dir_ must come first,
  // and as members are destroyed in reverse, the store goes before the logger, the clock and the
  // folder it lives in.
  ScratchDir dir_{"kivo-iracing"};
  std::filesystem::path documents_ = dir_.path() / "Documents";
  base::FakeClock clock_;
  std::shared_ptr<base::CapturingLogger> logger_ = std::make_shared<base::CapturingLogger>();
  std::shared_ptr<recording::Store> store_;
};

TEST_F(ConverterTest, TheRealFileConvertsValueForValue) {
  ASSERT_TRUE(Converter().Convert(kRealFile, "key-1").has_value());
  auto stints = store_->AllStints();
  ASSERT_EQ(stints.size(), 1u);
  const recording::StintInfo& stint = stints[0];
  EXPECT_EQ(stint.Sim, "iracing");
  EXPECT_EQ(stint.Source, "ibt");
  EXPECT_EQ(stint.SessionKey, "key-1");
  auto samples = store_->Read(stint, -kInf, kInf, Names(stint));
  ASSERT_TRUE(samples.ok()) << samples.error->message();

  auto file = ibtTelemetry::IbtFile::Open(kRealFile);
  ASSERT_TRUE(file.has_value());
  auto ibt = ibtTelemetry::ReadIbtFile(*file);
  ASSERT_TRUE(ibt.has_value());
  auto size = file->Size();
  // The expected values are read straight from the file with the telemetry library, so the stint
  // is checked against the raw records and not against the converter's own reading.
  const std::int64_t records = ibtTelemetry::RecordCount(*ibt, *size);
  std::vector<std::uint8_t> all;
  ASSERT_TRUE(ibtTelemetry::ReadRecords(*file, *ibt, 0, records, all).has_value());
  // All records lie back to back in one buffer, so record i starts at byte i * BufLen; the lambda
  // below cuts out that slice.
  const auto len = static_cast<std::size_t>(ibt->Header.BufLen);
  auto value = [&](std::size_t record, std::string_view name) {
    std::span<const std::uint8_t> bytes(all.data() + record * len, len);
    auto it = ibt->VarHeaders.find(std::string(name));
    // A variable the file lacks and a value that can't be read both give NaN, so the comparison
    // has a single form of "no value".
    if (it == ibt->VarHeaders.end()) return std::numeric_limits<double>::quiet_NaN();
    return ibtTelemetry::ValueAt(bytes, it->second, 0).value_or(std::numeric_limits<double>::quiet_NaN());
  };

  // Equal counts mean that no record was skipped, which lets sample i be compared with record i
  // below. One dropped record would shift every later row.
  ASSERT_EQ(samples.value.Times.size(), static_cast<std::size_t>(records));
  std::size_t compared = 0;
  for (const ChannelVar& row : ChannelVars()) {
    // Rows that aren't meant for files, and variables this file doesn't carry, have nothing to
    // compare. The counter after the loop keeps such skips from emptying the test.
    if (!row.Files || !ibt->VarHeaders.contains(std::string(row.Var))) continue;
    const std::string name(row.Channel.Name());
    ASSERT_TRUE(samples.value.Values.contains(name)) << name;
    const auto& column = samples.value.Values.at(name);
    for (std::size_t i = 0; i < static_cast<std::size_t>(records); ++i) {
      // The transform runs on the raw double and the narrowing to the channel's type comes last.
      // The other order would round before the transform and could change the last digits.
      const double want = AsStored(row.Channel.Type(), Apply(row.Transform, value(i, row.Var)));
      const double got = column[i];
      // NaN never equals itself, so two NaNs need their own test. All other values must match
      // exactly, with no tolerance.
      ASSERT_TRUE((std::isnan(want) && std::isnan(got)) || want == got)
          << name << " at record " << i << ": " << got << " != " << want;
    }
    ++compared;
  }
  // Without this the test would pass even if the loop had skipped every row.
  EXPECT_GT(compared, 40u);
  for (std::size_t i = 0; i < static_cast<std::size_t>(records); ++i) {
    ASSERT_EQ(samples.value.Times[i], value(i, "SessionTime")) << i;
  }
  EXPECT_EQ(samples.value.Values.at("lap").front(), 1);
  EXPECT_EQ(samples.value.Values.at("lapTime").front(), 0);
}

// The real file's stint, byte for byte, is the one conversions have always
// written: stored stints and their readers rely on the format.
TEST_F(ConverterTest, TheRealFileGivesTheSameBytesAsEver) {
  ASSERT_TRUE(Converter().Convert(kRealFile, "key-1").has_value());
  auto stints = store_->AllStints();
  ASSERT_EQ(stints.size(), 1u);
  std::string digest;
  // Directory order isn't specified, but the expected digest has 64 hex digits, the length of one
  // SHA-256. A second .rec file would append 64 more and fail the test, so it also proves that
  // there is just one.
  for (const auto& path : std::filesystem::recursive_directory_iterator(store_->Root())) {
    if (path.path().extension() != ".rec") continue;
    auto bytes = base::ReadFile(path.path());
    ASSERT_TRUE(bytes.has_value());
    for (std::uint8_t b : base::Sha256(*bytes)) digest += fmt::format("{:02x}", b);
  }
  EXPECT_EQ(digest, "0b1098e752e55dc448dad64babae3484fa605a7170f1dcfa94a03d87b2649408");
}

// Builds 1250 records: 700 of session 0 at 100.0 to 169.9 s, then 550 of session 1 from 10.0 s, so
// the time jumps back at the border. That is more than two batches of kBatchRecords (600), with
// the session change at 700 away from a multiple of 600.
std::vector<Row> TwoSessions() {
  std::vector<Row> rows;
  for (int i = 0; i < 1250; ++i) {
    Row r;
    r.SessionNum = i < 700 ? 0 : 1;
    r.SessionTime = i < 700 ? 100 + i * 0.1 : 10 + (i - 700) * 0.1;
    // The distance wraps every 100 records, so both sessions cross the line several times and the
    // lap number has to rise.
    r.LapDistPct = static_cast<float>(std::fmod(i * 0.01, 1.0));
    r.Speed = static_cast<float>(i);
    r.Gear = i % 6;
    rows.push_back(r);
  }
  // Two records that must be left out: one has no session time, the other repeats the time of the
  // record before it. Session 0 therefore keeps 700 - 2 = 698 samples.
  rows[10].SessionTime = std::numeric_limits<double>::quiet_NaN();
  rows[20].SessionTime = rows[19].SessionTime;
  return rows;
}

TEST_F(ConverterTest, TwoSessionsGiveTwoStintsWithTheirFiles) {
  const auto path = dir_.path() / "two.ibt";
  testing::WriteIbt(path, SessionText{}, TwoSessions(), 7);
  // The file sits in a subfolder of the car's setups folder, and the stint must still get its
  // bytes.
  WriteFile(SetupFolder("mercedesw13") / "race" / "baseline.sto", "setup bytes");
  const auto laps = documents_ / "iRacing" / "lapfiles" / "spielberg gp";
  WriteFile(laps / "004242_mercedesw13.blap", "best lap");
  WriteFile(laps / "004242_mercedesw13.olap", "old lap");
  // Ages the .olap to 1000 seconds after the epoch, which makes the .blap the newer of the car's
  // two lap files. The loop below expects the .blap alone.
  struct utimbuf old {
    1000, 1000
  };
  ASSERT_EQ(::utime((laps / "004242_mercedesw13.olap").c_str(), &old), 0);

  ASSERT_TRUE(Converter().Convert(path, "key-2").has_value());
  auto stints = store_->Stints("iracing", "key-2", 0);
  auto second = store_->Stints("iracing", "key-2", 1);
  ASSERT_EQ(stints.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(stints[0].CarID, 195);
  EXPECT_EQ(stints[0].CarName, "Mercedes W13");
  EXPECT_EQ(stints[0].TrackID, 268);
  EXPECT_EQ(stints[0].TrackName, "Red Bull Ring");
  EXPECT_EQ(stints[0].SimDate, 1716042600);
  EXPECT_EQ(stints[0].Constants, (std::map<std::string, double>{{"rpmRedline", 12000}, {"forwardGears", 8}}));
  EXPECT_EQ(stints[0].SessionWeather.Rubber, channels::Rubber::kModerateUsage);
  EXPECT_EQ(stints[0].RecordedAt, base::WallTime(std::chrono::seconds(1716042600)));
  // The order counts: the channels read from the file come first, then those the lap state machine
  // adds.
  std::vector<std::string> expected_channels{"speed", "gear", "lapDistance", "lap", "carState", "lapTime"};
  EXPECT_EQ(Names(stints[0]), expected_channels);

  // Each stint starts afresh: 698 samples from 100.0 s and 550 from 10.0 s, both at lap 1 with a
  // lap time of 0. State carried over from session 0 would show in the first sample of session 1.
  for (const auto& [stint, count, first_time] :
       {std::tuple{stints[0], 698u, 100.0}, std::tuple{second[0], 550u, 10.0}}) {
    auto samples = store_->Read(stint, -kInf, kInf, {"lap", "lapTime", "speed"});
    ASSERT_TRUE(samples.ok());
    EXPECT_EQ(samples.value.Times.size(), count);
    EXPECT_EQ(samples.value.Times.front(), first_time);
    EXPECT_EQ(samples.value.Values.at("lap").front(), 1);
    EXPECT_EQ(samples.value.Values.at("lapTime").front(), 0);
    EXPECT_GT(samples.value.Values.at("lap").back(), 1);

    auto files = store_->Files(stint);
    ASSERT_TRUE(files.ok());
    // Both stints of the file carry both attachments, the setup before the lap file.
    ASSERT_EQ(files.value.size(), 2u);
    const recording::AttachedFile& setup = files.value[0];
    // Type 1 is a setup with its bytes and type 2 a lap file; a setup known only by its name has
    // type 0 and empty Data, as the documents folder test shows.
    EXPECT_EQ(setup.Type, 1);
    EXPECT_EQ(setup.DisplayName, "baseline.sto");
    EXPECT_EQ(std::string(setup.Data.begin(), setup.Data.end()), "setup bytes");
    EXPECT_EQ(files.value[1].Type, 2);
    EXPECT_EQ(files.value[1].DisplayName, "004242_mercedesw13.blap");
    // SHA-256 of "best lap", from Python's hashlib.
    EXPECT_EQ(files.value[1].Name, "ad3d213d9a52405971ce931deb96a1a64e8249c1746d50b76e6e9e04232648d0.blap");
  }

  // The setup's name holds the hash of its comparison JSON, checked by an independent writer.
  auto files = store_->Files(stints[0]);
  const recording::AttachedFile& setup = files.value[0];
  // The stored setup data drops the update counter but keeps wear such as LastHotPressure. Only
  // the JSON behind the name leaves the wear out as well.
  EXPECT_EQ(setup.SetupData.find("UpdateCount"), std::string::npos);
  EXPECT_NE(setup.SetupData.find("LastHotPressure"), std::string::npos);
  EXPECT_NE(setup.SetupData.find("\\u003cfast\\u003e \\u0026 light"), std::string::npos) << setup.SetupData;
  const auto json_path = dir_.path() / "setup.json";
  WriteFile(json_path, setup.SetupData);
  base::testing::ChildProcess python(
      {"python3", KIVO_SOURCE_DIR "/kivo-desktop/pkg/games/iracing/testing/setup_hash.py", json_path.string()});
  const std::string hash = python.ReadAll().value_or("");
  // 64 hex digits and the line end the script prints. If the script gives no output, the length is
  // 0 and the test stops here, before substr is used.
  ASSERT_EQ(hash.size(), 65u) << hash;
  EXPECT_EQ(setup.Name, "195_" + hash.substr(0, 64) + ".sto");
}

TEST_F(ConverterTest, EveryLapSplitCountsALapThePitStallsToo) {
  // One second apart: the car comes in (1 is its pit stall, 2 the pit lane),
  // crosses the line in the pit lane and drives two more laps.
  struct Step {
    float d;
    std::int32_t surface;
  };
  // Surface 3 is every step outside the pits. The lap number goes up at index 3, on reaching the
  // stall, at index 7, where 0.99 wraps to 0.01 in the pit lane, and at index 10, at the next
  // wrap. Index 4 is still in the stall and must not count again.
  const Step steps[] = {{0.5f, 3},  {0.7f, 3},  {0.9f, 2}, {0.95f, 1}, {0.95f, 1}, {0.97f, 2},
                        {0.99f, 2}, {0.01f, 2}, {0.5f, 3}, {0.99f, 3}, {0.01f, 3}, {0.5f, 3}};
  std::vector<Row> rows;
  for (const Step& step : steps) {
    Row r;
    // The size before the push serves as the clock: the twelve rows run from 100 to 111 s.
    r.SessionTime = 100 + static_cast<double>(rows.size());
    r.LapDistPct = step.d;
    r.TrackSurface = step.surface;
    rows.push_back(r);
  }
  const auto path = dir_.path() / "pit.ibt";
  testing::WriteIbt(path, SessionText{}, rows);
  ASSERT_TRUE(Converter().Convert(path, "key-pit").has_value());
  auto stints = store_->Stints("iracing", "key-pit", 0);
  ASSERT_EQ(stints.size(), 1u);
  auto samples = store_->Read(stints[0], -kInf, kInf, {"lap", "carState", "lapTime"});
  ASSERT_TRUE(samples.ok());
  EXPECT_EQ(samples.value.Values.at("lap"), (std::vector<double>{1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4}));

  // The in-lap ends at the stall, the out-lap at the line: four laps, each its own number.
  std::vector<std::pair<std::int64_t, std::size_t>> laps;
  // The laps are rebuilt from the stored channels, as a reader of the stint would do it. Each pair
  // is a lap number and the index of its first sample, so {2, 3} is lap 2 starting at the stall.
  for (const recording::LapSpan& span : recording::Laps(samples.value)) laps.emplace_back(span.Number, span.First);
  EXPECT_EQ(laps, (std::vector<std::pair<std::int64_t, std::size_t>>{{1, 0}, {2, 3}, {3, 7}, {4, 10}}));
}

TEST_F(ConverterTest, TheSetupNameIgnoresWearAndFollowsTheSetup) {
  auto parse = [](std::string_view yaml) {
    // Decoding gives an optional inside a Result, so both layers are checked and then both are
    // dereferenced to reach the setup.
    auto decoded = irsdk::DecodeSessionInfo(irsdk::CleanSessionInfo(yaml));
    EXPECT_TRUE(decoded.has_value() && decoded->has_value());
    return (**decoded).CarSetup;
  };
  auto worn = parse("---\nCarSetup:\n Tires:\n  LF:\n   Pressure: 150 kPa\n   LastHotPressure: 170 kPa\n");
  auto fresh = parse("---\nCarSetup:\n UpdateCount: 9\n Tires:\n  LF:\n   Pressure: 150 kPa\n");
  auto other = parse("---\nCarSetup:\n Tires:\n  LF:\n   Pressure: 151 kPa\n");
  // With `true` SetupJson gives the comparison form, which leaves out LastHotPressure and
  // UpdateCount, so both texts come down to a pressure of 150 kPa. A real change, 151 kPa, must
  // still tell setups apart.
  EXPECT_EQ(*SetupJson(worn, true), *SetupJson(fresh, true));
  EXPECT_NE(*SetupJson(worn, true), *SetupJson(other, true));
  // UpdateCount is gone from the full form too, so it never reaches the stored data.
  EXPECT_EQ(*SetupJson(fresh, false), R"({"Tires":{"LF":{"Pressure":"150 kPa"}}})");
}

TEST_F(ConverterTest, SetupAndLapFileNamesFromTheFileStayInTheDocumentsFolder) {
  struct Case {
    SessionText text;
    std::string display;
    std::string warning;
  };
  SessionText climbing;
  // The display name is the last part of the path, with backslash and slash both taken as
  // separators: this gives secret.sto, and /etc/passwd gives passwd.
  climbing.SetupName = "..\\..\\secret.sto";
  SessionText absolute;
  absolute.SetupName = "/etc/passwd";
  SessionText car_up;
  // Here the folder name is at fault and not the setup's, so the display name stays baseline.sto
  // while nothing is read from disk.
  car_up.CarPath = "..";
  SessionText track_up;
  track_up.TrackName = "../../elsewhere";
  SessionText shipped;
  // A setup that comes with the sim is recorded by name alone, and the table expects no warning
  // for it.
  shipped.LoadType = "iracing";
  const Case cases[] = {
      {climbing, "secret.sto", "The setup's name isn't a file in the car's setups folder"},
      {absolute, "passwd", "The setup's name isn't a file in the car's setups folder"},
      {car_up, "baseline.sto", "A name in the session info isn't a plain file name"},
      {track_up, "baseline.sto", "A name in the session info isn't a plain file name"},
      {shipped, "baseline.sto", ""},
  };
  WriteFile(dir_.path() / "secret.sto", "secret");
  int n = 0;
  for (const Case& c : cases) {
    logger_->Clear();
    const std::string key = "case-" + std::to_string(n++);
    const auto path = dir_.path() / (key + ".ibt");
    // Each file a recording of its own: it starts at a session time of its own.
    const double t = n;
    // The session key is no part of the match for stints already held, so a new key alone wouldn't
    // do: with equal start times the later cases could be left out as held.
    testing::WriteIbt(path, c.text, {Row{t, 0}, Row{t + 1, 0}});
    ASSERT_TRUE(Converter().Convert(path, key).has_value());
    auto stints = store_->Stints("iracing", key, 0);
    ASSERT_EQ(stints.size(), 1u);
    auto files = store_->Files(stints[0]);
    ASSERT_TRUE(files.ok());
    // A refused name doesn't fail the conversion. The stint is still written, with one entry that
    // has the display name and no bytes.
    ASSERT_EQ(files.value.size(), 1u) << key;
    EXPECT_EQ(files.value[0].Type, 0) << key;
    EXPECT_EQ(files.value[0].DisplayName, c.display) << key;
    EXPECT_TRUE(files.value[0].Data.empty()) << key;
    // An empty warning only means that none is looked for; the log isn't checked for silence.
    if (!c.warning.empty()) {
      EXPECT_TRUE(logger_->Has(c.warning)) << key;
    }
  }
}

TEST_F(ConverterTest, AModifiedSetupIsReadFromCurrent) {
  SessionText modified;
  // The setup was changed after loading, so the bytes have to come from the car's -Current- file
  // and not from the file the setup is named after.
  modified.Modified = 1;
  WriteFile(SetupFolder("mercedesw13") / "-Current-", "current");
  const auto path = dir_.path() / "mod.ibt";
  testing::WriteIbt(path, modified, {Row{1, 0}});
  ASSERT_TRUE(Converter().Convert(path, "mod").has_value());
  auto files = store_->Files(store_->Stints("iracing", "mod", 0).at(0));
  ASSERT_EQ(files.value.size(), 1u);
  EXPECT_EQ(files.value[0].Type, 1);
  EXPECT_EQ(std::string(files.value[0].Data.begin(), files.value[0].Data.end()), "current");
}

TEST_F(ConverterTest, BusyGoneAndDamagedFiles) {
  const auto path = dir_.path() / "busy.ibt";
  testing::WriteIbt(path, SessionText{}, {Row{1, 0}});
  {
    // The sim holds the file it writes with a write lock.
    base::File writer = base::File::Adopt(::open(path.c_str(), O_RDWR | O_CLOEXEC), path.string());
    // The lock has to bind other descriptors of the same process too, since the conversion runs in
    // this very process and must see the file as busy.
    auto locked = writer.TryLock(base::File::Lock::kExclusive);
    ASSERT_TRUE(locked.has_value() && *locked);
    auto busy = Converter().Convert(path, "busy");
    ASSERT_FALSE(busy.has_value());
    EXPECT_TRUE(Is(busy.error(), kFileBusy)) << busy.error().message();
  }
  // The writer has gone out of scope and its lock with it. The same file and key now convert, so
  // the refused attempt left nothing behind that counts as held.
  EXPECT_TRUE(Converter().Convert(path, "busy").has_value());

  auto gone = Converter().Convert(dir_.path() / "gone.ibt", "gone");
  EXPECT_TRUE(Is(gone.error(), base::kNotFound));
  auto text = Converter().Convert(KIVO_FIXTURES_DIR "/iracing/not-telemetry.ibt", "text");
  // A file that isn't telemetry gives an error of its own, with a prefix that says which step
  // failed.
  EXPECT_TRUE(text.error().message().starts_with("reading it: ")) << text.error().message();
}

TEST_F(ConverterTest, AHugeRecordLengthAsksForNoHugeBuffer) {
  const auto path = dir_.path() / "huge.ibt";
  testing::WriteIbt(path, SessionText{}, {Row{1, 0}, Row{2, 0}});
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes.has_value());
  const std::int32_t huge = 0x7fffff00;
  // Overwrites the record length in the header with 2147483392, just under the largest 32-bit
  // signed value, while the file itself stays tiny.
  std::memcpy(bytes->data() + 36, &huge, 4);
  WriteFile(path, *bytes);
  auto converted = Converter().Convert(path, "huge");
  // Either result will do, an error or a success without a stint. What matters is that the call
  // returns without asking for a buffer of that length.
  if (converted) {
    EXPECT_TRUE(store_->Stints("iracing", "huge", 0).empty());
  }
}

TEST_F(ConverterTest, AStartDateBeyondTheClockTakesTheCurrentTime) {
  const auto path = dir_.path() / "far.ibt";
  double first = 1;
  // 2^40 seconds is some 34,800 years, and the second value has all 64 bits set. Neither may be
  // used as a recording time.
  for (std::uint64_t date : {std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    // Each another drive: undated files are told apart by what they hold.
    testing::WriteIbt(path, SessionText{}, {Row{first, 0}, Row{first + 1, 0}});
    first += 10;
    auto bytes = base::ReadFile(path);
    ASSERT_TRUE(bytes.has_value());
    // Replaces the eight bytes of the session start date in the finished file and leaves the rest
    // valid.
    std::memcpy(bytes->data() + 112, &date, 8);
    WriteFile(path, *bytes);
    const std::string key = "far-" + std::to_string(date);
    ASSERT_TRUE(Converter().Convert(path, key).has_value());
    auto stints = store_->Stints("iracing", key, 0);
    ASSERT_EQ(stints.size(), 1u);
    EXPECT_EQ(stints[0].RecordedAt, clock_.WallNow());
    // Moves the clock on, so the second file must take the new time and can't pass with the first
    // one's.
    clock_.SetWallTime(clock_.WallNow() + std::chrono::seconds(1));
  }
}

TEST_F(ConverterTest, AFileWithoutSessionTimesGivesNoStint) {
  const auto path = dir_.path() / "nan.ibt";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  testing::WriteIbt(path, SessionText{}, {Row{nan, 0}, Row{nan, 0}});
  auto converted = Converter().Convert(path, "nan");
  ASSERT_FALSE(converted) << "a file that gives no stint is not converted";
  // A record without a session time has no place in a stint. With all of them skipped the
  // conversion reports an error that counts the records, and the store stays empty.
  EXPECT_EQ(converted.error().message(), "it holds no laps to add: none of its 2 records has a session time");
  EXPECT_TRUE(store_->AllStints().empty());
}

TEST_F(ConverterTest, ImportKeysAreUtcUnlessTheFileHasASubsession) {
  SessionKeys keys(clock_);
  // The session info source always fails, which shows that an import needs no running sim.
  Recorder recorder([]() -> Result<SessionInfoPtr> { return Fail("no sim"); }, keys,
                    std::make_shared<IbtConverter>(store_, documents_, logger_, clock_), logger_, clock_);
  const auto path = dir_.path() / "import.ibt";
  testing::WriteIbt(path, SessionText{}, {Row{1, 0}});
  ASSERT_TRUE(recorder.Import(path).has_value());
  // The start date 1716042600 written out in UTC. A key in local time would differ from one
  // machine's time zone to the next.
  EXPECT_EQ(store_->Stints("iracing", "import-20240518-143000", 0).size(), 1u);

  SessionText official;
  official.SubSessionID = 71234567;
  const auto path2 = dir_.path() / "official.ibt";
  testing::WriteIbt(path2, official, {Row{1, 0}});
  ASSERT_TRUE(recorder.Import(path2).has_value());
  // A subsession number replaces the date: its decimal digits are the whole key.
  EXPECT_EQ(store_->Stints("iracing", "71234567", 0).size(), 1u);

  // Without a converter the recorder still exists, but it says it isn't implemented and refuses
  // the import with a plain message.
  Recorder shell([]() -> Result<SessionInfoPtr> { return Fail("no sim"); }, keys, nullptr, logger_, clock_);
  EXPECT_FALSE(shell.IsImplemented());
  EXPECT_EQ(shell.Import(path).error().message(), "recordings are unavailable");
}

TEST_F(ConverterTest, AFileWhoseStintsAreHeldAddsNothing) {
  SessionKeys keys(clock_);
  Recorder recorder([]() -> Result<SessionInfoPtr> { return Fail("no sim"); }, keys,
                    std::make_shared<IbtConverter>(store_, documents_, logger_, clock_), logger_, clock_);
  const std::vector<Row> rows = TwoSessions();
  const auto first_only = dir_.path() / "first.ibt";
  // The first 700 rows are exactly session 0, with the same first time, 100.0 s, as in the full
  // file; that is what makes the two stints match.
  testing::WriteIbt(first_only, SessionText{}, std::vector<Row>(rows.begin(), rows.begin() + 700));
  const auto path = dir_.path() / "two.ibt";
  testing::WriteIbt(path, SessionText{}, rows);

  // The file's first session recorded from the sim: only its second is added.
  ASSERT_TRUE(Converter().Convert(first_only, "local-20240518-143000").has_value());
  ASSERT_EQ(store_->AllStints().size(), 1u);
  ASSERT_TRUE(recorder.Import(path).has_value());
  ASSERT_EQ(store_->AllStints().size(), 2u);
  // The new stint stands under the import's key while session 0 stays under the local one, so one
  // file may end up spread over two keys.
  const std::vector<recording::StintInfo> added = store_->Stints("iracing", "import-20240518-143000", 1);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].Start, rows[700].SessionTime);

  // Then every stint is held: nothing is added, and the error says so.
  for (const std::string key : {"import-20240518-143000", "local-20240518-143000"}) {
    auto again = Converter().Convert(path, key);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(Is(again.error(), games::kAlreadyImported)) << again.error().message();
    EXPECT_EQ(store_->AllStints().size(), 2u);
  }
}

TEST_F(ConverterTest, AFileWithoutAStartDateIsHeldTooWhenImportedLater) {
  // Dated by the clock when it is converted, so the date is no match.
  ibtTelemetry::Layout layout = testing::TestLayout(SessionText{});
  // Zero means that the file has no start date.
  layout.DiskSubHeader.SessionStartDate = 0;
  std::vector<std::vector<std::uint8_t>> records;
  for (const Row& r : TwoSessions()) records.push_back(testing::Record(r));
  const auto path = dir_.path() / "undated.ibt";
  auto file = base::File::CreateTruncate(path);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->Write(ibtTelemetry::EncodeFile(layout, records)).has_value());

  ASSERT_TRUE(Converter().Convert(path, "import-20240518-143000").has_value());
  ASSERT_EQ(store_->AllStints().size(), 2u);
  // 26 hours later it is 2024-05-19 16:30 UTC, as the second key says. Both the date and the key
  // now differ from the first conversion, so only the content can give the match.
  clock_.SetWallTime(clock_.WallNow() + std::chrono::hours(26));
  auto again = Converter().Convert(path, "import-20240519-163000");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), games::kAlreadyImported)) << again.error().message();
  EXPECT_EQ(store_->AllStints().size(), 2u);
}

// The store's own files of a session folder that a conversion is writing.
bool Writing(const std::filesystem::path& root) {
  // The folder may not exist yet and files may vanish while another process writes. With an error
  // code the walk then ends and returns false, where the throwing form would abort the test.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != decltype(it)();
       it.increment(ec)) {
    if (it->path().string().ends_with(".tmp")) return true;
  }
  return false;
}

TEST_F(ConverterTest, AConversionKilledMidwayLeavesTheStoreReadable) {
  const auto path = dir_.path() / "long.ibt";
  // At 60 records a second this is about 55 minutes of driving, enough work for the parent to
  // catch the child while a .tmp file is there.
  std::vector<Row> rows(200'000);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].SessionTime = static_cast<double>(i) / 60;
  testing::WriteIbt(path, SessionText{}, rows);
  const auto root = dir_.path() / "killed-store";

  base::testing::ChildProcess child([&] {
    auto store = recording::Store::Open(root, {});
    // Killed while it converts: the result never comes.
    if (store) (void)IbtConverter(*store, {}, base::NullLogger(), base::RealClock()).Convert(path, "killed");
    return 0;
  });
  ASSERT_TRUE(child.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every millisecond until the first .tmp file shows up, and gives up after 30 seconds so
  // that a child that never writes can't hang the test.
  while (!Writing(root) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Noted before the kill: if the child had already finished, the test must fail and not pass
  // without having interrupted anything.
  const bool was_writing = Writing(root);
  (void)child.End(SIGKILL);  // killed midway on purpose: its status tells nothing
  EXPECT_TRUE(was_writing);

  auto reopened = recording::Store::Open(root, {});
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  // The list may be empty, but each stint that is listed must be readable.
  for (const auto& stint : (*reopened)->AllStints()) {
    EXPECT_TRUE((*reopened)->Read(stint, -kInf, kInf, {"lap"}).ok());
  }
  // SIGKILL gives the child no chance to tidy up, so the leftover .tmp files must be gone through
  // the reopening alone.
  EXPECT_FALSE(Writing(root));
  // The interrupted conversion must not count as held, or this one would fail as already imported.
  // The full 200,000 samples show that it started from the beginning.
  ASSERT_TRUE(IbtConverter(*reopened, {}, logger_, clock_).Convert(path, "again").has_value());
  auto again = (*reopened)->Stints("iracing", "again", 0);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ((*reopened)->Read(again[0], -kInf, kInf, {"lap"}).value.Times.size(), rows.size());
}

// A write that fails, early in a long stint or at the close of a short one,
// fails the conversion and leaves no stint behind. The file size limit
// (which binds root too) makes the writes fail; it stays in the child.
TEST_F(ConverterTest, AWriteErrorFailsTheConversionAndLeavesNoStint) {
  const auto long_file = dir_.path() / "long.ibt";
  std::vector<Row> rows(100'000);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].SessionTime = static_cast<double>(i) / 60;
  testing::WriteIbt(long_file, SessionText{}, rows);
  for (const std::filesystem::path& path : {kRealFile, long_file}) {
    const auto root = dir_.path() / ("full-" + path.stem().string());
    base::testing::ChildProcess child([&] {
      // Past the size limit a write raises SIGXFSZ, which ends the process by default. Ignored, it
      // lets the write return an error that the conversion can pass on.
      std::signal(SIGXFSZ, SIG_IGN);
      auto store = recording::Store::Open(root, {});
      if (!store) return 2;
      // Each file may grow to 65,536 bytes. The store is opened first, so the limit hits the
      // conversion's writes and not the opening.
      rlimit limit{1 << 16, 1 << 16};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto done = IbtConverter(*store, {}, base::NullLogger(), base::RealClock()).Convert(path, "full");
      // The exit status carries the result to the parent: 0 for the failure that is wanted, 1 for
      // a conversion that went through, 2 for a store that didn't open.
      return done ? 1 : 0;
    });
    ASSERT_TRUE(child.started());
    auto status = child.Wait();
    ASSERT_TRUE(status.has_value()) << path;
    // A child ended by a signal has no exit status to trust, so a crash is told apart from a
    // conversion that failed in order.
    ASSERT_TRUE(WIFEXITED(*status)) << path;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << path << ": the conversion should have failed";
    // Checked before the store is opened again, because opening clears leftovers. The failed
    // conversion must have removed its own .tmp files.
    EXPECT_FALSE(Writing(root)) << path;
    auto reopened = recording::Store::Open(root, {});
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    EXPECT_TRUE((*reopened)->AllStints().empty()) << path;
  }
}

}  // namespace
}  // namespace kivo::iracing
