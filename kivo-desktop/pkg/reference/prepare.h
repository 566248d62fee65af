// A downloaded comparison lap made ready for the pages: decompressed, at
// version 1, and checked to hold a lap's worth of forward lap distance.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/reference/candidate.h"

namespace kivo::reference {

struct Lap {
  std::string Id;
  std::string Label;
  double LapTime = 0;  // s
  std::string Source;
  // Uncompressed, at version 1.
  std::vector<std::uint8_t> Telemetry;
};

// How many lap-distance samples move the car forward through one lap.
std::size_t ForwardSamples(std::span<const double> lap_distance);

// Fails with the telemetry reader's error, "the lap has no lap distance" or
// "the lap has too little telemetry".
Result<Lap> Prepare(const Candidate& candidate, std::span<const std::uint8_t> downloaded);

}  // namespace kivo::reference
