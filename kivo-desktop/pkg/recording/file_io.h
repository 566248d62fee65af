// A thin owner of a POSIX file descriptor with positioned reads and writes,
// and the buffered writer stints are written through. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace kivo::recording {

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static Result<File> OpenRead(const std::filesystem::path& path);
  // A new file opened for reading and writing (0644); fails if it exists.
  static Result<File> CreateNew(const std::filesystem::path& path);

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Fills `out` from `offset`; fewer bytes only at the end of the file.
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const;
  Result<void> Write(std::span<const std::uint8_t> data);
  Result<void> WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data);
  Result<void> Sync();
  Result<std::uint64_t> Size() const;
  // A second call does nothing.
  Result<void> Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Error osError(const char* op) const;

  int fd_ = -1;
  std::string path_;
};

// Gathers small writes; a write at least as large as the buffer, with
// nothing buffered, goes straight to the file.
class BufferedWriter {
 public:
  explicit BufferedWriter(File& file, std::size_t capacity = 65536);
  Result<void> Write(std::span<const std::uint8_t> data);
  Result<void> Flush();

 private:
  File& file_;
  std::size_t capacity_;
  std::vector<std::uint8_t> buf_;
};

// Reads a file front to back from an offset through a buffer; a read that
// can't be filled whole fails with kEOF (nothing read) or kUnexpectedEOF.
class BufferedReader {
 public:
  BufferedReader(const File& file, std::uint64_t offset, std::size_t capacity = 4096);
  Result<void> Read(std::span<std::uint8_t> out);
  // Bytes from the current position to the end of the file.
  std::uint64_t Remaining(std::uint64_t fileSize) const { return pos_ < fileSize ? fileSize - pos_ : 0; }

 private:
  const File& file_;
  std::uint64_t offset_;  // file offset of buf_[0]
  std::uint64_t pos_;     // file offset of the next byte handed out
  std::size_t capacity_;
  std::vector<std::uint8_t> buf_;
};

// Causes for short reads, as the file format's messages name them.
extern const Error kEOF;            // "EOF"
extern const Error kUnexpectedEOF;  // "unexpected EOF"

}  // namespace kivo::recording
