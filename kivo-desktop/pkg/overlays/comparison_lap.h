// The comparison lap the pages compare against, as the data server sends it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::overlays {

struct ComparisonLap {
  std::string Id;
  std::string Label;
  double LapTime = 0;  // s
  std::string Source;  // "tilvDatapack" or "ownLap"
  // Lap telemetry, uncompressed, at version 1.
  std::vector<std::uint8_t> Telemetry;
};

}  // namespace kivo::overlays
