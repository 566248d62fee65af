// Recorded samples as the overlay pages ask for them: laps found in a
// session's stints with their flags, and the "HIS1" answer built from samples.
// Plain functions over the recording store; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "pkg/base/error.h"

#include "pkg/recording/store.h"

namespace kivo::overlays {

// Flags of a recorded lap, as the pages name them.
inline constexpr int kLapIncomplete = 2;
inline constexpr int kLapInLap = 4;
inline constexpr int kLapOutLap = 8;
inline constexpr int kLapOffTrack = 16;
inline constexpr int kLapContact = 32;

// Which recording a request reads: a session of the live event.
struct RecordedSession {
  std::string Sim;
  std::string SessionKey;
  std::int64_t SessionNum = 0;
};

struct FoundLap {
  double Start = 0;
  double End = 0;
  int Flags = 0;
  recording::Samples Samples;
};

// The flags of laps[i], from the stint's whole "carState" column.
int LapFlags(const std::vector<recording::LapSpan>& laps, std::size_t i, const std::vector<double>& car_state);

// The lap of the session that holds `at`, with the named channels over it;
// nothing when none does. A store error is returned.
Result<std::optional<FoundLap>> LapAt(recording::Store& store, const RecordedSession& session, double at,
                                      const std::vector<std::string>& names);

// "HIS1" for the request: `header` gets the channels' names and types, the
// block holds `samples` (none: zero samples).
std::string EncodeHistoryReply(std::int64_t id, nlohmann::json header, const std::vector<std::string>& names,
                               const recording::Samples* samples);

}  // namespace kivo::overlays
