/*
 * Moves files that carry a setup sync tag to the place a new template gives them, then clears the
 * folders this empties. MoveFiles lists the whole tree, reads each file's tag, and lets MoveOne
 * compute the target from the naming data in it. Problems with a single file's tag data or target
 * are logged and the walk goes on; failures to list, to read a tag or to clean up end it, and
 * files moved by then stay moved.
 */
#include "pkg/services/setupsync/mover.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/services/setupsync/datapack.h"
#include "pkg/services/setupsync/synced_file.h"

namespace kivo::setupsync {
namespace {

namespace fs = std::filesystem;

// Regular files below `folder`, depth-first in lexical order; links are not followed.
Result<void> ListFiles(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The entries are collected first, so the directory is closed again before the recursion opens
  // the next level.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return Fail(Errorf("list {}: {}", folder.string(), ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    // symlink_status looks at the link itself, so a link is neither a directory nor a regular file
    // here and is skipped.
    auto status = entry.symlink_status(ec);
    if (ec) return Fail(Errorf("stat {}: {}", entry.path().string(), ec.message()));
    if (fs::is_directory(status)) {
      if (auto ok = ListFiles(entry.path(), out); !ok) return ok;
    } else if (fs::is_regular_file(status)) {
      out.push_back(entry.path());
    }
  }
  return {};
}

Result<bool> IsDirEmpty(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return Fail(Errorf("open {}: {}", folder.string(), std::strerror(errno)));
  bool empty = true;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // start at zero.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  // Saved before closedir can overwrite it.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(Errorf("read {}: {}", folder.string(), std::strerror(err)));
  return empty;
}

// Moves one tagged file; a failure is the caller's to log.
Result<bool> MoveOne(const MoveRequest& request, const fs::path& file, const std::string& tag_json) {
  auto tag = DecodeTag(tag_json);
  if (!tag) return Fail(tag.error());
  if (!tag->NamingData) return Fail("the file's tag has no naming data");
  auto to = FilePath(*request.Template, request.Documents, request.SimData, *request.Seasons, *tag->NamingData,
                     file.filename().string());
  if (!to) return Fail(to.error());
  // False means already in place, so the caller skips the cleanup.
  if (to->lexically_normal() == file.lexically_normal()) return false;
  if (auto ok = MoveWithoutReplacing(file, *to); !ok) return Fail(ok.error());
  return true;
}

}  // namespace

Result<void> RemoveEmptyParents(const fs::path& folder, const fs::path& root) {
  for (fs::path at = folder;; at = at.parent_path()) {
    auto relative = at.lexically_relative(root);
    // With root/a/b the relative path runs "a/b", "a", "."; the last stops the loop at root. A
    // leading ".." means the folder lies outside root.
    if (relative.empty() || relative == "." || *relative.begin() == "..") return {};
    auto empty = IsDirEmpty(at);
    if (!empty) return Fail(empty.error());
    if (!*empty) return {};
    std::error_code ec;
    if (!fs::remove(at, ec) || ec) {
      return Fail(Errorf("failed to remove empty dir {}: {}", at.string(), ec ? ec.message() : "not removed"));
    }
  }
}

Result<void> MoveFiles(const MoveRequest& request) {
  const fs::path root = request.Documents / fs::path(std::string(request.Kind->BaseFolder));
  std::error_code ec;
  if (!fs::exists(root, ec)) return {};
  std::vector<fs::path> files;
  if (auto ok = ListFiles(root, files); !ok) return ok;
  for (const auto& file : files) {
    auto tag = ReadTag(file);
    if (!tag) return Fail(Errorf("error opening ADS for {}: {}", file.string(), tag.error().message()));
    if (!tag->has_value()) continue;
    // Checked only after a tag was found, so a tree of untagged files succeeds without sim data.
    if (!request.SimData) return Fail(Error(kNotOnline));
    auto moved = MoveOne(request, file, **tag);
    if (!moved) {
      request.Logger->Error("Failed to move file", {{"error", moved.error().message()}});
      continue;
    }
    if (!*moved) continue;
    // Reached only after a real move, so folders that were already empty are left alone.
    if (auto ok = RemoveEmptyParents(file.parent_path(), root); !ok) {
      return Fail(Wrap(ok.error(), "error cleaning up parent dirs"));
    }
  }
  return {};
}

}  // namespace kivo::setupsync
