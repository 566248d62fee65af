/*
 * Maps named POSIX shared-memory objects and copies bytes in and out of them. Open and
 * OpenExisting translate the name, obtain a descriptor, vet an object that was already there,
 * settle the length to map and pass a half-filled Mapping to MapView, which completes it. Later
 * transfers run through Bounded, which cuts the length to the caller's size, and then CheckSizeOf,
 * which compares the object's present size with the mapped length. Mapping owns the view, the
 * descriptor and the duty to unlink, so an early return releases just what was acquired by then.
 */
#include "pkg/shm/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/shm/names.h"

namespace kivo::shm {

struct Memory::Mapping {
  void* view = nullptr;
  // Differs from size when Open joins a larger object: asked for 16 bytes of a 64-byte object,
  // mapped is 64 and size is 16.
  std::size_t mapped = 0;   // what mmap covers
  std::int32_t size = 0;    // every transfer is bounded by this
  std::string name;         // the POSIX name, for error texts
  std::string unlink_name;  // set when this process created the object
  int fd = -1;              // kept, so that each transfer can check the size

  // Runs on partly built mappings too, so each release is guarded by the member's initial value;
  // after a failed mmap, view is still null and only the descriptor and the name are dealt with.
  ~Mapping() {
    if (view != nullptr) munmap(view, mapped);
    if (fd >= 0) close(fd);
    if (!unlink_name.empty()) shm_unlink(unlink_name.c_str());
  }
};

// Judges the descriptor, not the name, so the object that was checked is the one mapped even if
// the name is rebound in between.
Result<void> CheckPrivate(int fd, std::string_view name) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(SyscallError("fstat", errno));
  if (!S_ISREG(st.st_mode)) return Fail(Wrap(kNotPrivate, fmt::format("shm: {} is not a plain object", name)));
  if (st.st_uid != geteuid()) {
    return Fail(Wrap(kNotPrivate, fmt::format("shm: {} belongs to another user (uid {})", name, st.st_uid)));
  }
  // Mode 0620 keeps the group write bit and is refused; 0644 passes, since read access for others
  // is not a reason to refuse.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(
        Wrap(kNotPrivate, fmt::format("shm: {} is writable by other users (mode {:04o})", name, st.st_mode & 07777)));
  }
  return {};
}

