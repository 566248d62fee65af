// Laps an adapter finished live that could not be sent then (signed out, the
// member service unreachable or asking for a wait): kept in a folder of the
// app cache, one file per lap holding its upload record, until the upload
// loop sends them. A kept lap is removed once it has been sent or given up,
// so across restarts each goes out once.
//
// Thread-safe: Keep runs on the adapters' tasks and SendAll on the upload
// loop's. Every file is written whole under a name of its own and only
// SendAll reads and removes, so no lock is needed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/kivotelemetry/format.h"

namespace kivo::telemetryupload {

inline constexpr std::string_view kKeptLapsFolder = "live-laps";
// Kept laps beyond this are refused rather than filling the disk.
inline constexpr std::size_t kMaxKeptLaps = 5000;

class KeptLaps {
 public:
  // `dir` is created by the first Keep.
  KeptLaps(std::filesystem::path dir, base::Clock& clock);

  // Writes the record as a new kept lap.
  Result<void> Keep(const kivotelemetry::Bytes& record);
  std::size_t Count() const;

  struct Sent {
    std::int64_t Count = 0;
    std::optional<Error> Failure;
  };
  // Sends the kept laps, oldest first, while `go_on` holds. A lap that was
  // sent, or that `send` gives up on (kUploadDropped, kUploadsRefused), is
  // removed; any other error stops, leaving that lap and the rest kept.
  Sent SendAll(const std::function<Result<void>(const kivotelemetry::Bytes&)>& send,
               const std::function<bool()>& go_on);

 private:
  std::vector<std::filesystem::path> Files() const;  // in name order

  const std::filesystem::path dir_;
  base::Clock& clock_;
};

}  // namespace kivo::telemetryupload
