// One lap ready for upload, its attached files, and the fixed head of the
// lap upload record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/channels/weather.h"
#include "pkg/kivotelemetry/format.h"

namespace kivo::kivotelemetry {

// Weather measured during a lap, in the units of the channels of the same
// names; Le Mans Ultimate laps carry all zeros.
struct LapWeather {
  std::int32_t Skies = 0;
  float TrackTemp = 0;
  float AirTemp = 0;
  float AirPressure = 0;
  float WindVel = 0;
  float WindDir = 0;
  float RelativeHumidity = 0;
  float FogLevel = 0;
};

// Bits of Lap::Flags; the overlays use the same values for the laps they show.
inline constexpr std::int64_t LapIncomplete = 2;  // not timed from line to line
inline constexpr std::int64_t LapInLap = 4;       // ends entering the pit stall
inline constexpr std::int64_t LapOutLap = 8;      // leaves the pit stall
inline constexpr std::int64_t LapOffTrack = 16;   // went off track during the lap
inline constexpr std::int64_t LapContact = 32;    // contact during the lap

// A file attached to a lap or session (FileType 1 setup, 2 and 3 lapfiles).
struct FileDataV2 {
  std::string Name;
  std::string DisplayName;
  std::uint16_t FileCompression = 0;
  std::uint16_t FileType = 0;
  std::string SetupData;
  Bytes Data;

  // The upload bytes, big-endian: u16 lengths of Name, DisplayName and
  // SetupData, u32 length of Data, u16 FileType, u16 FileCompression, then
  // the four fields' bytes one after the other. The argument does not change
  // the result (callers pass 0). Fails, rather than writing a wrapped
  // length, when a text is over 65535 bytes or Data over 4294967295 bytes.
  Result<Bytes> GetBytes(std::uint16_t unused = 0) const;
};

struct Lap {
  std::uint16_t Version = 0;  // set by the writer: 2 Le Mans Ultimate laps, 3 laps from recordings
  std::uint16_t SimId = 0;    // iRacing 2, Le Mans Ultimate 3
  std::uint16_t CarId = 0;    // standardised ids
  std::uint16_t TrackId = 0;
  double StartTime = 0;       // s on the writer's clock: session time (version 2) or Unix time (version 3)
  double LapTime = 0;         // s
  float FuelAtStart = 0;      // l
  float FuelAtEnd = 0;        // l
  std::int64_t Flags = 0;     // Lap* bits
  std::int64_t SimDate = 0;   // in-sim date, Unix s
  std::int64_t RealDate = 0;  // when the lap was driven, Unix s
  LapWeather Weather;
  channels::SessionWeather SessionWeather;
  std::vector<FileDataV2> Files;
  std::vector<ChannelWithData> Telemetry;
  std::string SessionId;  // the session the lap belongs to, in the writer's own form
  std::string StintName;
  // The sim's own names, for the activity list; not part of the upload record.
  std::string CarName;
  std::string TrackName;
};

inline constexpr std::size_t kHeaderSize = 133;

// The fixed head of a lap upload record: 133 bytes, big-endian, no padding.
// How the record is filled and sent belongs to telemetry upload.
struct Header {
  std::uint16_t Version = 0;
  std::uint16_t SimId = 0;
  std::uint16_t CarId = 0;
  std::uint16_t TrackId = 0;
  double StartTime = 0;
  double LapTime = 0;
  float FuelAtStart = 0;
  float FuelAtEnd = 0;
  std::int64_t LapFlags = 0;
  std::int64_t InSimDate = 0;
  std::int64_t RealDate = 0;
  std::uint8_t TelemetryCompression = 0;
  kivotelemetry::LapWeather LapWeather;     // 32 bytes
  channels::SessionWeather SessionWeather;  // 34 bytes
  std::uint16_t SessionIdLen = 0;
  std::uint16_t StintNameLen = 0;
  std::uint16_t NumFiles = 0;
  std::uint32_t ContentLen = 0;
};

void AppendHeader(Bytes& out, const Header& header);
// Reads the head from the start of `bytes`; fails when fewer than 133 bytes are given.
Result<Header> ReadHeader(std::span<const std::uint8_t> bytes);

}  // namespace kivo::kivotelemetry