int OpenObject(const std::string& posix, int access) {
  return shm_open(posix.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
}

namespace {

// The object's size as it is now.
Result<std::int64_t> CurrentSize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(SyscallError("fstat", errno));
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

Result<Memory> Memory::MapView(std::unique_ptr<Mapping> m, int prot) {
  // MAP_SHARED makes writes visible to other processes; a private mapping would keep them in this
  // one.
  void* view = mmap(nullptr, m->mapped, prot, MAP_SHARED, m->fd, 0);
  if (view == MAP_FAILED) return Fail(SyscallError("MapViewOfFile", errno));
  m->view = view;
  Memory mem;
  mem.m_ = std::move(m);
  return mem;
}

Result<Memory> Memory::Open(std::string_view name, std::int32_t size) {
  auto posix = PosixName(name);
  if (!posix) return Fail(std::move(posix.error()));
  if (size <= 0) return Fail(Wrap(ErrnoError(EINVAL), "CreateFileMapping"));

  auto m = std::make_unique<Mapping>();
  m->size = size;
  m->name = *posix;
  // O_EXCL separates creator from joiner: success means this process made the object and has to
  // unlink it, EEXIST leads to the open and ownership check below.
  m->fd = shm_open(posix->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m->fd >= 0) {
    m->unlink_name = *posix;
  } else if (errno == EEXIST) {
    m->fd = OpenObject(*posix, O_RDWR);
    if (m->fd >= 0) {
      if (auto ok = CheckPrivate(m->fd, *posix); !ok) return Fail(std::move(ok.error()));
    }
  }
  if (m->fd < 0) return Fail(SyscallError("CreateFileMapping", errno));

  auto current = CurrentSize(m->fd);
  if (!current) return Fail(std::move(current.error()));
  // Growing is what the size asks for; shrinking would cut off other users.
  if (*current < size) {
    // A new object holds 0 bytes and must be extended before it is mapped; the added bytes read as
    // zero.
    if (ftruncate(m->fd, size) != 0) return Fail(SyscallError("CreateFileMapping", errno));
    *current = size;
  }
  m->mapped = static_cast<std::size_t>(*current);
  return MapView(std::move(m), PROT_READ | PROT_WRITE);
}

Result<Memory> Memory::OpenExisting(std::string_view name, std::int32_t size) {
  auto posix = PosixName(name);
  if (!posix) return Fail(std::move(posix.error()));
  if (size <= 0) return Fail(Wrap(ErrnoError(EINVAL), "OpenFileMapping"));

  auto m = std::make_unique<Mapping>();
  m->size = size;
  m->name = *posix;
  m->fd = OpenObject(*posix, O_RDWR);
  if (m->fd < 0) {
    if (errno == ENOENT) return Fail(Wrap(base::kNotFound, fmt::format("OpenFileMapping {}", *posix)));
    return Fail(SyscallError("OpenFileMapping", errno));
  }
  if (auto ok = CheckPrivate(m->fd, *posix); !ok) return Fail(std::move(ok.error()));
  // Set before CheckSizeOf, which compares against it. mmap itself accepts a length beyond the
  // object's end, so a short object has to be caught here.
  m->mapped = static_cast<std::size_t>(size);
  if (auto ok = CheckSizeOf(*m); !ok) return Fail(std::move(ok.error()));
  return MapView(std::move(m), PROT_READ | PROT_WRITE);
}

Result<void> Memory::CheckSizeOf(const Mapping& m) {
  auto current = CurrentSize(m.fd);
  if (!current) return Fail(std::move(current.error()));
  if (*current < static_cast<std::int64_t>(m.mapped)) {
    return Fail(Wrap(kShrunk, fmt::format("shm: {} holds {} of {} bytes", m.name, *current, m.mapped)));
  }
  return {};
}

Result<void> Memory::CheckSize() const {
  if (!m_) return Fail("shm: memory is closed");
  return CheckSizeOf(*m_);
}

// Defaulted here because unique_ptr needs the complete Mapping to delete it. A moved-from Memory
// has a null m_ and behaves as closed.
Memory::Memory(Memory&&) noexcept = default;
Memory& Memory::operator=(Memory&&) noexcept = default;
Memory::~Memory() = default;

Result<void> Memory::Close() {
  m_.reset();
  return {};
}

namespace {

// How many bytes of a transfer of `len` at `offset` fit below `size`.
Result<std::size_t> Bounded(std::size_t len, std::int64_t offset, std::int32_t size) {
  if (offset < 0) return Fail(kInvalidOffset);
  // Comes before the length is looked at, so even an empty transfer at the end reports kEOF. With
  // size 64, offset 60 and len 8, the next line gives 4.
  if (offset >= size) return Fail(base::kEOF);
  return std::min<std::size_t>(len, static_cast<std::size_t>(size - offset));
}

}  // namespace

Result<std::size_t> Memory::ReadAt(std::span<std::uint8_t> dst, std::int64_t offset) const {
  if (!m_) return Fail("shm: memory is closed");
  auto n = Bounded(dst.size(), offset, m_->size);
  if (!n) return n;
  if (auto ok = CheckSizeOf(*m_); !ok) return Fail(std::move(ok.error()));
  std::memcpy(dst.data(), static_cast<const std::uint8_t*>(m_->view) + offset, *n);
  return n;
}

Result<std::size_t> Memory::WriteAt(std::span<const std::uint8_t> src, std::int64_t offset) {
  if (!m_) return Fail("shm: memory is closed");
  auto n = Bounded(src.size(), offset, m_->size);
  if (!n) return n;
  if (auto ok = CheckSizeOf(*m_); !ok) return Fail(std::move(ok.error()));
  std::memcpy(static_cast<std::uint8_t*>(m_->view) + offset, src.data(), *n);
  return n;
}

Result<std::size_t> Memory::Read(std::span<std::uint8_t> dst) {
  auto n = ReadAt(dst, pos_);
  // Reading up to the end leaves the position equal to size, a place Seek refuses, and the next
  // Read then reports kEOF.
  if (n) pos_ += static_cast<std::int64_t>(*n);
  return n;
}

Result<std::size_t> Memory::Write(std::span<const std::uint8_t> src) {
  auto n = WriteAt(src, pos_);
  if (n) pos_ += static_cast<std::int64_t>(*n);
  return n;
}

Result<std::int64_t> Memory::Seek(std::int64_t offset, int origin) {
  if (!m_) return Fail("shm: memory is closed");
  std::int64_t base = 0;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = pos_;
      break;
    case 2:
      base = m_->size;
      break;
    default:
      return Fail(kInvalidOffset);
  }
  std::int64_t p = 0;
  // The sum is checked for overflow before its range. With size 64 and origin 2, offset -1 gives
  // 63, while offset 0 gives 64 and is refused.
  if (__builtin_add_overflow(base, offset, &p) || p < 0 || p >= m_->size) return Fail(kInvalidOffset);
  pos_ = p;
  return p;
}

void* Memory::GetPointer() const { return m_ ? m_->view : nullptr; }

}  // namespace kivo::shm
