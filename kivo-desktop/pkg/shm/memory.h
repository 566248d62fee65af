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
// An object at the name that another user could have placed or can change:
// owned by someone else, writable by others, or not a plain object. /dev/shm
// is shared by every local user, so such an object is never adopted.
inline constexpr Sentinel kNotPrivate{"not a private object of this user"};
// The object became smaller than the view: its owner cut it, and touching the
// lost pages would fault. The sim is gone as far as the reader is concerned.
inline constexpr Sentinel kShrunk{"the shared memory shrank"};

// Refuses (kNotPrivate) an open object that is not a regular object of this
// user with no write access for group or others; `name` goes into the text.
Result<void> CheckPrivate(int fd, std::string_view name);

// Opens the existing object at a POSIX name (`access` O_RDONLY or O_RDWR)
// without following a link and without waiting: a FIFO another user placed
// at the name would hold a plain read-only open until someone wrote to it.
// The descriptor, or -1 with errno; what it leads to still needs CheckPrivate.
int OpenObject(const std::string& posix, int access);

class Memory {
 public:
  // Creates the mapping (mode 0600) or opens an existing one of this user
  // (CheckPrivate) and maps all of it with write access; the position starts
  // at 0. An existing larger object is never shrunk. A mapping this call
  // created is removed from the namespace again when the Memory is closed
  // (processes that have it open keep it).
  static Result<Memory> Open(std::string_view name, std::int32_t size);
  // Opens an existing mapping of this user (CheckPrivate) of at least `size`
  // bytes and maps `size` of them; never creates one. base::kNotFound when
  // there is none, kShrunk when it is smaller.
  static Result<Memory> OpenExisting(std::string_view name, std::int32_t size);

  Memory() = default;
  Memory(Memory&&) noexcept;
  Memory& operator=(Memory&&) noexcept;
  ~Memory();

  // Releases the view and the handle; a second call does nothing. Never fails.
  Result<void> Close();

  // kShrunk when the object no longer covers the whole view. Every transfer
  // checks it first; readers of GetPointer call it before each read.
  Result<void> CheckSize() const;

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
  static Result<void> CheckSizeOf(const Mapping& m);
  static Result<Memory> MapView(std::unique_ptr<Mapping> m, int prot);

  std::unique_ptr<Mapping> m_;
  std::int64_t pos_ = 0;
};

}  // namespace kivo::shm
