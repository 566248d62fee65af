/*
 * Stores synced files together with a tag, kept as an extended attribute, that later identifies
 * them as setup sync's own. WriteSyncedFile builds the file under a temporary name, tags it and
 * renames it into place, so a reader sees either the old content or the complete new one.
 * MoveWithoutReplacing relocates a file within one file system, and ReadTag and WriteTag handle
 * the attribute. Missing attribute support does not stop a write; TagProblems turns it into a
 * single warning.
 */
#include "pkg/services/setupsync/synced_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "pkg/base/file.h"

namespace kivo::setupsync {
namespace {

Error PathError(std::string_view what, const std::filesystem::path& path, int err) {
  return Errorf("{} {}: {}", what, path.string(), std::strerror(err));
}

bool Unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// "fast.sto" gives ".fast.sto.tilvsetupsync-part". The name is the same on each attempt, so a
// leftover from an interrupted write is found and removed by the next one.
std::string TempName(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".tilvsetupsync-part";
}

Result<void> WriteAll(base::File& file, std::string_view data) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  if (auto ok = file.Write(bytes); !ok) return ok;
  // Flushed before the rename, so the final name does not point at data that has not reached the
  // disk.
  return file.Sync();
}

}  // namespace

Result<std::optional<std::string>> ReadTag(const std::filesystem::path& path) {
  const std::string name(kTagAttribute);
  for (;;) {
    // A call with no buffer only asks for the size.
    ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) {
      // No tag and no support for tags both read as untagged.
      if (errno == ENODATA || Unsupported(errno)) return std::optional<std::string>();
      return Fail(PathError("read tag of", path, errno));
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;  // grew in between
    if (got < 0) return Fail(PathError("read tag of", path, errno));
    // The value may have shrunk since its size was asked.
    value.resize(static_cast<std::size_t>(got));
    return std::optional<std::string>(std::move(value));
  }
}

Result<void> WriteTag(const std::filesystem::path& path, std::string_view tag) {
  const std::string name(kTagAttribute);
  if (::setxattr(path.c_str(), name.c_str(), tag.data(), tag.size(), 0) == 0) return {};
  if (Unsupported(errno)) return Fail(Wrap(kNoUserXattrs, path.string()));
  return Fail(PathError("write tag of", path, errno));
}

bool Present(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, and an empty file counts as not present.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Result<WriteOutcome> WriteSyncedFile(const std::filesystem::path& path, std::string_view data, std::string_view tag) {
  const auto temp = path.parent_path() / TempName(path);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", temp, errno));
  auto file = base::File::CreateNew(temp);
  if (!file) return Fail(std::move(file.error()));
  if (auto ok = WriteAll(*file, data); !ok) {
    ::unlink(temp.c_str());
    return Fail(std::move(ok.error()));
  }
  if (auto ok = file->Close(); !ok) {
    ::unlink(temp.c_str());
    return Fail(std::move(ok.error()));
  }
  WriteOutcome outcome;
  // Tagged before the rename, so the file appears with its tag already on it. A failure is only
  // recorded, as the content is still worth keeping.
  if (auto ok = WriteTag(temp, tag); !ok) outcome.TagError = std::move(ok.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Built before unlink can change errno.
    Error err = PathError("rename", temp, errno);
    ::unlink(temp.c_str());
    return Fail(std::move(err));
  }
  return outcome;
}

Result<void> MoveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (from.lexically_normal() == to.lexically_normal()) return {};
  std::error_code ec;
  std::filesystem::create_directories(to.parent_path(), ec);
  if (ec) return Fail(Errorf("make the folder {}: {}", to.parent_path().string(), ec.message()));
  // The kernel checks the target and renames in one step, so a file created at the last moment is
  // not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return Fail(Wrap(kTargetExists, to.string()));
  return Fail(PathError("move", from, errno));
}

void TagProblems::Report(const Error& err, std::string_view file, const std::filesystem::path& path) {
  if (Is(err, kNoUserXattrs)) {
    // exchange returns the old value, so only the first caller logs, even with several threads.
    if (unsupported_reported_.exchange(true)) return;
    logger_.Warn(
        "This folder's file system can't keep setup sync's file tags, so synced files won't be moved when a "
        "folder template changes",
        {{"path", path.string()}});
    return;
  }
  logger_.Error("Could not write file metadata", {{"file", file}, {"path", path.string()}, {"error", err.message()}});
}

}  // namespace kivo::setupsync
