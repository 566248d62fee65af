#include "pkg/shm/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/shm/names.h"

namespace kivo::shm {

struct Memory::Mapping {
  void* view = nullptr;
  std::size_t mapped = 0;   // what mmap covers: the object's real size
  std::int32_t size = 0;    // every transfer is bounded by this
  std::string unlink_name;  // set when this process created the object

  ~Mapping() {
    if (view != nullptr) munmap(view, mapped);
    if (!unlink_name.empty()) shm_unlink(unlink_name.c_str());
  }
};

Result<Memory> Memory::Open(std::string_view name, std::int32_t size) {
  auto posix = PosixName(name);
  if (!posix) return Fail(std::move(posix.error()));
  if (size <= 0) return Fail(Wrap(ErrnoError(EINVAL), "CreateFileMapping"));

  auto m = std::make_unique<Mapping>();
  m->size = size;
  int fd = shm_open(posix->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    m->unlink_name = *posix;
  } else if (errno == EEXIST) {
    fd = shm_open(posix->c_str(), O_RDWR | O_CLOEXEC, 0);
  }
  if (fd < 0) return Fail(SyscallError("CreateFileMapping", errno));
  // Only needed until the view is mapped; the view outlives it.
  const base::File object = base::File::Adopt(fd, *posix);

  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(SyscallError("CreateFileMapping", errno));
  // Growing is what the size asks for; shrinking would cut off other users.
  if (st.st_size < size) {
    if (ftruncate(fd, size) != 0) return Fail(SyscallError("CreateFileMapping", errno));
    st.st_size = size;
  }
  m->mapped = static_cast<std::size_t>(st.st_size);
  void* view = mmap(nullptr, m->mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return Fail(SyscallError("MapViewOfFile", errno));
  m->view = view;
  Memory mem;
  mem.m_ = std::move(m);
  return mem;
}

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
  if (offset >= size) return Fail(base::kEOF);
  return std::min<std::size_t>(len, static_cast<std::size_t>(size - offset));
}

}  // namespace

Result<std::size_t> Memory::ReadAt(std::span<std::uint8_t> dst, std::int64_t offset) const {
  if (!m_) return Fail("shm: memory is closed");
  auto n = Bounded(dst.size(), offset, m_->size);
  if (!n) return n;
  std::memcpy(dst.data(), static_cast<const std::uint8_t*>(m_->view) + offset, *n);
  return n;
}

Result<std::size_t> Memory::WriteAt(std::span<const std::uint8_t> src, std::int64_t offset) {
  if (!m_) return Fail("shm: memory is closed");
  auto n = Bounded(src.size(), offset, m_->size);
  if (!n) return n;
  std::memcpy(static_cast<std::uint8_t*>(m_->view) + offset, src.data(), *n);
  return n;
}

Result<std::size_t> Memory::Read(std::span<std::uint8_t> dst) {
  auto n = ReadAt(dst, pos_);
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
  if (__builtin_add_overflow(base, offset, &p) || p < 0 || p >= m_->size) return Fail(kInvalidOffset);
  pos_ = p;
  return p;
}

void* Memory::GetPointer() const { return m_ ? m_->view : nullptr; }

}  // namespace kivo::shm
