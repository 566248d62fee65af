#include "pkg/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivo::base {
namespace {

Error SystemError(std::string_view what, const std::filesystem::path& path, int err) {
  return Errorf("{} {}: {}", what, path.string(), std::strerror(err));
}

// Closes on scope exit; Close() reports the error that close itself can return.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<void> WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> WriteSynced(const std::filesystem::path& path, std::string_view data) {
  Fd fd(OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (fd.get() < 0) return Fail(SystemError("create", path, errno));
  if (auto ok = WriteAll(fd.get(), data, path); !ok) return ok;
  if (::fsync(fd.get()) != 0) return Fail(SystemError("sync", path, errno));
  if (!fd.Close()) return Fail(SystemError("close", path, errno));
  return {};
}

Result<void> SyncFolder(const std::filesystem::path& folder) {
  Fd fd(OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return Fail(SystemError("open folder", folder, errno));
  if (::fsync(fd.get()) != 0) return Fail(SystemError("sync folder", folder, errno));
  return {};
}

}  // namespace

const Error& FileNotFound() {
  static const Error sentinel = Error::Sentinel("file does not exist");
  return sentinel;
}

Result<void> WriteFileAtomic(const std::filesystem::path& target, std::string_view data,
                             std::string_view tempName) {
  if (tempName.empty() || tempName == "." || tempName == ".." || tempName.find('/') != std::string_view::npos ||
      target.filename() == tempName) {
    return Fail(Errorf("write {}: invalid temporary name \"{}\"", target.string(), tempName));
  }
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::filesystem::path temp = folder / tempName;
  if (auto ok = WriteSynced(temp, data); !ok) {
    ::unlink(temp.c_str());
    return ok;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    Error err = SystemError("replace", target, errno);
    ::unlink(temp.c_str());
    return Fail(std::move(err));
  }
  // The new content is in place; a failed folder sync only means the rename
  // may not survive a power loss, which the caller should still hear about.
  return SyncFolder(folder);
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd fd(OpenRetrying(path.c_str(), O_RDONLY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Fail(Wrap(FileNotFound(), fmt::format("read {}", path.string())));
    return Fail(SystemError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SystemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", path.string()));
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", path, errno));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace kivo::base
