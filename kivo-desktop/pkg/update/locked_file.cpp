/*
 * Copies a file into anonymous memory and seals it, so that what was checked and what is later
 * started are the same bytes. Open reads, writes and seals in that order; the object then owns the
 * descriptor and keeps the content in memory as well.
 */
#include "pkg/update/locked_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "pkg/base/file.h"

namespace kivo::update {
namespace {

Error SystemError(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("write"));
    // A write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<LockedFile> LockedFile::Open(const std::filesystem::path& path) {
  auto content = base::ReadFile(path);
  if (!content) return Fail(std::move(content.error()));
  const int fd = ::memfd_create("updater", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Fail(SystemError("memfd_create"));
  // Owns the descriptor from here on, so the error returns below close it.
  LockedFile file(fd, std::move(*content));
  if (auto ok = WriteAll(fd, file.content_); !ok) return Fail(std::move(ok.error()));
  // Sealing has to follow the write, and F_SEAL_SEAL fixes the set of seals itself.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return Fail(SystemError("seal"));
  }
  return file;
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), content_(std::move(other.content_)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    content_ = std::move(other.content_);
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Bytes LockedFile::Content() const { return {reinterpret_cast<const std::uint8_t*>(content_.data()), content_.size()}; }

std::string LockedFile::ProcPath() const {
  // Names this process by number because "/proc/self" would mean the reader's own process. The
  // path works only while this object holds the descriptor.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

}  // namespace kivo::update
