/*
 * Pins the bytes that a lap and a session file turn into before upload. A record is a 133-byte
 * head, the session id, the stint name, the files and then the compressed telemetry, and ParseLap
 * puts it after whatever the buffer already holds. The tests read the head back and compare the
 * later sections with what ParseFiles and ParseTelemetry give on their own. Laps that can't be
 * written must fail with an exact message and leave the buffer as it was.
 */
#include "pkg/services/telemetryupload/upload_record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

#include "pkg/kivotelemetry/gzip.h"
#include "pkg/kivotelemetry/pack.h"
#include "pkg/services/telemetryupload/testing/sample_laps.h"

namespace kivo::telemetryupload {
namespace {

using testing::DoubleChannel;
using testing::EmptyLap;
using testing::FullLap;
using testing::IntChannel;

// Big-endian read: b[at] is the highest byte. The caller makes sure that at + 3 is inside the
// buffer.
std::uint32_t U32At(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST(UploadRecord, EmptyLapIsHeadAndSessionIdOnly) {
  base::CapturingLogger log;
  Bytes record;
  ASSERT_TRUE(ParseLap(record, EmptyLap(), log));
  ASSERT_EQ(record.size(), 133 + std::string("lmu-session-7").size());
  auto head = kivotelemetry::ReadHeader(record);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Version, 3);  // the lap's own version 2 is not written
  EXPECT_EQ(head->TelemetryCompression, 2);
  EXPECT_EQ(head->NumFiles, 0);
  EXPECT_EQ(head->StintNameLen, 0);
  EXPECT_EQ(head->SessionIdLen, 13);
  EXPECT_EQ(head->ContentLen, record.size());
  EXPECT_EQ(std::string(record.begin() + 133, record.end()), "lmu-session-7");
  EXPECT_TRUE(log.Has("Lap has no telemetry channels"));
  // A float NaN is written as the 32-bit pattern it converts to.
  EXPECT_EQ(U32At(record, 24), std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN()));
}

TEST(UploadRecord, FullLapAppendsAfterWhatTheBufferHeld) {
  const kivotelemetry::Lap lap = FullLap();
  // Two bytes stand in the buffer first, so a ParseLap that cleared it or counted them in
  // ContentLen would fail below.
  Bytes record = {0xAA, 0xBB};
  ASSERT_TRUE(ParseLap(record, lap, *base::NullLogger()));
  const Bytes body(record.begin() + 2, record.end());
  auto head = kivotelemetry::ReadHeader(body);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->ContentLen, body.size());
  EXPECT_EQ(head->NumFiles, 2);

  auto files = ParseFiles(lap.Files);
  ASSERT_TRUE(files);
  std::size_t at = 133 + lap.SessionId.size() + lap.StintName.size();
  EXPECT_EQ(Bytes(body.begin() + at, body.begin() + at + files->size()), *files);
  at += files->size();

  auto plain = ParseTelemetry(lap.Telemetry, *base::NullLogger());
  ASSERT_TRUE(plain);
  // The telemetry has no end mark here: it is everything after the files. It was packed and then
  // compressed, so the two steps are undone in reverse.
  auto unzipped = kivotelemetry::Uncompressed(std::span(body).subspan(at));
  ASSERT_TRUE(unzipped);
  EXPECT_EQ((*unzipped)[0], 3);
  auto unpacked = kivotelemetry::Unpacked(*unzipped);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*unpacked, *plain);
}

TEST(UploadRecord, TelemetryLayout) {
  const kivotelemetry::Lap lap = FullLap();
  auto plain = ParseTelemetry(lap.Telemetry, *base::NullLogger());
  ASSERT_TRUE(plain);
  // Three channels of 20, 40 and 40 bytes make 100, so the whole is 7 + 210 + 100 = 317 bytes, and
  // ContentLen, which leaves out the first 7, is 310.
  const std::size_t data = 5 * 4 + 5 * 8 + 5 * 8;
  ASSERT_EQ(plain->size(), 7 + 3 * 70 + data);
  auto th = kivotelemetry::ReadTelemetryHeader(*plain);
  ASSERT_TRUE(th);
  EXPECT_EQ(th->Version, 1);
  EXPECT_EQ(th->NumChannels, 3);
  EXPECT_EQ(th->ContentLen, 3 * 70 + data);
  EXPECT_EQ(Bytes(plain->end() - 40, plain->end()), lap.Telemetry[2].Data);
}

