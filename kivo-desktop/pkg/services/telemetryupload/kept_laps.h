// Laps an adapter finished live that could not be sent then (signed out, the
// member service unreachable or asking for a wait): kept in a folder of the
// app cache, one file per lap holding its upload record, until the upload
// loop sends them. A kept lap is removed once it has been sent or given up,
// so across restarts each goes out once.
//
// Each lap belongs to the account it was driven under and is sent under that
// account alone: its file is in the account's own folder ("u-" and the user
// id in hex). A lap driven while signed out (and every lap kept by an older
// build) lies in the top folder until the first account that signs in
// claims it.
//
// What lies in the folder is read as outside input: links are not followed,
// a file is read only up to the most a lap can be and sent only when it is
// a whole lap upload record; anything else is moved to "rejected", never to
// be sent. The folders are the user's alone (0700), the files too (0600).
//
// Thread-safe: Keep runs on the adapters' tasks, Claim on the upload loop's
// and the sign-in path's, SendAll on the upload loop's. Every file is written
// whole under a name of its own and moved by rename, so no lock is needed: a
// file another caller moved first is passed over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/kivotelemetry/format.h"
#include "pkg/kivotelemetry/gzip.h"

namespace kivo::telemetryupload {

inline constexpr std::string_view kKeptLapsFolder = "live-laps";
inline constexpr std::string_view kRejectedLapsFolder = "rejected";
// Kept laps beyond this are refused rather than filling the disk.
inline constexpr std::size_t kMaxKeptLaps = 5000;
// A lap's telemetry is at most this much before compression, so its upload
// record (compressed telemetry, the setup and texts) stays under it.
inline constexpr std::size_t kMaxKeptLapBytes = kivotelemetry::kMaxUncompressedLap;

class KeptLaps {
 public:
  // `dir` is created by the first Keep.
  KeptLaps(std::filesystem::path dir, base::Clock& clock);

  // Writes the record as a new kept lap of `owner` (the user id it was
  // driven under; empty when nobody was signed in).
  Result<void> Keep(const kivotelemetry::Bytes& record, std::string_view owner);
  // Every kept lap, whoever's.
  std::size_t Count() const;

  // Makes the laps that belong to no account `owner`'s.
  Result<void> Claim(std::string_view owner);

  struct Sent {
    std::int64_t Count = 0;
    std::optional<Error> Failure;
    // Files that were not laps, each with why, moved to "rejected".
    std::vector<std::pair<std::string, std::string>> SetAside;
  };
  // Sends `owner`'s kept laps, oldest first, while `go_on` holds. A lap that
  // was sent, or that `send` gives up on (kUploadDropped, kUploadsRefused),
  // is removed; any other error stops, leaving that lap and the rest kept.
  Sent SendAll(std::string_view owner, const std::function<Result<void>(const kivotelemetry::Bytes&)>& send,
               const std::function<bool()>& go_on);

 private:
  const std::filesystem::path dir_;
  base::Clock& clock_;
};

}  // namespace kivo::telemetryupload
