// One telemetry update with the scoring current at the time, as the reader
// task hands it to its consumers.
#pragma once

#include "pkg/rf2sdk/records.h"

namespace kivo::rf2 {

// The records are the reader's reused copies: valid only during the tick.
struct Snapshot {
  rf2sdk::Header telemetryHeader;
  const rf2sdk::Telemetry* telemetry = nullptr;
  rf2sdk::Header scoringHeader;
  const rf2sdk::Scoring* scoring = nullptr;
};

// Anything the reader task feeds, on that task, one after the other.
class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual void Tick(const Snapshot& snapshot) = 0;
};

}  // namespace kivo::rf2
