// Moving the files setup sync wrote to where a new folder template puts them.
// Files are found by their tag, so a file the user put there by hand is never
// touched, and a move never replaces a file already at the new place.
//
// Runs on the caller's thread and blocks on the file system.
#pragma once

#include <filesystem>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/services/setupsync/folder_template.h"

namespace kivo::setupsync {

inline constexpr Sentinel kNotOnline{"setup sync can't move your files until it's online: try again then"};

struct MoveRequest {
  std::filesystem::path Documents;
  const FolderKind* Kind = nullptr;
  const FolderTemplate* Template = nullptr;
  const SimDataLookup* SimData = nullptr;  // null before the first sim data
  const SeasonTable* Seasons = nullptr;
  base::Logger* Logger = nullptr;
};

// Moves every tagged file below Documents/base folder. A file that cannot be
// placed is logged ("Failed to move file") and stays; the walk stops with
// kNotOnline at the first tagged file when there is no sim data. Files are
// listed before any move, so a moved file is not met again.
Result<void> MoveFiles(const MoveRequest& request);

// Removes `folder` and its parents while they are empty, up to but never
// including `root`.
Result<void> RemoveEmptyParents(const std::filesystem::path& folder, const std::filesystem::path& root);

}  // namespace kivo::setupsync
