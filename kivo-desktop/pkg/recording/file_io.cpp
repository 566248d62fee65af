/*
 * Batches small writes into one buffer and serves small reads from another, while large transfers
 * bypass both. The writer's buffered bytes precede any new data, so it flushes before going around
 * the buffer, and its owner must call Flush at the end because nothing here does so on
 * destruction. The reader tracks file positions itself and reads by offset.
 */
#include "pkg/recording/file_io.h"

#include <algorithm>

namespace kivo::recording {

BufferedWriter::BufferedWriter(base::File& file, std::size_t capacity) : file_(file), buf_(capacity) {}

Result<void> BufferedWriter::Write(std::span<const std::uint8_t> data) {
  if (used_ + data.size() > buf_.size()) {
    if (auto ok = Flush(); !ok) return ok;
  }
  // Nothing is buffered here: with any bytes pending, data this large would have caused the flush
  // above. Order in the file is therefore kept.
  if (data.size() >= buf_.size()) return write(data);
  std::copy(data.begin(), data.end(), buf_.begin() + static_cast<std::ptrdiff_t>(used_));
  used_ += data.size();
  return {};
}

Result<std::span<std::uint8_t>> BufferedWriter::Claim(std::size_t size) {
  if (used_ + size > buf_.size()) {
    if (auto ok = Flush(); !ok) return Fail(std::move(ok.error()));
  }
  // A size beyond the buffer has already forced a flush, so used_ is 0 and growing moves no
  // pending bytes.
  if (size > buf_.size()) buf_.resize(size);
  std::span<std::uint8_t> room(buf_.data() + used_, size);
  used_ += size;
  return room;
}

Result<void> BufferedWriter::Flush() {
  if (used_ == 0) return {};
  auto ok = write(std::span(buf_).first(used_));
  // Cleared even after a failed write, so a later Flush won't send these bytes again.
  used_ = 0;
  return ok;
}

Result<void> BufferedWriter::write(std::span<const std::uint8_t> data) {
  if (auto ok = file_.Write(data); !ok) return ok;
  written_ += data.size();
  return {};
}

BufferedReader::BufferedReader(const base::File& file, std::uint64_t offset, std::size_t capacity)
    : file_(file), offset_(offset), pos_(offset), capacity_(capacity) {}

Result<void> BufferedReader::Read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Unread bytes in the buffer: with offset_ 100, 50 bytes held and pos_ 130, 20 are left.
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
        // done also counts bytes taken from the buffer earlier in this call, so a field cut off
        // midway is told apart from a clean end.
        if (done < out.size()) return Fail(done == 0 ? base::kEOF : base::kUnexpectedEOF);
        return {};
      }
      buf_.resize(capacity_);
      auto n = file_.ReadAt(pos_, buf_);
      if (!n) return std::unexpected(n.error());
      buf_.resize(*n);
      offset_ = pos_;
      if (*n == 0) return Fail(done == 0 ? base::kEOF : base::kUnexpectedEOF);
      continue;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(have, out.size() - done));
    std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(pos_ - offset_), take,
                out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
    pos_ += take;
  }
  return {};
}

}  // namespace kivo::recording
