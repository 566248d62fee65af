#include "pkg/recording/file_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kivo::recording {

const Error kEOF = Error::Sentinel("EOF");
const Error kUnexpectedEOF = Error::Sentinel("unexpected EOF");

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { (void)Close(); }

Error File::osError(const char* op) const { return Errorf("{} {}: {}", op, path_, std::strerror(errno)); }

Result<File> File::OpenRead(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path.string(), std::strerror(errno)));
  return File(fd, path.string());
}

Result<File> File::CreateNew(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Errorf("open {}: {}", path.string(), std::strerror(errno)));
  return File(fd, path.string());
}

Result<std::size_t> File::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("read"));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> File::Write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("write"));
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
      return Fail(osError("write"));
    }
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> File::Sync() {
  if (::fsync(fd_) != 0) return Fail(osError("sync"));
  return {};
}

Result<std::uint64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(osError("stat"));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(Errorf("close {}: {}", path_, std::strerror(errno)));
  return {};
}

BufferedWriter::BufferedWriter(File& file, std::size_t capacity) : file_(file), capacity_(capacity) {
  buf_.reserve(capacity_);
}

Result<void> BufferedWriter::Write(std::span<const std::uint8_t> data) {
  if (buf_.size() + data.size() > capacity_) {
    if (auto ok = Flush(); !ok) return ok;
  }
  if (data.size() >= capacity_) return file_.Write(data);
  buf_.insert(buf_.end(), data.begin(), data.end());
  return {};
}

Result<void> BufferedWriter::Flush() {
  if (buf_.empty()) return {};
  auto ok = file_.Write(buf_);
  buf_.clear();
  return ok;
}

BufferedReader::BufferedReader(const File& file, std::uint64_t offset, std::size_t capacity)
    : file_(file), offset_(offset), pos_(offset), capacity_(capacity) {}

Result<void> BufferedReader::Read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::uint64_t have = offset_ + buf_.size() - pos_;
    if (have == 0) {
      std::size_t want = out.size() - done;
      if (want >= capacity_) {
        // Large fields skip the buffer.
        auto n = file_.ReadAt(pos_, out.subspan(done));
        if (!n) return std::unexpected(n.error());
        done += *n;
        pos_ += *n;
        buf_.clear();
        offset_ = pos_;
        if (done < out.size()) return Fail(done == 0 ? kEOF : kUnexpectedEOF);
        return {};
      }
      buf_.resize(capacity_);
      auto n = file_.ReadAt(pos_, buf_);
      if (!n) return std::unexpected(n.error());
      buf_.resize(*n);
      offset_ = pos_;
      if (*n == 0) return Fail(done == 0 ? kEOF : kUnexpectedEOF);
      continue;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(have, out.size() - done));
    std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(pos_ - offset_), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
    pos_ += take;
  }
  return {};
}

}  // namespace kivo::recording
