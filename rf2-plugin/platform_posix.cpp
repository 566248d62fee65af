// POSIX shared memory and named semaphores in the naming of the desktop
// program's shm component ("Global\X" is "/Global.X", "X" is "/X").
//
// A Windows mapping lives while any handle to it is open, so a reader that
// holds the buffers keeps them across a game restart. Here every user holds
// a shared lock on the object while it has it open; whoever closes it last
// (and so gets the exclusive lock) removes the names.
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

#include "platform.h"

namespace rf2plugin {

namespace {

constexpr int kOpenAttempts = 3;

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

std::string PosixName(const std::string& name) {
  constexpr std::string_view kGlobal = "Global\\";
  if (name.starts_with(kGlobal)) return "/Global." + NamespacePrefix() + name.substr(kGlobal.size());
  return "/" + NamespacePrefix() + name;
}

// The name still refers to the object behind fd (no last user removed it
// between our open and our lock).
bool StillNamed(int fd, const std::string& posixName) {
  struct stat held {};
  struct stat named {};
  if (fstat(fd, &held) != 0) return false;
  if (stat(("/dev/shm" + posixName).c_str(), &named) != 0) return false;
  return held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

int OpenHeld(const std::string& posixName, mode_t mode) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      fchmod(fd, mode);
    } else if (errno == EEXIST) {
      fd = shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0);
    }
    if (fd < 0) return -1;
    if (flock(fd, LOCK_SH) == 0 && StillNamed(fd, posixName)) return fd;
    close(fd);
  }
  return -1;
}

}  // namespace

bool CreateNamedBuffer(const std::string& mappingName, const std::string& eventName, std::size_t size, bool global,
                       NamedBuffer& out) {
  const mode_t mode = global ? 0666 : 0600;
  NamedBuffer b;
  b.mappingName = PosixName(mappingName);
  b.eventName = PosixName(eventName);
  b.size = size;
  const int fd = OpenHeld(b.mappingName, mode);
  if (fd < 0) return false;
  b.mapping = fd;
  struct stat st {};
  // An existing larger object is never shrunk, as a Windows mapping is not.
  if (fstat(fd, &st) != 0 ||
      (static_cast<std::size_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    ReleaseNamedBuffer(b);
    return false;
  }
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    ReleaseNamedBuffer(b);
    return false;
  }
  b.view = view;
  sem_t* sem = sem_open(b.eventName.c_str(), O_CREAT, mode, 0);
  if (sem == SEM_FAILED) {
    ReleaseNamedBuffer(b);
    return false;
  }
  b.event = reinterpret_cast<std::intptr_t>(sem);
  out = std::move(b);
  return true;
}

void ReleaseNamedBuffer(NamedBuffer& buffer) {
  if (buffer.view != nullptr) munmap(buffer.view, buffer.size);
  if (buffer.event != -1) sem_close(reinterpret_cast<sem_t*>(buffer.event));
  if (buffer.mapping != -1) {
    const int fd = static_cast<int>(buffer.mapping);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      shm_unlink(buffer.mappingName.c_str());
      sem_unlink(buffer.eventName.c_str());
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

std::string ExecutablePath() {
  char path[1024];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0) return {};
  return std::string(path, static_cast<std::size_t>(n));
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

void AtomicIncrement(std::uint32_t* word) { std::atomic_ref<std::uint32_t>(*word).fetch_add(1); }
std::uint32_t AtomicLoad(const std::uint32_t* word) {
  return std::atomic_ref<std::uint32_t>(*const_cast<std::uint32_t*>(word)).load();
}
void AtomicStore(std::uint32_t* word, std::uint32_t value) { std::atomic_ref<std::uint32_t>(*word).exchange(value); }

}  // namespace rf2plugin
