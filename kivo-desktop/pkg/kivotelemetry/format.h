// The lap telemetry blob: a self-describing set of named channels that
// travels between the desktop program and the member service.
//
// Version 1 layout (head fields big-endian, samples little-endian):
//   0  u8   Version (1 plain; 2 and 3 are packed, see pack.h)
//   1  u16  NumChannels
//   3  u32  ContentLen: bytes after this 7-byte head
//   7       NumChannels 70-byte channel headers, channel k at 7 + 70k
//           then each channel's samples, in channel order
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace kivo::kivotelemetry {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kTelemetryHeaderSize = 7;
inline constexpr std::size_t kChannelHeaderSize = 70;

// Channel DataType codes.
inline constexpr std::uint16_t kDataTypeInt = 5;      // signed 32-bit integer, DataLen 4
inline constexpr std::uint16_t kDataTypeFloat = 7;    // IEEE float, DataLen 4 or 8
inline constexpr std::uint16_t kDataTypeDecimal = 9;  // only inside a packed version-3 blob

struct TelemetryHeader {
  std::uint8_t Version = 1;
  std::uint16_t NumChannels = 0;
  std::uint32_t ContentLen = 0;
};

// One 70-byte channel header. A sample's value is
// raw * Mul / Scale + Shift in 64-bit floating point (Scale 0 reads as 1).
struct Channel {
  std::uint32_t NextAddr = 0;  // offset of the next header; the last one's is where the samples start
  std::uint32_t DataPtr = 0;   // absolute offset of the first sample
  std::uint32_t NData = 0;     // number of samples
  std::uint16_t DataType = kDataTypeFloat;
  std::uint16_t DataLen = 4;  // bytes per sample
  std::uint16_t Freq = 0;     // samples per second
  std::uint16_t Shift = 0;
  std::uint16_t Mul = 1;
  std::uint16_t Scale = 1;
  std::uint16_t Dps = 0;        // decimal places the values carry
  std::array<char, 32> Name{};  // NUL-padded
  std::array<char, 12> Unit{};  // NUL-padded

  // The fixed fields without their trailing NUL bytes.
  std::string_view NameText() const;
  std::string_view UnitText() const;
  // Fill the fixed fields, cutting text that does not fit.
  void SetName(std::string_view name);
  void SetUnit(std::string_view unit);
};

// Appends the 7 or 70 big-endian bytes.
void AppendTelemetryHeader(Bytes& out, const TelemetryHeader& header);
void AppendChannel(Bytes& out, const Channel& channel);
// Reads from the start of `bytes`; fails when fewer bytes than the record's size are given.
Result<TelemetryHeader> ReadTelemetryHeader(std::span<const std::uint8_t> bytes);
Result<Channel> ReadChannel(std::span<const std::uint8_t> bytes);

// A channel header with its raw samples (exactly NData * DataLen bytes):
// how lap builders hand telemetry over to be laid out as a blob.
struct ChannelWithData {
  kivotelemetry::Channel Channel;
  Bytes Data;
};

// One channel of a decoded blob.
struct DecodedChannel {
  std::string Name;
  std::string Unit;
  std::uint16_t Freq = 0;
  std::vector<double> Values;
};

// How a known channel is labelled and scaled in a blob, and whether its
// values may be stored rounded to Dps decimals when packed.
struct ChannelFormat {
  std::string Unit;
  std::uint16_t Shift = 0;
  std::uint16_t Mul = 1;
  std::uint16_t Scale = 1;
  std::uint16_t Dps = 4;
  bool Rounded = false;

  bool operator==(const ChannelFormat&) const = default;
};

// The 57 known channels (catalogue names plus "time"), built once.
const std::map<std::string, ChannelFormat, std::less<>>& ChannelFormats();

// The known channel's format, or for any other name: no unit, Shift 0,
// Mul 1, Scale 1, Dps 4, not rounded.
ChannelFormat FormatOf(std::string_view name);

}  // namespace kivo::kivotelemetry
