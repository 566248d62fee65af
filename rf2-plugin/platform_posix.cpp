// POSIX shared memory and named semaphores in the naming of the desktop
// program's shm component ("Global\X" is "/Global.X", "X" is "/X").
//
// A Windows mapping lives while any handle to it is open, so a reader that
// holds the buffers keeps them across a game restart. Here every user holds
// a shared lock on the object while it has it open; whoever closes it last
// (and so gets the exclusive lock) removes the names.
//
// /dev/shm is shared by every local user: an object found at a name is used
// only when it is this user's own and no one else may write it (a stale one
// of an earlier run is used again); anything else is refused, never adopted.
// The world-readable variant is still written by its owner alone.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "freestanding.h"
#include "platform.h"

namespace rf2plugin {

namespace {

constexpr int kOpenAttempts = 3;
constexpr useconds_t kRetryPauseMicros = 10'000;

// "N." for the run's KIVO_SIM_NAMESPACE N in development builds, as the
// desktop program's shm component prefixes its names; nothing otherwise.
std::string NamespacePrefix() {
#ifdef KIVO_RUN_OVERRIDES
  const char* name = std::getenv("KIVO_SIM_NAMESPACE");
  if (name == nullptr || *name == '\0' || std::string_view(name).size() > 64) return {};
  for (const char* c = name; *c != '\0'; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '-' && *c != '_') return {};
  }
  return std::string(name) + ".";
#else
  return {};
#endif
}

ObjectNameText PosixName(std::string_view name) {
  constexpr std::string_view kGlobal = "Global\\";
  const std::string posix = name.starts_with(kGlobal)
                                ? "/Global." + NamespacePrefix() + std::string(name.substr(kGlobal.size()))
                                : "/" + NamespacePrefix() + std::string(name);
  ObjectNameText out;
  CopyText(out.text, sizeof out.text, posix.c_str());
  return out;
}

// The name still refers to the object behind fd (no last user removed it
// between our open and our lock).
bool StillNamed(int fd, const char* posixName) {
  struct stat held {};
  struct stat named {};
  if (fstat(fd, &held) != 0) return false;
  if (stat((std::string("/dev/shm") + posixName).c_str(), &named) != 0) return false;
  return held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

// A regular file of this user that neither group nor others may write.
bool Private(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

int OpenHeld(const std::string& posixName, mode_t mode) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) usleep(kRetryPauseMicros);
    int fd = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      fchmod(fd, mode);
    } else if (errno == EEXIST) {
      fd = shm_open(posixName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
      if (fd >= 0 && !Private(fd)) {
        close(fd);
        return -1;
      }
    }
    if (fd < 0) return -1;
    // Never waits for the lock: anyone may open a world-readable object and
    // hold it exclusively, while a last user removing the names holds it only
    // for a moment.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0 && StillNamed(fd, posixName.c_str())) return fd;
    close(fd);
  }
  return -1;
}

// The semaphore file at the name is this user's own and private (or absent).
bool PrivateEventOrNone(const std::string& posixName, struct stat& st) {
  const int fd = open(("/dev/shm/sem." + posixName.substr(1)).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const bool ok = Private(fd) && fstat(fd, &st) == 0;
  close(fd);
  return ok;
}

// Creates the event, or opens this user's own private one; the file the name
// leads to is the same before and after the open.
sem_t* OpenEvent(const std::string& posixName, mode_t mode) {
  sem_t* sem = sem_open(posixName.c_str(), O_CREAT | O_EXCL, mode, 0);
  if (sem != SEM_FAILED || errno != EEXIST) return sem;
  struct stat before {};
  struct stat after {};
  if (!PrivateEventOrNone(posixName, before) || before.st_ino == 0) return SEM_FAILED;
  sem = sem_open(posixName.c_str(), 0);
  if (sem == SEM_FAILED) return sem;
  if (!PrivateEventOrNone(posixName, after) || after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
    sem_close(sem);
    return SEM_FAILED;
  }
  return sem;
}

}  // namespace

bool CreateNamedBuffer(const char* mappingName, const char* eventName, size_t size, bool global, NamedBuffer& out) {
  const mode_t mode = global ? 0644 : 0600;
  NamedBuffer b;
  b.mappingName = PosixName(mappingName);
  b.eventName = PosixName(eventName);
  b.size = size;
  const int fd = OpenHeld(b.mappingName.text, mode);
  if (fd < 0) return false;
  b.mapping = fd;
  struct stat st {};
  // An existing larger object is never shrunk, as a Windows mapping is not.
  if (fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    ReleaseNamedBuffer(b);
    return false;
  }
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    ReleaseNamedBuffer(b);
    return false;
  }
  b.view = view;
  sem_t* sem = OpenEvent(b.eventName.text, mode);
  if (sem == SEM_FAILED) {
    ReleaseNamedBuffer(b);
    return false;
  }
  b.event = reinterpret_cast<intptr_t>(sem);
  out = b;
  return true;
}

void ReleaseNamedBuffer(NamedBuffer& buffer) {
  if (buffer.view != nullptr) munmap(buffer.view, buffer.size);
  if (buffer.event != -1) sem_close(reinterpret_cast<sem_t*>(buffer.event));
  if (buffer.mapping != -1) {
    const int fd = static_cast<int>(buffer.mapping);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      shm_unlink(buffer.mappingName.text);
      // An event that was refused is someone else's: its name stays.
      if (buffer.event != -1) sem_unlink(buffer.eventName.text);
    }
    close(fd);
  }
  buffer = NamedBuffer{};
}

void SetBufferEvent(const NamedBuffer& buffer) {
  auto* sem = reinterpret_cast<sem_t*>(buffer.event);
  // Auto-reset: at most one wake-up pending.
  int value = 0;
  if (sem_getvalue(sem, &value) == 0 && value > 0) return;
  sem_post(sem);
}

void ExecutablePath(char* out, size_t capacity) {
  const ssize_t n = readlink("/proc/self/exe", out, capacity - 1);
  out[n > 0 ? static_cast<size_t>(n) : 0] = '\0';
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

void AtomicIncrement(std::uint32_t* word) { std::atomic_ref<std::uint32_t>(*word).fetch_add(1); }
std::uint32_t AtomicLoad(const std::uint32_t* word) {
  return std::atomic_ref<std::uint32_t>(*const_cast<std::uint32_t*>(word)).load();
}
void AtomicStore(std::uint32_t* word, std::uint32_t value) { std::atomic_ref<std::uint32_t>(*word).exchange(value); }

}  // namespace rf2plugin
