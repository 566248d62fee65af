/*
 * Wraps POSIX descriptors in an owning File and builds whole-file reads and writes on it. Opening
 * goes through one helper that retries interrupted calls and turns errno into an Error, with
 * sentinels for a missing or non-regular file. Reads and writes loop over partial transfers, so a
 * short count from ReadAt means the end of the file, which both ReadFile versions rely on.
 * WriteFileAtomic checks the names, opens the target's folder and passes it on to
 * WriteFileAtomicAt, while WriteFileInPlace writes straight into the file.
 */
#include "pkg/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/base/bytes.h"
#include "pkg/base/folder.h"

namespace kivo::base {
namespace {

Error PathError(std::string_view what, const std::filesystem::path& path, int err) {
  return Errorf("{} {}: {}", what, path.string(), std::strerror(err));
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    // Close-on-exec is set as part of the open, so a process started by another thread can't
    // inherit the descriptor in between.
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<void> ValidTempName(const std::filesystem::path& target, std::string_view tempName) {
  // The name must stay a single entry in the target's folder. The target's own name is refused
  // because whatever is at the temporary name gets removed first, which would lose the old
  // content.
  if (tempName.empty() || tempName == "." || tempName == ".." || tempName.find('/') != std::string_view::npos ||
      target.filename() == tempName) {
    return Fail(Errorf("write {}: invalid temporary name \"{}\"", target.string(), tempName));
  }
  return {};
}

}  // namespace

Result<File> File::Open(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd = OpenRetrying(path.c_str(), flags, mode);
  if (fd < 0) {
    // Saved at once, since building the error texts below may change errno.
    int err = errno;
    if (err == ENOENT) return Fail(PathError("open", path, err).WithCause(kNotFound));
    // A socket, or a pipe opened to write with no reader.
    if (err == ENXIO) return Fail(Errorf("open {}: not a regular file", path.string()).WithCause(kNotRegular));
    return Fail(PathError("open", path, err));
  }
  return File(fd, path.string());
}

Result<File> File::OpenRead(const std::filesystem::path& path) {
  // Non-blocking, so that a pipe at the name is refused below instead of
  // waiting for a writer; reads of a regular file are not affected.
  auto file = Open(path, O_RDONLY | O_NONBLOCK, 0);
  if (!file) return file;
  struct stat st {};
  // A folder opens read-only without an error, so the type has to be checked on the open
  // descriptor. Returning an error here destroys `file`, which closes it.
  if (::fstat(file->fd_, &st) != 0) return Fail(file->SystemError("stat", errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: not a regular file", path.string()).WithCause(kNotRegular));
  return file;
}

Result<File> File::CreateNew(const std::filesystem::path& path, mode_t mode) {
  // O_EXCL makes an existing name fail with EEXIST, even when it is a dangling link.
  return Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

Result<File> File::CreateTruncate(const std::filesystem::path& path, mode_t mode) {
  return Open(path, O_RDWR | O_CREAT | O_TRUNC, mode);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps one owner.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();  // a move has no one to tell
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)Close(); }  // callers who care call Close themselves

Error File::SystemError(std::string_view op, int err) const { return PathError(op, path_, err); }

Result<std::size_t> File::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread leaves the file position alone, which is what lets several threads read through one
    // File.
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", errno));
    }
    // Zero bytes means the end of the file; the caller sees it as a count below out.size(), not as
    // an error.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> File::Write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // May take only part of the data; the loop goes on with the rest. On an error, the bytes
    // written so far stay in the file.
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> File::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> File::Sync() {
  if (::fsync(fd_) != 0) return Fail(SystemError("sync", errno));
  return {};
}

Result<std::uint64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(SystemError("stat", errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<bool> File::TryLock(Lock kind) {
  // Zeroed, so start and length are 0, which from SEEK_SET covers the whole file however it grows.
  // The kernel also requires l_pid to be 0 for this kind of lock.
  struct flock lock {};
  lock.l_type = kind == Lock::kShared ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  // Doesn't wait. A shared lock needs a descriptor open for reading and an exclusive one a
  // descriptor open for writing, so kExclusive on a file from OpenRead comes back as an error, not
  // as false.
  if (::fcntl(fd_, F_OFD_SETLK, &lock) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  return Fail(SystemError("lock", errno));
}

Result<void> File::Close() {
  if (fd_ < 0) return {};
  // Cleared before closing, so a failed close is not tried again: Linux has released the number by
  // then, and another thread may already have it.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail(SystemError("close", errno));
  return {};
}

Result<void> WriteFileAtomic(const std::filesystem::path& target, std::string_view data, std::string_view tempName) {
  if (auto ok = ValidTempName(target, tempName); !ok) return ok;
  std::filesystem::path folder = target.parent_path();
  // A bare name such as "notes.txt" has an empty parent path, which can't be opened.
  if (folder.empty()) folder = ".";
  int fd = OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Fail(PathError("open folder", folder, errno));
  return WriteFileAtomicAt(File::Adopt(fd, folder.string()), target.filename().string(), data, tempName);
}

Result<void> WriteFileInPlace(const std::filesystem::path& path, std::span<const std::uint8_t> data, mode_t mode) {
  auto file = File::CreateTruncate(path, mode);
  if (!file) return Fail(std::move(file.error()));
  if (auto ok = file->Write(data); !ok) return ok;
  // Closed explicitly because some file systems report a failed write only here, and the
  // destructor would drop that error.
  return file->Close();
}

namespace {

// OpenRead, a missing file's error naming the read.
Result<File> OpenToRead(const std::filesystem::path& path) {
  auto file = File::OpenRead(path);
  // Built from the sentinel alone, so the text reads "read <path>: file does not exist" without
  // the open step, and Is still finds kNotFound.
  if (!file && Is(file.error(), kNotFound)) return Fail(Wrap(kNotFound, fmt::format("read {}", path.string())));
  return file;
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit) {
  auto file = OpenToRead(path);
  if (!file) return Fail(std::move(file.error()));
  auto size = file->Size();
  if (!size) return Fail(std::move(size.error()));
  const auto past = [&](std::uint64_t bytes) {
    return Fail(Error(fmt::format("{} holds {} bytes, {} at most: {}", path.filename().string(), bytes, limit,
                                  kPastLimit.message()))
                    .WithCause(kPastLimit));
  };
  // Refuses a file already too large before the buffer is allocated.
  if (*size > limit) return past(*size);
  // One byte more than the limit tells a file that grew meanwhile.
  std::string content(limit + 1, '\0');
  auto n = file->ReadAt(0, AsWritableBytes(content));
  if (!n) return Fail(std::move(n.error()));
  // With a limit of 10, a file that grew to 12 fills the 11-byte buffer and is refused as 11
  // bytes; the count shows that the limit was passed, not the new size.
  if (*n > limit) return past(*n);
  content.resize(*n);
  return content;
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  auto file = OpenToRead(path);
  if (!file) return Fail(std::move(file.error()));
  auto size = file->Size();
  if (!size) return Fail(std::move(size.error()));
  // The size is where reading starts; a file that grows meanwhile is read to its end.
  std::string content(static_cast<std::size_t>(*size), '\0');
  std::size_t done = 0;
  for (;;) {
    // A full buffer doesn't prove the end was reached. A 100-byte file fills its 100 bytes, gets
    // 4096 more, reads 0 into them and stops; a file whose size is given as 0 starts with this
    // growth.
    if (done == content.size()) content.resize(done + 4096);
    std::span<std::uint8_t> room = AsWritableBytes(content).subspan(done);
    auto n = file->ReadAt(done, room);
    if (!n) return Fail(std::move(n.error()));
    done += *n;
    // ReadAt comes back short only at the end of the file.
    if (*n < room.size()) break;
  }
  // Cuts off the zero bytes that were never filled, also when the file shrank after its size was
  // taken.
  content.resize(done);
  return content;
}

}  // namespace kivo::base
