// Files of the user's own choices (settings.json, overlays.json), read with
// base::ReadFile and a limit: set aside as they were when they no longer read.
#pragma once

#include <filesystem>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::base {

// Sets the damaged `path` aside by renaming it: "settings.json" becomes
// "settings.damaged.json", or "settings.damaged-2.json" and on when that name
// is taken, so an earlier one is never replaced. A rename needs no room on the
// disk and keeps the bytes as they were; it moves a link, never what it
// points at. On failure `path` is left as it was. Returns the new path.
Result<std::filesystem::path> SetDamagedAside(const std::filesystem::path& path);

// Writes `data` in place of the damaged file at `path` (WriteFileAtomic
// through `tempName`) once its bytes have a name of their own, one
// SetDamagedAside would give, as a second link: no room is needed for them,
// and at every moment `path` holds either the damaged file or `data`. When
// the write fails the damaged file is left at `path` alone, to be read again;
// when no second link can be made (a folder, every name taken, a file system
// without links) nothing is written. Returns the name the bytes are kept under.
Result<std::filesystem::path> ReplaceDamaged(const std::filesystem::path& path, std::string_view data,
                                             std::string_view tempName);

}  // namespace kivo::base
