/*
 * Opens, reads and replaces files through an open folder descriptor rather than by full path, so
 * later lookups stay in that folder even if its path is renamed or swapped. OpenFolderBelow yields
 * the folder; the reading and writing functions take it together with a bare name, and their opens
 * go through OpenAt, which checks the name and picks the error. CheckPrivateFolder stands apart
 * and looks at a path.
 */
#include "pkg/base/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/base/bytes.h"

namespace kivo::base {
namespace {

Error PathError(std::string_view what, const std::filesystem::path& path, int err) {
  return Errorf("{} {}: {}", what, path.string(), std::strerror(err));
}

// openat ignores the descriptor for an absolute path, and O_NOFOLLOW guards only the last element,
// so a name with a slash is refused.
bool BareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// `name` opened in `folder`; a link met with O_NOFOLLOW is told apart from
// other failures.
Result<File> OpenAt(const File& folder, std::string_view name, int flags, mode_t mode = 0) {
  const std::filesystem::path path = std::filesystem::path(folder.Path()) / name;
  if (!BareName(name)) return Fail(Errorf("open {}: not a name within the folder", path.string()));
  const std::string bare(name);
  int fd;
  do {
    fd = ::openat(folder.Descriptor(), bare.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return File::Adopt(fd, path.string());
  // Saved first because fstatat below may overwrite errno.
  const int err = errno;
  if (err == ENOENT) return Fail(PathError("open", path, err).WithCause(kNotFound));
  struct stat st {};
  // O_NOFOLLOW on a link gives ELOOP, or ENOTDIR when O_DIRECTORY is set too, which a plain file
  // also gives; the second look tells them apart.
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(folder.Descriptor(), bare.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return Fail(Wrap(kIsLink, fmt::format("open {}", path.string())));
  }
  return Fail(PathError("open", path, err));
}

// The data has to be on disk before the caller renames the file, or a power loss could leave the
// new name with incomplete content.
Result<void> WriteSynced(File& file, std::string_view data) {
  if (auto ok = file.Write(AsBytes(data)); !ok) return ok;
  if (auto ok = file.Sync(); !ok) return ok;
  return file.Close();
}

}  // namespace

Result<void> CheckPrivateFolder(const std::filesystem::path& folder) {
  struct stat info {};
  // lstat reports a link as a link, so it fails the folder test. Mode 0755 passes and 0775 fails
  // on the group's write bit; read bits do not matter.
  if (::lstat(folder.c_str(), &info) != 0) return Fail(PathError("looking at", folder, errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Errorf("{} is not a folder of this user's alone", folder.native()));
  }
  return {};
}

// Links in root are followed, links below it are not. For "a/b", a is opened in root and then b in
// a. A ".." element is refused by OpenAt.
Result<File> OpenFolderBelow(const std::filesystem::path& root, const std::filesystem::path& relative, bool create) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return Fail(Errorf("create {}: {}", root.string(), ec.message()));
  }
  int fd;
  do {
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(PathError("open", root, errno).WithCause(kNotFound));
    return Fail(PathError("open", root, errno));
  }
  File folder = File::Adopt(fd, root.string());
  for (const auto& element : relative) {
    const std::string name = element.string();
    if (name.empty() || name == ".") continue;
    // An existing entry passes here whatever it is; the open after it refuses one that is not a
    // folder.
    if (create && ::mkdirat(folder.Descriptor(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(PathError("create", std::filesystem::path(folder.Path()) / name, errno));
    }
    auto next = OpenAt(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!next) return next;
    folder = std::move(*next);
  }
  return folder;
}

Result<File> OpenReadAt(const File& folder, std::string_view name) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer. fstat then checks the opened
  // file itself, so a swapped name cannot change the answer.
  auto file = OpenAt(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!file) return file;
  struct stat st {};
  if (::fstat(file->Descriptor(), &st) != 0) return Fail(PathError("stat", file->Path(), errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: not a regular file", file->Path()));
  return file;
}

Result<std::string> ReadFileAt(const File& folder, std::string_view name) {
  auto file = OpenReadAt(folder, name);
  if (!file) return Fail(std::move(file.error()));
  std::string content;
  std::array<std::uint8_t, 64 * 1024> chunk;
  // A short read means the end: 100000 bytes come as 65536 and 34464, while exactly 65536 bytes
  // need a second read that gives 0.
  for (;;) {
    auto n = file->ReadAt(content.size(), chunk);
    if (!n) return Fail(std::move(n.error()));
    content.append(reinterpret_cast<const char*>(chunk.data()), *n);
    if (*n < chunk.size()) return content;
  }
}

Result<void> WriteFileAtomicAt(const File& folder, std::string_view name, std::string_view data,
                               std::string_view tempName, mode_t mode) {
  const std::filesystem::path target = std::filesystem::path(folder.Path()) / name;
  if (!BareName(name)) return Fail(Errorf("write {}: not a name within the folder", target.string()));
  // With equal names the unlink below would delete the target before the new content exists.
  if (!BareName(tempName) || tempName == name) {
    return Fail(Errorf("write {}: invalid temporary name \"{}\"", target.string(), tempName));
  }
  const std::string temp(tempName);
  const std::string bare(name);
  const std::filesystem::path temp_path = std::filesystem::path(folder.Path()) / temp;
  const int dir = folder.Descriptor();
  // Whatever had the temporary name (a stale file from a crash, or a link
  // placed there) goes first, and the open neither follows a link nor
  // reuses an entry that appears in between.
  if (::unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT) return Fail(PathError("remove", temp_path, errno));
  auto file = OpenAt(folder, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!file) return Fail(std::move(file.error()));
  if (auto ok = WriteSynced(*file, data); !ok) {
    ::unlinkat(dir, temp.c_str(), 0);
    return ok;
  }
  // Both names are in the same folder, so the swap is one step and readers find the old or the new
  // content. A link at the target name is itself replaced.
  if (::renameat(dir, temp.c_str(), dir, bare.c_str()) != 0) {
    // Built before unlinkat, which may overwrite errno.
    Error err = PathError("replace", target, errno);
    ::unlinkat(dir, temp.c_str(), 0);
    return Fail(std::move(err));
  }
  // The new content is in place; a failed folder sync only means the rename
  // may not survive a power loss, which the caller should still hear about.
  if (::fsync(dir) != 0) return Fail(PathError("sync folder", folder.Path(), errno));
  return {};
}

}  // namespace kivo::base
