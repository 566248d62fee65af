#include "pkg/recording/file_io.h"

#include <algorithm>

namespace kivo::recording {

BufferedWriter::BufferedWriter(base::File& file, std::size_t capacity) : file_(file), capacity_(capacity) {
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

BufferedReader::BufferedReader(const base::File& file, std::uint64_t offset, std::size_t capacity)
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
