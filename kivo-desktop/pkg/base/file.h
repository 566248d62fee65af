// Files: the one owner of a file descriptor (positioned reads and writes),
// whole-file reads and writes, and the end-of-input sentinels every reader of
// files and byte ranges reports.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::base {

// Nothing was left to read.
inline constexpr Sentinel kEOF{"EOF"};
// The input ended inside something that had to be read whole.
inline constexpr Sentinel kUnexpectedEOF{"unexpected EOF"};
// The file (or named object) does not exist.
inline constexpr Sentinel kNotFound{"file does not exist"};
// A file larger than the limit its reader gave.
inline constexpr Sentinel kPastLimit{"larger than such a file may be"};
// Something other than a regular file (a folder, a pipe, a socket) is at the name.
inline constexpr Sentinel kNotRegular{"not a regular file"};

// An open file; closed when destroyed. Not thread-safe, except that ReadAt
// may be called from several threads at once.
class File {
 public:
  // A regular file opened read-only; a missing one fails with kNotFound, and
  // anything else at the name (a folder, a pipe, a socket) is refused without blocking,
  // with kNotRegular.
  static Result<File> OpenRead(const std::filesystem::path& path);
  // A new file opened for reading and writing; fails if the name exists.
  static Result<File> CreateNew(const std::filesystem::path& path, mode_t mode = 0644);
  // Opened for reading and writing, created or emptied.
  static Result<File> CreateTruncate(const std::filesystem::path& path, mode_t mode = 0644);

  // Takes over a descriptor opened elsewhere (shm_open, say); `name` goes
  // into error texts.
  static File Adopt(int fd, std::string name) { return File(fd, std::move(name)); }

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  // For the calls this type does not make (mmap, ftruncate); the File keeps
  // owning the descriptor.
  int Descriptor() const { return fd_; }
  const std::string& Path() const { return path_; }

  // Fills `out` from `offset`; fewer bytes only at the end of the file.
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Appends at the file position.
  Result<void> Write(std::span<const std::uint8_t> data);
  // Writes in place at `offset`; the file position does not move.
  Result<void> WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data);
  Result<void> Sync();
  Result<std::uint64_t> Size() const;

  enum class Lock { kShared, kExclusive };
  // Takes an advisory lock on the whole file, held by this open file until it
  // is closed; false when another open file holds a conflicting one.
  Result<bool> TryLock(Lock kind);
  // A second call does nothing.
  Result<void> Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static Result<File> Open(const std::filesystem::path& path, int flags, mode_t mode);
  Error SystemError(std::string_view op, int err) const;

  int fd_ = -1;
  std::string path_;
};

// Writes `data` to `tempName` in the target's folder, flushes it to disk, moves
// it over `target` and flushes the folder, so a crash leaves either the old or
// the new content. Whatever was at the temporary name is removed first and the
// temporary file is created anew without following links, so a link planted
// there cannot redirect the write. On failure the old file is untouched and
// the temporary file is removed. `tempName` is a bare file name (no '/') other
// than the target's.
Result<void> WriteFileAtomic(const std::filesystem::path& target, std::string_view data, std::string_view tempName);

// Replaces the content of `path` in place (created when missing), for files
// that a reader may see half-written, such as diagnostic dumps.
Result<void> WriteFileInPlace(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                              mode_t mode = 0644);

// The whole content of a regular file, opened as OpenRead opens it.
Result<std::string> ReadFile(const std::filesystem::path& path);
// The same for a file of at most `limit` bytes; a larger one fails with
// kPastLimit (its size from the file system, nothing read past the limit).
Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit);

}  // namespace kivo::base
