// Files of the user's own choices that no longer read whole: what they held
// is kept before anything writes over them.
#pragma once

#include <filesystem>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::base {

// Keeps `content`, read from `path` and found damaged, in a new file beside
// it: "settings.json" is kept as "settings.damaged.json", or as
// "settings.damaged-2.json" and on when that name is taken, so an earlier
// copy is never replaced; a copy that holds these bytes already is used
// again. The copy is made anew without following a link,
// is this user's alone and is flushed to disk. Returns its path.
Result<std::filesystem::path> KeepDamagedCopy(const std::filesystem::path& path, std::string_view content);

}  // namespace kivo::base
