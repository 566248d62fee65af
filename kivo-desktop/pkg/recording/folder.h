// Names in the recordings tree: folder names made from session data and
// stint IDs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace kivo::recording {

// A safe single path element: every run of characters other than ASCII
// letters, digits, '.', '_' and '-' becomes one '_'; "", "." and ".." become
// "_"; at most 80 bytes.
std::string folderName(std::string_view text);

// Creates `dir` and its missing parents with permissions 0755.
Result<void> makeDirs(const std::filesystem::path& dir);

// "YYYYMMDD-HHMMSS-" of `now` in UTC, then 6 lower-case hex digits from the
// secure random source; fails only when that source does.
Result<std::string> newStintID(base::WallTime now);

}  // namespace kivo::recording
