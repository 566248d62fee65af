// The files attached to every stint of a telemetry file: the car setup the
// player drove (read from the car's setups folder) and the sim's best and
// optimal lap files. Names from the session info become path elements only
// after a check that they stay inside the Documents folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/irsdk/session_info.h"
#include "pkg/recording/stint_info.h"

namespace kivo::iracing {

// The setup tree as compact JSON with sorted keys; `comparison` also leaves
// out the values that change as the car is driven (pressures, temperatures,
// tread), so that one setup has one name however worn it is.
Result<std::string> SetupJson(const irsdk::Any& car_setup, bool comparison);

// The setup record (a Type 1 with the file, or a Type 0 with only the name),
// then the lap files modified at or after `recorded_at`. Nothing without a
// player entry or a Documents folder.
std::vector<recording::AttachedFile> AttachedFiles(const irsdk::SessionInfo& info, const irsdk::Driver* player,
                                                   const std::filesystem::path& documents, base::WallTime recorded_at,
                                                   base::Logger& logger);

// A relative path of plain names: not empty, not absolute, no "." or ".."
// element and no reserved device name.
bool IsLocalPath(const std::filesystem::path& path);

}  // namespace kivo::iracing
