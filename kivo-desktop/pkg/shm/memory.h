// File-like access to a named block of shared memory: created or opened by
// name, mapped whole, read and written at positions bounded by the size the
// caller asked for. A Memory has no lock; one task uses it at a time, and the
// mapped bytes are shared with other processes without any locking here.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/file.h"

namespace kivo::shm {

// ReadAt and WriteAt at or past the end fail with base::kEOF, as a file read does.
inline constexpr Sentinel kInvalidOffset{"invalid offset"};

class Memory {
 public:
  // Creates the mapping or opens an existing one and maps all of it with
  // write access; the position starts at 0. An existing larger object is
  // never shrunk. A mapping this call created is removed from the namespace
  // again when the Memory is closed (processes that have it open keep it).
  static Result<Memory> Open(std::string_view name, std::int32_t size);

  Memory() = default;
  Memory(Memory&&) noexcept;
  Memory& operator=(Memory&&) noexcept;
  ~Memory();

  // Releases the view and the handle; a second call does nothing. Never fails.
  Result<void> Close();

  // Copies min(len, size - offset) bytes; base::kEOF at or past the end; a cut
  // transfer is no error. A negative offset is refused with kInvalidOffset.
  Result<std::size_t> ReadAt(std::span<std::uint8_t> dst, std::int64_t offset) const;
  Result<std::size_t> WriteAt(std::span<const std::uint8_t> src, std::int64_t offset);

  // At the position, which moves on by the count on success.
  Result<std::size_t> Read(std::span<std::uint8_t> dst);
  Result<std::size_t> Write(std::span<const std::uint8_t> src);

  // origin 0 start, 1 current position, 2 end (= size). Only 0 <= p < size is
  // accepted; otherwise kInvalidOffset and the position is unchanged.
  Result<std::int64_t> Seek(std::int64_t offset, int origin);

  // Base of the mapped view, or null once closed.
  void* GetPointer() const;

 private:
  struct Mapping;
  std::unique_ptr<Mapping> m_;
  std::int64_t pos_ = 0;
};

}  // namespace kivo::shm
