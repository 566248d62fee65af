// Turns one finished telemetry file into recorded stints: one per session
// of the file, with the catalogue's channels, the lap channels of the lap
// state machine and the setup and lap files attached. Keeps no state between
// files, so an import may run beside the recorder's own conversions.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/games/game.h"
#include "pkg/recording/store.h"

namespace kivo::iracing {

// The sim still holds the file (it is being written).
inline constexpr Sentinel kFileBusy{"the file is in use"};

inline constexpr std::int64_t kBatchRecords = 600;

class IbtConverter {
 public:
  // `documents` is the user's Documents folder (empty: nothing is attached).
  IbtConverter(std::shared_ptr<recording::Store> store, std::filesystem::path documents,
               std::shared_ptr<base::Logger> logger, base::Clock& clock);

  // Converts the file; a stint the store holds already (same sim, source,
  // session number, car, track, the file's start date and first sample's time) is
  // left out. Fails with an error that is kFileBusy while the sim holds it,
  // base::kNotFound when it is gone and games::kAlreadyImported when every
  // stint of the file was left out.
  Result<void> Convert(const std::filesystem::path& path, const std::string& session_key) const;

 private:
  const std::shared_ptr<recording::Store> store_;
  const std::filesystem::path documents_;
  const std::shared_ptr<base::Logger> logger_;
  base::Clock& clock_;
};

}  // namespace kivo::iracing
