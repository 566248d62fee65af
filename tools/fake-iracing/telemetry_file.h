// The telemetry file the stand-in writes while "driving". It holds an OFD
// write lock on the file the whole time, so a reader that probes with a read
// lock sees it busy, as a share-mode refusal would tell it on the real sim.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "pkg/base/error.h"
#include "pkg/base/file.h"

namespace kivo::fakeiracing {

class BusyTelemetryFile {
 public:
  // Creates the file, takes the lock and writes everything before the records.
  static Result<BusyTelemetryFile> Create(const std::filesystem::path& path, std::span<const std::uint8_t> prefix);
  Result<void> Append(std::span<const std::uint8_t> record);
  // Writes the record count into the disk sub-header, then unlocks and closes.
  Result<void> Finish();
  std::int32_t records() const { return records_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  BusyTelemetryFile(base::File file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}
  base::File file_;  // closing it drops the lock
  std::filesystem::path path_;
  std::int32_t records_ = 0;
};

// Whether another process holds a write lock on the file (what a share-mode
// open would refuse as busy).
Result<bool> IsBusy(const std::filesystem::path& path);

}  // namespace kivo::fakeiracing
