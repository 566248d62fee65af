/*
 * Runs KeptLaps against a real scratch folder and a fake clock, and CheckLapRecord against whole
 * and damaged records. The fixture's laps differ by stint name: KeepAll writes one file per name,
 * and the send callbacks read the name back out of the record bytes, so order and ownership can be
 * compared as lists of strings. Tests that send also look at Count afterwards, because what stays
 * on disk matters as much as what went out.
 */
#include "pkg/services/telemetryupload/kept_laps.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/logger.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/services/telemetryupload/delivery.h"
#include "pkg/services/telemetryupload/testing/sample_laps.h"
#include "pkg/services/telemetryupload/upload_record.h"

namespace kivo::telemetryupload {
namespace {

// A lap's upload record, told apart by its stint name.
kivotelemetry::Bytes Record(std::string_view name) {
  kivotelemetry::Lap lap = testing::FullLap();
  lap.StintName = std::string(name);
  kivotelemetry::Bytes record;
  EXPECT_TRUE(ParseLap(record, lap, *base::NullLogger()));
  return record;
}

// The stint name lies right after the session id, which follows the fixed-size header. The header
// is used without a check, so the record must have one that parses.
std::string NameOf(const kivotelemetry::Bytes& record) {
  auto head = kivotelemetry::ReadHeader(record);
  const std::size_t at = kivotelemetry::kHeaderSize + head->SessionIdLen;
  return {record.begin() + static_cast<std::ptrdiff_t>(at),
          record.begin() + static_cast<std::ptrdiff_t>(at + head->StintNameLen)};
}

class KeptLapsTest : public ::testing::Test {
 protected:
  // Keeps the laps one second apart, so that they go out in this order.
  void KeepAll(std::initializer_list<std::string_view> names, std::string_view owner) {
    for (std::string_view name : names) {
      ASSERT_TRUE(kept_.Keep(Record(name), owner));
      // File names begin with the clock's nanoseconds and end in a random part. If the clock stood
      // still, the random part would decide the order.
      clock_.SetWallTime(clock_.WallNow() + std::chrono::seconds(1));
    }
  }
  // The stint names `owner`'s laps went out with, each sent fine.
  std::vector<std::string> SendAll(std::string_view owner) {
    std::vector<std::string> sent;
    kept_.SendAll(
        owner,
        [&](const kivotelemetry::Bytes& record) -> Result<void> {
          sent.push_back(NameOf(record));
          return {};
        },
        [] { return true; });
    return sent;
  }

