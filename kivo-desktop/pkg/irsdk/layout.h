// The memory image of the sim's telemetry interface: a 48-byte header, up to
// four 16-byte sample-buffer descriptors, a table of 144-byte variable headers,
// the sample buffers and the session-info text. All numbers little-endian.
// Every range is checked in 64-bit arithmetic against the real image size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace kivo::irsdk {

inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::size_t kVarBufHeaderSize = 16;
inline constexpr std::size_t kVarHeaderSize = 144;
inline constexpr int kMaxBufs = 4;

enum class VarType : std::int32_t { kChar = 0, kBool = 1, kInt = 2, kBitField = 3, kFloat = 4, kDouble = 5 };

// Bytes per element; 0 for a code outside 0..5, which cannot be read.
std::int64_t ElementSize(VarType type);

struct VarBufHeader {
  std::int32_t TickCount = 0;
  std::int32_t BufOffset = 0;
  // The tick whose write into this buffer has begun; 0 when not in use.
  std::int32_t TickCountBegin = 0;

  bool writeInProgress() const { return TickCountBegin != 0 && TickCountBegin != TickCount; }
};

struct Header {
  std::int32_t Version = 0;
  std::int32_t Status = 0;
  std::int32_t TickRate = 0;
  std::int32_t SessionInfoUpdate = 0;
  std::int32_t SessionInfoLen = 0;
  std::int32_t SessionInfoOffset = 0;
  std::int32_t NumVars = 0;
  std::int32_t VarHeaderOffset = 0;
  std::int32_t NumBuf = 0;
  std::int32_t BufLen = 0;
  std::int32_t CurBufTickCount = 0;
  std::uint8_t CurBuf = 0;
  std::vector<VarBufHeader> VarBufs;

  bool connected() const { return (Status & 1) != 0; }
};

struct VarHeader {
  VarType Type = VarType::kChar;
  std::int32_t Offset = 0;
  std::int32_t Count = 0;
  bool CountAsTime = false;
  std::string Name;
  std::string Desc;
  std::string Unit;
};

// One element as its type reads it: char as a byte, bool, int, bit field as
// unsigned, float, double.
using Scalar = std::variant<std::uint8_t, bool, std::int32_t, std::uint32_t, float, double>;

// The element of `type` at `at`; nothing for an unknown type or bytes
// outside `bytes`.
std::optional<Scalar> ReadElement(std::span<const std::uint8_t> bytes, std::int64_t at, VarType type);
// The element as a number: a byte as 0 to 255, bool as 1 or 0.
double AsDouble(const Scalar& value);

// Parses and checks the header against the image: descriptors, variable
// table and every buffer must lie inside it. "irsdk: not initialised" for an
// image under 48 bytes, kCorrupt for ranges outside it.
Result<Header> ParseHeader(std::span<const std::uint8_t> image);

// min(NumVars, what fits) headers from the table at `offset`; empty for a
// negative offset, a count of 0 or less, or an offset at or past the end.
std::vector<VarHeader> ParseVarHeaders(std::span<const std::uint8_t> image, std::int64_t offset, std::int64_t count);
VarHeader ParseOneVarHeader(std::span<const std::uint8_t> raw);

// A fixed text field: up to its first NUL, or all of it.
std::string FixedText(std::span<const std::uint8_t> field);

// True when [offset, offset + length) lies inside a range of `size` bytes;
// negative values never fit.
bool RangeFits(std::int64_t offset, std::int64_t length, std::int64_t size);

// A little-endian value at `at`; nothing when it does not lie inside `bytes`.
template <base::ByteValue T>
std::optional<T> LoadAt(std::span<const std::uint8_t> bytes, std::int64_t at) {
  if (at < 0) return std::nullopt;
  base::ByteReader r(bytes);
  if (!r.Seek(static_cast<std::uint64_t>(at))) return std::nullopt;
  auto v = r.Read<T>(std::endian::little);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace kivo::irsdk
