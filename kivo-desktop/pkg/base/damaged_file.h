// Files of the user's own choices (settings.json, overlays.json), read with
// base::ReadFile and a limit: set aside as they were when they no longer read.
#pragma once

#include <filesystem>

#include "pkg/base/error.h"

namespace kivo::base {

// Sets the damaged `path` aside by renaming it: "settings.json" becomes
// "settings.damaged.json", or "settings.damaged-2.json" and on when that name
// is taken, so an earlier one is never replaced. A rename needs no room on the
// disk and keeps the bytes as they were; it moves a link, never what it
// points at. On failure `path` is left as it was. Returns the new path.
Result<std::filesystem::path> SetDamagedAside(const std::filesystem::path& path);

}  // namespace kivo::base
