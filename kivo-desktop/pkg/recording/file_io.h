// The buffered writer stints are written through and the buffered reader
// their samples are read through, both over a base::File. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/file.h"

namespace kivo::recording {

// Gathers small writes; a write at least as large as the buffer, with
// nothing buffered, goes straight to the file.
class BufferedWriter {
 public:
  explicit BufferedWriter(base::File& file, std::size_t capacity = 65536);
  Result<void> Write(std::span<const std::uint8_t> data);
  // Room for `size` bytes after what is buffered, for the caller to fill
  // before its next call; written with the rest, so that bytes made for the
  // file are never copied to get there. Flushes first when they don't fit;
  // more than the buffer holds grows it.
  Result<std::span<std::uint8_t>> Claim(std::size_t size);
  Result<void> Flush();
  // Bytes handed to the file so far, the buffered ones left out.
  std::uint64_t Written() const { return written_; }

 private:
  Result<void> write(std::span<const std::uint8_t> data);

  base::File& file_;
  std::vector<std::uint8_t> buf_;  // sized once, so that claims are never zeroed
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
};

// Reads a file front to back from an offset through a buffer; a read that
// can't be filled whole fails with base::kEOF (nothing read) or
// base::kUnexpectedEOF.
class BufferedReader {
 public:
  BufferedReader(const base::File& file, std::uint64_t offset, std::size_t capacity = 4096);
  Result<void> Read(std::span<std::uint8_t> out);
  // Bytes from the current position to the end of the file.
  std::uint64_t Remaining(std::uint64_t fileSize) const { return pos_ < fileSize ? fileSize - pos_ : 0; }

 private:
  const base::File& file_;
  std::uint64_t offset_;  // file offset of buf_[0]
  std::uint64_t pos_;     // file offset of the next byte handed out
  std::size_t capacity_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace kivo::recording
