// Writes telemetry files in the sim's layout: header, descriptors, disk
// sub-header, variable table, session info, then the records. The stand-in
// sim writes its files with it, and tests build the shapes they need.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ibtTelemetry/ibt.h"

namespace kivo::ibtTelemetry {

struct VarSpec {
  std::int32_t Type = 0, Offset = 0, Count = 1;
  bool CountAsTime = false;
  std::string Name, Desc, Unit;
};

struct Layout {
  std::int32_t Version = 2;
  std::int32_t Status = 1;
  std::int32_t TickRate = 60;
  std::int32_t BufLen = 0;
  std::vector<VarSpec> Vars;
  std::string SessionInfo;  // written as it is; the sim pads it with NULs
  ibtTelemetry::DiskSubHeader DiskSubHeader;
};

// The 144-byte variable header of `spec`.
std::vector<std::uint8_t> EncodeVarHeader(const VarSpec& spec);

// Everything before the first record; records follow at its end.
std::vector<std::uint8_t> EncodePrefix(const Layout& layout, std::int32_t firstTick = 0);

// A whole file: the prefix and the records, each BufLen bytes.
std::vector<std::uint8_t> EncodeFile(const Layout& layout, std::span<const std::vector<std::uint8_t>> records);

// Byte offsets of fields inside the prefix, for writers that patch it.
inline constexpr std::int64_t kRecordCountOffset = 112 + 28;
inline constexpr std::int64_t kLapCountOffset = 112 + 24;
inline constexpr std::int64_t kEndTimeOffset = 112 + 16;

}  // namespace kivo::ibtTelemetry
