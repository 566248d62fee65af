/*
 * Implements the non-template half of a bounds-checked reader and a writer that appends to either
 * a vector or a string. Reads check the remaining length before the position moves, so a failure
 * changes nothing; later values can overwrite bytes already written.
 */
#include "pkg/base/bytes.h"

namespace kivo::base {

// pos_ never exceeds the size, so size - pos_ cannot wrap and no sum is formed.
Result<void> ByteReader::Check(std::uint64_t n) const {
  if (n > Remaining()) {
    return Fail(Errorf("read of {} bytes at offset {} passes the end ({} bytes)", n, pos_, data_.size()));
  }
  return {};
}

Result<std::span<const std::uint8_t>> ByteReader::Bytes(std::uint64_t n) {
  if (auto ok = Check(n); !ok) return std::unexpected(ok.error());
  // The view points into the caller's data, so it stays valid after the reader is gone but not
  // after the data is.
  auto bytes = data_.subspan(pos_, n);
  pos_ += n;
  return bytes;
}

Result<std::string_view> ByteReader::Chars(std::uint64_t n) {
  auto bytes = Bytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

Result<void> ByteReader::Skip(std::uint64_t n) {
  if (auto ok = Check(n); !ok) return ok;
  pos_ += n;
  return {};
}

Result<void> ByteReader::Seek(std::uint64_t pos) {
  if (pos > data_.size()) return Fail(Errorf("seek to offset {} passes the end ({} bytes)", pos, data_.size()));
  pos_ = pos;
  return {};
}

void ByteWriter::Bytes(std::span<const std::uint8_t> bytes) {
  if (vector_ != nullptr) {
    // The input must not view this same vector, since insert may reallocate it.
    vector_->insert(vector_->end(), bytes.begin(), bytes.end());
  } else {
    string_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
}

void ByteWriter::Bytes(std::string_view bytes) { Bytes(AsBytes(bytes)); }

std::uint64_t ByteWriter::Size() const { return vector_ != nullptr ? vector_->size() : string_->size(); }

Result<void> ByteWriter::Patch(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
  std::uint64_t size = Size();
  // Testing the offset first keeps size - offset from wrapping. With 12 bytes, 4 at offset 9 fail
  // because only 3 remain.
  if (offset > size || n > size - offset) {
    return Fail(Errorf("patch of {} bytes at offset {} passes the end ({} bytes)", n, offset, size));
  }
  if (vector_ != nullptr) {
    std::copy(bytes, bytes + n, vector_->begin() + static_cast<std::ptrdiff_t>(offset));
  } else {
    std::copy(bytes, bytes + n, reinterpret_cast<std::uint8_t*>(string_->data()) + offset);
  }
  return {};
}

}  // namespace kivo::base
