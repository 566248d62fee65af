// The files setup sync writes: each carries a tag (the extended attribute
// user.tilvsetupsync) naming what it is, so that later folder changes can find
// and move it. Files are written under a temporary name, tagged, then renamed,
// so a cut-short download never stands at the file's own name.
//
// Free functions; TagProblems is thread-safe.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"

namespace kivo::setupsync {

inline constexpr std::string_view kTagAttribute = "user.tilvsetupsync";
inline constexpr Sentinel kNoUserXattrs{"the file system keeps no user extended attributes"};
// A move target that already exists.
inline constexpr Sentinel kTargetExists{"a file of that name is already there"};

// The tag's bytes, or nullopt when the file has none (also on a file system
// without user extended attributes, where no tag can have been written).
Result<std::optional<std::string>> ReadTag(const std::filesystem::path& path);
// Creates or replaces the tag; kNoUserXattrs when the file system refuses them.
Result<void> WriteTag(const std::filesystem::path& path, std::string_view tag);

// A regular file at `path` with more than 0 bytes.
bool Present(const std::filesystem::path& path);

// The bytes go to a temporary name in the folder of `path`, are flushed, get
// the tag, and the file is renamed to `path`, replacing what was there. A tag
// that cannot be written does not stop the file: it lands untagged and the
// tag's error is returned in `TagError`. The folder must exist.
struct WriteOutcome {
  std::optional<Error> TagError;
};
Result<WriteOutcome> WriteSyncedFile(const std::filesystem::path& path, std::string_view data, std::string_view tag);

// Renames `from` to `to` without ever replacing a file at `to`
// (kTargetExists then); creates the missing folders of `to`. A move onto the
// same path does nothing.
Result<void> MoveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Logs tag failures: "Could not write file metadata" for each ordinary one, and
// one warning per run for a file system without user extended attributes.
class TagProblems {
 public:
  explicit TagProblems(base::Logger& logger) : logger_(logger) {}
  void Report(const Error& err, std::string_view file, const std::filesystem::path& path);

 private:
  base::Logger& logger_;
  std::atomic<bool> unsupported_reported_{false};
};

}  // namespace kivo::setupsync
