#include "telemetry_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/ibtTelemetry/writer.h"

namespace kivo::fakeiracing {
namespace {

Error FileError(const std::filesystem::path& path, int err) {
  return Errorf("{}: {}", path.string(), std::strerror(err));
}

Result<void> WriteAll(int fd, std::span<const std::byte> bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(FileError(path, errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<BusyTelemetryFile> BusyTelemetryFile::Create(const std::filesystem::path& path,
                                                    std::span<const std::byte> prefix) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(FileError(path, errno));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    int err = errno;
    close(fd);
    return Fail(FileError(path, err));
  }
  BusyTelemetryFile file(fd, path);
  if (auto ok = WriteAll(fd, prefix, path); !ok) return Fail(std::move(ok.error()));
  return file;
}

BusyTelemetryFile::BusyTelemetryFile(BusyTelemetryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), records_(other.records_) {}

BusyTelemetryFile& BusyTelemetryFile::operator=(BusyTelemetryFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    records_ = other.records_;
  }
  return *this;
}

BusyTelemetryFile::~BusyTelemetryFile() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor drops the OFD lock
}

Result<void> BusyTelemetryFile::Append(std::span<const std::byte> record) {
  if (fd_ < 0) return Fail(Errorf("{}: already finished", path_.string()));
  if (auto ok = WriteAll(fd_, record, path_); !ok) return ok;
  ++records_;
  return {};
}

Result<void> BusyTelemetryFile::Finish() {
  if (fd_ < 0) return {};
  if (pwrite(fd_, &records_, sizeof records_, ibtTelemetry::kRecordCountOffset) != sizeof records_) {
    return Fail(FileError(path_, errno));
  }
  int fd = std::exchange(fd_, -1);
  if (close(fd) != 0) return Fail(FileError(path_, errno));
  return {};
}

Result<bool> IsBusy(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FileError(path, errno));
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  bool busy = fcntl(fd, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES);
  close(fd);
  return busy;
}

}  // namespace kivo::fakeiracing