  // kept_ is built from dir_ and clock_, so it has to be declared after both.
  base::testing::ScratchDir dir_;
  base::FakeClock clock_;
  KeptLaps kept_{dir_.path() / "live-laps", clock_};
};

TEST_F(KeptLapsTest, SendsOldestFirstDropsTheGivenUpAndStopsAtAFailure) {
  KeepAll({"a", "b", "c", "d"}, "user-1");
  ASSERT_EQ(kept_.Count(), 4u);

  std::vector<std::string> tried;
  // "a" is sent and removed, "b" is given up and removed without being counted, and "c" fails and
  // ends the run before "d" is tried. That leaves a count of 1 and two files.
  auto send = [&](const kivotelemetry::Bytes& record) -> Result<void> {
    tried.push_back(NameOf(record));
    if (tried.back() == "b") return Fail(Error(kUploadDropped));
    if (tried.back() == "c") return Fail("connection refused");
    return {};
  };
  auto first = kept_.SendAll("user-1", send, [] { return true; });
  EXPECT_EQ(first.Count, 1);
  ASSERT_TRUE(first.Failure);
  EXPECT_EQ(first.Failure->message(), "connection refused");
  EXPECT_EQ(tried, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(kept_.Count(), 2u);

  // go_on is asked before a lap is read, so a false answer at the start means send is never
  // called.
  tried.clear();
  EXPECT_EQ(kept_.SendAll("user-1", send, [] { return false; }).Count, 0);
  EXPECT_TRUE(tried.empty());
  EXPECT_EQ(SendAll("user-1"), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(kept_.Count(), 0u);
}

TEST_F(KeptLapsTest, ALapGoesOnlyToItsOwnerAndSignedOutLapsToTheFirstToClaimThem) {
  KeepAll({"first's"}, "user-1");
  KeepAll({"signed out"}, "");
  KeepAll({"second's"}, "user-2");
  EXPECT_EQ(kept_.Count(), 3u);
  EXPECT_TRUE(SendAll("").empty()) << "nobody signed in";
  EXPECT_TRUE(SendAll("user-3").empty());

  // user-2 claims first and takes the signed-out lap, so user-1's later claim finds nothing to
  // move.
  ASSERT_TRUE(kept_.Claim("user-2"));
  ASSERT_TRUE(kept_.Claim("user-1"));
  EXPECT_EQ(SendAll("user-1"), (std::vector<std::string>{"first's"}));
  // Claiming renames the file into another folder under the same name, so the signed-out lap, kept
  // a second earlier, still goes first.
  EXPECT_EQ(SendAll("user-2"), (std::vector<std::string>{"signed out", "second's"}));
  EXPECT_EQ(kept_.Count(), 0u);
}

TEST_F(KeptLapsTest, TheFolderAndTheLapsAreTheUsersAlone) {
  // The folder exists beforehand with wide permissions, which shows that Keep narrows a folder it
  // did not create.
  std::filesystem::create_directories(dir_.path() / "live-laps");
  std::filesystem::permissions(dir_.path() / "live-laps", std::filesystem::perms::all);
  KeepAll({"a"}, "user-1");
  auto mode = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir_.path() / "live-laps"), 0700u);
  // "user-1" byte by byte in hex: 75 73 65 72 2d 31.
  const std::filesystem::path mine = dir_.path() / "live-laps" / "u-757365722d31";
  EXPECT_EQ(mode(mine), 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(mine)) EXPECT_EQ(mode(entry.path()), 0600u);
}

TEST_F(KeptLapsTest, ARecordLargerThanALapCanBeIsNotKept) {
  kivotelemetry::Bytes big = Record("a");
  // One byte over the limit. Keep compares the size before it touches the disk, so nothing is left
  // to count.
  big.resize(kMaxKeptLapBytes + 1);
  EXPECT_FALSE(kept_.Keep(big, "user-1"));
  EXPECT_EQ(kept_.Count(), 0u);
}

TEST(CheckLapRecord, TakesWhatParseLapWritesAndNothingCutOrAltered) {
  const kivotelemetry::Bytes record = Record("a");
  EXPECT_TRUE(CheckLapRecord(record));
  kivotelemetry::Lap bare = testing::EmptyLap();
  kivotelemetry::Bytes empty;
  ASSERT_TRUE(ParseLap(empty, bare, *base::NullLogger()));
  EXPECT_TRUE(CheckLapRecord(empty)) << "a lap without channels has no telemetry";

  auto altered = [&](std::size_t at, std::uint8_t value) {
    kivotelemetry::Bytes copy = record;
    copy[at] = value;
    return copy;
  };
  // The 1 is the length of the stint name "a"; the files follow it, and the telemetry follows the
  // encoded files.
  const std::size_t files_at = kivotelemetry::kHeaderSize + testing::FullLap().SessionId.size() + 1;
  const std::size_t telemetry_at = files_at + ParseFiles(testing::FullLap().Files)->size();
  const struct {
    const char* name;
    kivotelemetry::Bytes bytes;
  } bad[] = {
      {"empty", {}},
      {"head only", {record.begin(), record.begin() + kivotelemetry::kHeaderSize}},
      {"cut short", {record.begin(), record.end() - 1}},
      {"another version", altered(1, 2)},
      {"another compression", altered(56, 1)},
      {"a file longer than the record", altered(files_at + 6, 0x7f)},
      {"telemetry not gzip", altered(telemetry_at, 0)},
  };
  // Confirms the one-byte name that the offsets above were computed with.
  ASSERT_EQ(NameOf(record), "a");
  for (const auto& c : bad) EXPECT_FALSE(CheckLapRecord(c.bytes)) << c.name;
}

}  // namespace
}  // namespace kivo::telemetryupload
