// The reader of the game plug-in's two buffers: telemetry (one record per
// vehicle) and scoring (the session and one record per vehicle). Open and
// Close run on the game handler's poll task while the adapter's reader task
// is stopped; in between only the reader task waits and reads. No lock.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/rf2sdk/memory_buffer.h"
#include "pkg/rf2sdk/records.h"

namespace kivo::rf2sdk {

struct Options {
  std::shared_ptr<base::Logger> logger;
  RetrySleep retry_sleep = DefaultRetrySleep();
};

class Rf2Sdk {
 public:
  explicit Rf2Sdk(Options options = {});

  // Closes anything open, then opens telemetry and scoring; true only when
  // both opened. Never creates a buffer. A buffer refused as another user's
  // (shm::kNotPrivate) is logged as a warning, once for each distinct error.
  bool Open();
  void Close();
  bool IsConnected() const;

  Result<Update<Telemetry>> WaitForTelemetryUpdate(std::chrono::milliseconds timeout);
  Result<Update<Scoring>> WaitForScoringUpdate(std::chrono::milliseconds timeout);
  Result<Update<Telemetry>> GetTelemetryData();
  Result<Update<Scoring>> GetScoringData();

 private:
  bool Opened(Result<void> opened);

  Options options_;
  std::string refusal_;  // the last refusal logged
  std::unique_ptr<MemoryBuffer<Telemetry>> telemetry_;
  std::unique_ptr<MemoryBuffer<Scoring>> scoring_;
};

}  // namespace kivo::rf2sdk
