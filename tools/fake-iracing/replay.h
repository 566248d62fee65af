// A telemetry file loaded for replay: its raw variable table, session-info
// text and records, ready to be published as the live image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/ibtTelemetry/ibt.h"

namespace kivo::fakeiracing {

struct Replay {
  ibtTelemetry::IbtTelemetry ibt;
  std::vector<std::uint8_t> varTable;  // NumVars x 144 bytes as in the file
  std::string sessionInfo;             // raw, NULs dropped
  std::vector<std::uint8_t> records;   // count x BufLen
  std::int64_t count = 0;
  std::int32_t firstTick = 0;  // SessionTick of the first record, when present

  std::int32_t bufLen() const { return ibt.Header.BufLen; }
  std::int32_t numVars() const { return ibt.Header.NumVars; }
  std::int32_t tickRate() const { return ibt.Header.TickRate > 0 ? ibt.Header.TickRate : 60; }
  std::span<const std::uint8_t> Record(std::int64_t k) const;
};

// Files larger than this are refused: the stand-in keeps records in memory.
inline constexpr std::int64_t kMaxReplayBytes = std::int64_t{512} << 20;

Result<Replay> LoadReplay(const std::filesystem::path& path);

}  // namespace kivo::fakeiracing
