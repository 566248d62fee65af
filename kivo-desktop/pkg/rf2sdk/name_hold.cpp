#include "pkg/rf2sdk/name_hold.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/base/file.h"
#include "pkg/shm/memory.h"
#include "pkg/shm/names.h"

namespace kivo::rf2sdk {

namespace {

constexpr int kAttempts = 3;

// The name still leads to the object behind fd: no last user removed it
// between the open and the lock.
bool StillNamed(int fd, const std::string& posix) {
  struct stat held {};
  struct stat named {};
  if (fstat(fd, &held) != 0 || stat(("/dev/shm" + posix).c_str(), &named) != 0) return false;
  return held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

// A game under Wine marks the file it has open with a POSIX lock (the
// wineserver takes it for the game's Windows lock); such a file is the
// game's to remove. A lock of our own, kept until the names are gone, stops
// a starting game from taking over the file in between.
bool KeepOffGames(int fd) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace

Result<NameHold> NameHold::Take(std::string_view mapping, std::string_view event) {
  auto posix_mapping = shm::PosixName(mapping);
  if (!posix_mapping) return Fail(std::move(posix_mapping.error()));
  auto posix_event = shm::PosixName(event);
  if (!posix_event) return Fail(std::move(posix_event.error()));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = shm::OpenObject(*posix_mapping, O_RDONLY);
    if (fd < 0) {
      if (errno == ENOENT) return Fail(base::kNotFound);
      return Fail(shm::ErrnoError(errno));
    }
    // Someone else's object is never held, so its names are never removed.
    if (auto ok = shm::CheckPrivate(fd, *posix_mapping); !ok) {
      close(fd);
      return Fail(std::move(ok.error()));
    }
    // Never waits for the lock: a last user removing the names holds it only
    // for a moment, and the next try sees them gone.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0 && StillNamed(fd, *posix_mapping)) {
      NameHold hold;
      hold.fd_ = fd;
      hold.mapping_ = *posix_mapping;
      hold.event_ = *posix_event;
      return hold;
    }
    close(fd);
  }
  return Fail(base::kNotFound);
}

NameHold::NameHold(NameHold&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      mapping_(std::exchange(other.mapping_, {})),
      event_(std::exchange(other.event_, {})) {}

NameHold& NameHold::operator=(NameHold&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    mapping_ = std::exchange(other.mapping_, {});
    event_ = std::exchange(other.event_, {});
  }
  return *this;
}

NameHold::~NameHold() { Release(); }

void NameHold::Release() {
  if (fd_ < 0) return;
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0 && KeepOffGames(fd_)) {
    shm_unlink(mapping_.c_str());
    sem_unlink(event_.c_str());
  }
  close(fd_);
  fd_ = -1;
}

}  // namespace kivo::rf2sdk
