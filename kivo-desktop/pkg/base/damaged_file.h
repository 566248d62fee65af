// Files of the user's own choices (settings.json, overlays.json): read whole
// up to a bound, and set aside as they were when they no longer read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "pkg/base/error.h"

namespace kivo::base {

// A file of choices larger than its bound: it is not read at all.
inline constexpr Sentinel kChoicesTooLarge{"larger than such a file may be"};

// The whole file when it holds at most `limit` bytes; a larger one fails with
// kChoicesTooLarge (its size from the file system, nothing read past the
// limit), a missing one with kNotFound.
Result<std::string> ReadChoicesFile(const std::filesystem::path& path, std::size_t limit);

// Sets the damaged `path` aside by renaming it: "settings.json" becomes
// "settings.damaged.json", or "settings.damaged-2.json" and on when that name
// is taken, so an earlier one is never replaced. A rename needs no room on the
// disk and keeps the bytes as they were; it moves a link, never what it
// points at. On failure `path` is left as it was. Returns the new path.
Result<std::filesystem::path> SetDamagedAside(const std::filesystem::path& path);

}  // namespace kivo::base
