// Turns a recorded stint of the recording store into the laps telemetry
// upload sends, and the stint's session files. Reads the stint once, whole;
// safe from any thread that may use the store.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/kivotelemetry/lap.h"
#include "pkg/recording/store.h"

namespace kivo::telemetryupload {

struct RecordedLap {
  std::int64_t Number = 0;  // the lap span's number
  kivotelemetry::Lap Lap;
};

struct StintLaps {
  std::vector<RecordedLap> Laps;                        // in lap order
  std::vector<kivotelemetry::FileDataV2> SessionFiles;  // in attach order
};

// Fails only when the store cannot read the stint's samples or files.
Result<StintLaps> LapsFromRecording(recording::Store& store, std::uint16_t sim_id, std::uint16_t car_id,
                                    std::uint16_t track_id, const recording::StintInfo& stint);

// The lap values of a stint's samples. Missing channels and samples outside
// the stint read as NaN. REQUIRES: `samples` outlives the reader.
class LapReader {
 public:
  explicit LapReader(const recording::Samples& samples) : samples_(samples) {}

  // The kivotelemetry::Lap* bits of span `k`.
  std::int64_t Flags(std::span<const recording::LapSpan> spans, std::size_t k) const;
  kivotelemetry::LapWeather Weather(std::size_t sample) const;
  // The channels of samples first..last (inclusive), addressed as the
  // version-1 telemetry lays them out.
  std::vector<kivotelemetry::ChannelWithData> Telemetry(std::size_t first, std::size_t last) const;
  double Value(std::string_view name, std::size_t sample) const;

 private:
  const recording::Samples& samples_;
};

}  // namespace kivo::telemetryupload
