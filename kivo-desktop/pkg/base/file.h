// Whole-file reads and crash-safe whole-file replacement.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::base {

// The sentinel that ReadFile's error wraps when the file does not exist.
const Error& FileNotFound();

// Writes `data` to `tempName` in the target's folder, flushes it to disk, moves
// it over `target` and flushes the folder, so a crash leaves either the old or
// the new content. On failure the old file is untouched and the temporary file
// is removed. `tempName` is a bare file name (no '/') other than the target's.
Result<void> WriteFileAtomic(const std::filesystem::path& target, std::string_view data,
                             std::string_view tempName);

// The whole content of a regular file; a missing file fails with FileNotFound().
Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace kivo::base
