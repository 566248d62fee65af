/*
 * Pins the exact bytes that attached files and the lap header take in an upload. The file tests
 * compare GetBytes with bytes written out by hand and probe the limit of its 16-bit lengths. The
 * header test fills a Header, checks AppendHeader's output at fixed offsets, then reads the same
 * bytes back with ReadHeader, so both directions must agree on one layout.
 */
#include "pkg/kivotelemetry/lap.h"

#include <cmath>

#include <gtest/gtest.h>

namespace kivo::kivotelemetry {
namespace {

TEST(FileDataTest, BytesOfASmallFile) {
  FileDataV2 file;
  file.FileType = 2;
  file.FileCompression = 1;
  file.Data = {0xAA, 0xBB, 0xCC};
  auto bytes = file.GetBytes(0);
  ASSERT_TRUE(bytes);
  // The first six bytes are the three empty text lengths, then come 0,0,0,3 for Data, FileType 2
  // and FileCompression 1.
  EXPECT_EQ(*bytes, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 1, 0xAA, 0xBB, 0xCC}));

  file.Name = "setup.sto";
  file.DisplayName = "Race";
  file.SetupData = "{}";
  bytes = file.GetBytes(7);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 14u + 9 + 4 + 2 + 3);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 6), (Bytes{0, 9, 0, 4, 0, 2}));
  // The texts start after the 14 bytes of fixed fields and take 9 + 4 + 2 = 15 bytes, so they end
  // at offset 29, where Data begins.
  EXPECT_EQ(std::string(bytes->begin() + 14, bytes->begin() + 29), "setup.stoRace{}");
}

TEST(FileDataTest, TextTooLongForItsLengthFieldFails) {
  FileDataV2 file;
  file.SetupData.assign(65535, 'x');
  auto at_limit = file.GetBytes();
  ASSERT_TRUE(at_limit);
  // Bytes 4 and 5 hold the length of SetupData; 65535 is 0xFFFF, the largest value they can carry.
  EXPECT_EQ((*at_limit)[4], 0xFF);
  EXPECT_EQ((*at_limit)[5], 0xFF);

  file.SetupData.push_back('x');
  auto over = file.GetBytes();
  ASSERT_FALSE(over) << "a wrapped length would corrupt the upload record";
  EXPECT_EQ(over.error().message(), "setup data is 65536 bytes, over 65535");

  FileDataV2 named;
  named.Name.assign(70000, 'n');
  EXPECT_FALSE(named.GetBytes());
  FileDataV2 displayed;
  displayed.DisplayName.assign(65536, 'd');
  EXPECT_FALSE(displayed.GetBytes());
}

TEST(HeaderTest, LayoutIs133BigEndianBytes) {
  Header h;
  h.Version = 3;
  h.SimId = 2;
  h.CarId = 0x0102;
  h.TrackId = 0x0304;
  h.StartTime = 1.5;
  h.LapTime = 90.25;
  h.FuelAtStart = std::nanf("");
  h.FuelAtEnd = 10;
  h.LapFlags = 2 | 16;
  h.InSimDate = -1;
  h.RealDate = 1700000000;
  h.TelemetryCompression = 2;
  h.LapWeather.Skies = 1;
  h.LapWeather.FogLevel = 0.5f;
  h.SessionWeather.WeatherType = channels::WeatherType::kRealistic;
  h.SessionWeather.DynamicTrack = channels::OffOn::kOn;
  h.SessionWeather.TrackCleanup = channels::OffOn::kOff;
  h.SessionWeather.Skies = channels::SessionSkies::kClear;
  h.SessionWeather.Rubber = channels::Rubber::kCarryOver;
  h.SessionIdLen = 5;
  h.StintNameLen = 6;
  h.NumFiles = 7;
  h.ContentLen = 0x01020304;
  Bytes out;
  AppendHeader(out, h);
  ASSERT_EQ(out.size(), kHeaderSize);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0, 3, 0, 2, 1, 2, 3, 4}));
  EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 16), (Bytes{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(out[56], 2) << "TelemetryCompression";
  EXPECT_EQ(Bytes(out.begin() + 57, out.begin() + 61), (Bytes{0, 0, 0, 1})) << "LapWeather.Skies";
  // LapWeather starts at 57 and FogLevel follows seven 4-byte fields, so it sits at 57 + 28 = 85.
  EXPECT_EQ(Bytes(out.begin() + 85, out.begin() + 89), (Bytes{0x3F, 0, 0, 0})) << "LapWeather.FogLevel";
  EXPECT_EQ(Bytes(out.begin() + 89, out.begin() + 97), (Bytes{0, 0, 0, 6, 2, 1, 0, 0}));
  EXPECT_EQ(Bytes(out.begin() + 99, out.begin() + 103), (Bytes{0x7F, 0xC0, 0, 0})) << "unknown AirTemp is NaN";
  EXPECT_EQ(Bytes(out.begin() + 119, out.begin() + 133), (Bytes{0, 0, 0, 9, 0, 5, 0, 6, 0, 7, 1, 2, 3, 4}));

  auto back = ReadHeader(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TrackId, 0x0304);
  EXPECT_EQ(back->LapTime, 90.25);
  // NaN never equals itself, so this needs isnan where the other fields use EXPECT_EQ.
  EXPECT_TRUE(std::isnan(back->FuelAtStart));
  EXPECT_EQ(back->InSimDate, -1);
  EXPECT_EQ(back->LapWeather.FogLevel, 0.5f);
  EXPECT_TRUE(channels::SameWeather(back->SessionWeather, h.SessionWeather));
  EXPECT_EQ(back->ContentLen, 0x01020304u);
  // One byte short of the full header must be refused rather than read in part.
  EXPECT_FALSE(ReadHeader(std::span(out).first(132)));
}

}  // namespace
}  // namespace kivo::kivotelemetry