TEST(UploadRecord, BadLapsFailAndWriteNothing) {
  struct Case {
    const char* name;
    void (*change)(kivotelemetry::Lap&);
    std::string error;
  };
  // The repeated name is reported at its padded width: "gear" and 28 NULs are 32 bytes. The NULs
  // are added as a std::string because a plain literal would end at the first one.
  const Case cases[] = {
      {"repeated channel", [](kivotelemetry::Lap& l) { l.Telemetry.push_back(IntChannel("gear", {0})); },
       "Duplicate channel name 'gear" + std::string(28, '\0') + "'"},
      {"short data", [](kivotelemetry::Lap& l) { l.Telemetry[1].Data.pop_back(); },
       "Incorrect data length for fuelLevel. Expected 40, got 39."},
      {"long session id", [](kivotelemetry::Lap& l) { l.SessionId.assign(65536, 's'); },
       "session id is 65536 bytes, over 65535"},
      {"long stint name", [](kivotelemetry::Lap& l) { l.StintName.assign(70000, 'n'); },
       "stint name is 70000 bytes, over 65535"},
      {"long file name", [](kivotelemetry::Lap& l) { l.Files[0].Name.assign(65536, 'f'); },
       "file name is 65536 bytes, over 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivotelemetry::Lap lap = FullLap();
    c.change(lap);
    // Earlier content must survive a failure, even one found after part of the lap has been
    // handled.
    Bytes record = {1, 2, 3};
    auto parsed = ParseLap(record, lap, *base::NullLogger());
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
    EXPECT_EQ(record, (Bytes{1, 2, 3}));
  }
}

TEST(UploadRecord, LongestTextsStillFit) {
  kivotelemetry::Lap lap = EmptyLap();
  // 65535 is the most a 16-bit length can hold; the next test case up, 65536, is refused above.
  // The record is then 133 + 131070 = 131203 bytes.
  lap.SessionId.assign(65535, 's');
  lap.StintName.assign(65535, 'n');
  Bytes record;
  ASSERT_TRUE(ParseLap(record, lap, *base::NullLogger()));
  auto head = kivotelemetry::ReadHeader(record);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->SessionIdLen, 65535);
  EXPECT_EQ(head->StintNameLen, 65535);
  EXPECT_EQ(record.size(), 133u + 2 * 65535);
}

TEST(UploadRecord, SessionFileUpload) {
  const kivotelemetry::FileDataV2 file = testing::Lapfile();
  auto bytes = SessionFileUpload({.SimId = 2, .CarId = 0x1234, .TrackId = 0xBEEF}, "abc", file);
  ASSERT_TRUE(bytes);
  // Big-endian 16-bit numbers: 2 is the SimId, then CarId and TrackId, then the key's length 3
  // before its three letters.
  const Bytes head = {0x00, 0x01, 0x00, 0x02, 0x12, 0x34, 0xBE, 0xEF, 0x00, 0x03, 'a', 'b', 'c'};
  ASSERT_GT(bytes->size(), head.size());
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + head.size()), head);
  auto file_bytes = file.GetBytes();
  ASSERT_TRUE(file_bytes);
  EXPECT_EQ(Bytes(bytes->begin() + head.size(), bytes->end()), *file_bytes);

  auto too_long = SessionFileUpload({}, std::string(65536, 'k'), file);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "session key is 65536 bytes, over 65535");
}

TEST(UploadRecord, NoFilesGiveNoBytes) {
  auto files = ParseFiles({});
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

}  // namespace
}  // namespace kivo::telemetryupload
