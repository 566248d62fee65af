// Laps with known values for the upload record's tests and for the program
// that writes records for the independent decoder. Header-only.
#pragma once

#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "pkg/kivotelemetry/format.h"
#include "pkg/kivotelemetry/lap.h"

namespace kivo::telemetryupload::testing {

// A head named and scaled as the format catalogue has the channel.
inline kivotelemetry::Channel Head(std::string_view name, std::uint16_t type, std::uint16_t len, std::size_t n) {
  // The two addresses, NextAddr and DataPtr, are not set here, because they depend on the other
  // channels; Addressed fills them in. `n` counts samples, not bytes, and `len` is the size of one
  // sample.
  const kivotelemetry::ChannelFormat format = kivotelemetry::FormatOf(name);
  kivotelemetry::Channel c;
  c.SetName(name);
  c.SetUnit(format.Unit);
  c.NData = static_cast<std::uint32_t>(n);
  c.DataType = type;
  c.DataLen = len;
  c.Freq = 60;
  c.Shift = format.Shift;
  c.Mul = format.Mul;
  c.Scale = format.Scale;
  c.Dps = format.Dps;
  return c;
}

// Each value becomes four bytes, lowest first, by shifting, so the result does not depend on the
// machine's byte order. 3 gives 3, 0, 0, 0 and -1 gives four bytes of 255.
inline kivotelemetry::ChannelWithData IntChannel(std::string_view name, const std::vector<std::int32_t>& values) {
  kivotelemetry::ChannelWithData c{.Channel = Head(name, kivotelemetry::kDataTypeInt, 4, values.size()), .Data = {}};
  c.Data.resize(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The unsigned copy keeps the bit pattern of negative values and makes the shifts plain.
    const auto u = static_cast<std::uint32_t>(values[i]);
    for (int b = 0; b < 4; ++b) c.Data[i * 4 + b] = static_cast<std::uint8_t>(u >> (8 * b));
  }
  return c;
}

inline kivotelemetry::ChannelWithData DoubleChannel(std::string_view name, const std::vector<double>& values) {
  kivotelemetry::ChannelWithData c{.Channel = Head(name, kivotelemetry::kDataTypeFloat, 8, values.size()), .Data = {}};
  c.Data.resize(values.size() * 8);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint64_t u;
    // Copies the bits of the double; a cast would convert the number instead.
    std::memcpy(&u, &values[i], 8);
    for (int b = 0; b < 8; ++b) c.Data[i * 8 + b] = static_cast<std::uint8_t>(u >> (8 * b));
  }
  return c;
}

// Sets the heads' addresses as a lap builder does: heads after the 7-byte
// telemetry head, then the data in channel order.
inline std::vector<kivotelemetry::ChannelWithData> Addressed(std::vector<kivotelemetry::ChannelWithData> channels) {
  // With FullLap's three channels the data starts at 7 + 70 * 3 = 217. Five 4-byte gears take 20
  // bytes, so fuelLevel starts at 237, and its five doubles put time at 277.
  std::uint32_t data = static_cast<std::uint32_t>(7 + 70 * channels.size());
  for (std::size_t j = 0; j < channels.size(); ++j) {
    // The address just past this channel's own head. For the last channel no head follows, and the
    // value equals the start of the data.
    channels[j].Channel.NextAddr = static_cast<std::uint32_t>(7 + 70 * (j + 1));
    channels[j].Channel.DataPtr = data;
    data += static_cast<std::uint32_t>(channels[j].Data.size());
  }
  return channels;
}

// A lap without files, stint name or channels, as Le Mans Ultimate writes it.
inline kivotelemetry::Lap EmptyLap() {
  kivotelemetry::Lap lap;
  lap.Version = 2;
  lap.SimId = 3;
  lap.CarId = 17;
  lap.TrackId = 42;
  lap.StartTime = 1234.5;
  lap.LapTime = 98.25;
  // NaN stands for an unknown fuel level. It is unequal to itself, so a test has to check it with
  // isnan or by its bytes.
  lap.FuelAtStart = std::numeric_limits<float>::quiet_NaN();
  lap.FuelAtEnd = std::numeric_limits<float>::quiet_NaN();
  lap.SessionWeather = channels::UnknownSessionWeather();
  lap.SessionId = "lmu-session-7";
  return lap;
}

// Every field set, two files and three channels.
inline kivotelemetry::Lap FullLap() {
  // Fields of the same type mostly get different values, so that two swapped fields show up in a
  // comparison.
  kivotelemetry::Lap lap;
  lap.Version = 3;
  lap.SimId = 2;
  // The two bytes differ, so a wrong byte order shows: 0x1234 would read back as 0x3412.
  lap.CarId = 0x1234;
  lap.TrackId = 0xBEEF;
  // This and the fractions below are sums of powers of two, so they are stored exactly and can be
  // compared with ==.
  lap.StartTime = 1700000000.125;
  lap.LapTime = 91.5;
  lap.FuelAtStart = 40.5f;
  lap.FuelAtEnd = 38.25f;
  lap.Flags = kivotelemetry::LapIncomplete | kivotelemetry::LapOffTrack;
  // One day before 1970, which only a signed field can hold.
  lap.SimDate = -86400;
  lap.RealDate = 1700000000;
  lap.Weather = {.Skies = 2,
                 .TrackTemp = 31.5f,
                 .AirTemp = 22.25f,
                 .AirPressure = 101325.0f,
                 .WindVel = 3.5f,
                 .WindDir = 1.25f,
                 .RelativeHumidity = 0.5f,
                 .FogLevel = 0.0f};
  lap.SessionWeather = {.WeatherType = channels::WeatherType::kRealistic,
                        .DynamicTrack = channels::OffOn::kOn,
                        .TrackCleanup = channels::OffOn::kOff,
                        .Skies = channels::SessionSkies::kClear,
                        .AirTemp = 21.0f,
                        .WindVel = 2.0f,
                        .WindDir = 0.5f,
                        .RelativeHumidity = 0.25f,
                        .FogLevel = 0.125f,
                        .Rubber = static_cast<channels::Rubber>(4)};
  // The second file has no name, setup data or bytes, so empty strings and zero lengths sit inside
  // a list and not only at its end.
  lap.Files = {
      {.Name = "baseline.sto",
       .DisplayName = "Baseline",
       .FileCompression = 0,
       .FileType = 1,
       .SetupData = "{\"wing\":3}",
       .Data = {1, 2, 3, 4, 5}},
      {.Name = "", .DisplayName = "Missing setup", .FileCompression = 0, .FileType = 0, .SetupData = "", .Data = {}}};
  // The channels mix 4-byte and 8-byte samples, so an offset computed with one fixed size would go
  // wrong from the second channel on. The fuel values start and end at the lap's FuelAtStart and
  // FuelAtEnd, 40.5 and 38.25.
  lap.Telemetry =
      Addressed({IntChannel("gear", {1, 2, 3, 3, -1}), DoubleChannel("fuelLevel", {40.5, 40.25, 40.0, 39.5, 38.25}),
                 DoubleChannel("time", {10.0, 10.0 + 1.0 / 60, 10.0 + 2.0 / 60, 10.05, 10.0 + 4.0 / 60})});
  lap.SessionId = "2:12345:67890:0";
  lap.StintName = "Kivo";
  return lap;
}

// Unlike the files in FullLap it has FileCompression 1. The bytes are plain filler, not compressed
// data.
inline kivotelemetry::FileDataV2 Lapfile() {
  return {.Name = "lap.blap",
          .DisplayName = "Lap 3",
          .FileCompression = 1,
          .FileType = 2,
          .SetupData = "",
          .Data = {9, 8, 7}};
}

}  // namespace kivo::telemetryupload::testing
