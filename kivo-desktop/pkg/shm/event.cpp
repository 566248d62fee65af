#include "pkg/shm/event.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "pkg/shm/memory.h"
#include "pkg/shm/names.h"

namespace kivo::shm {

namespace {

sem_t* AsSem(void* p) { return static_cast<sem_t*>(p); }

// Where the C library keeps a named semaphore.
std::string SemaphoreFile(const std::string& posix) { return "/dev/shm/sem." + posix.substr(1); }

// The identity of the semaphore file at the name, refused (kNotPrivate) when
// someone else could have placed it or can change it; base::kNotFound when
// there is none.
Result<std::pair<dev_t, ino_t>> PrivateSemaphore(const std::string& posix) {
  const std::string path = SemaphoreFile(posix);
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(base::kNotFound);
    if (errno == ELOOP) return Fail(Wrap(kNotPrivate, fmt::format("shm: event {} is a link", posix)));
    return Fail(SyscallError("OpenEvent", errno));
  }
  const base::File file = base::File::Adopt(fd, path);
  if (auto ok = CheckPrivate(fd, "event " + posix); !ok) return Fail(std::move(ok.error()));
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(SyscallError("OpenEvent", errno));
  return std::pair{st.st_dev, st.st_ino};
}

// Opens the existing event, checked before and after the open: the name
// still led to the same private file once the semaphore was mapped.
Result<sem_t*> OpenPrivate(const std::string& posix) {
  auto before = PrivateSemaphore(posix);
  if (!before) return Fail(std::move(before.error()));
  sem_t* s = sem_open(posix.c_str(), 0);
  if (s == SEM_FAILED) {
    if (errno == ENOENT) return Fail(base::kNotFound);
    return Fail(SyscallError("OpenEvent", errno));
  }
  auto after = PrivateSemaphore(posix);
  if (!after || *after != *before) {
    sem_close(s);
    if (!after) return Fail(std::move(after.error()));
    return Fail(Wrap(kNotPrivate, fmt::format("shm: event {} was replaced while it was opened", posix)));
  }
  return s;
}

}  // namespace

Result<NamedEvent> NamedEvent::Create(std::string_view name) {
  auto posix = PosixName(name);
  if (!posix) return Fail(std::move(posix.error()));
  NamedEvent ev;
  sem_t* s = sem_open(posix->c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (s != SEM_FAILED) {
    ev.unlink_name_ = *posix;
  } else if (errno == EEXIST) {
    // Our own, left by an earlier run, is used again; anyone else's is refused.
    auto existing = OpenPrivate(*posix);
    if (!existing) return Fail(Wrap(std::move(existing.error()), "CreateEvent"));
    s = *existing;
  }
  if (s == SEM_FAILED) return Fail(SyscallError("CreateEvent", errno));
  ev.sem_ = s;
  return ev;
}

Result<NamedEvent> NamedEvent::Open(std::string_view name) {
  auto posix = PosixName(name);
  if (!posix) return Fail(std::move(posix.error()));
  auto s = OpenPrivate(*posix);
  if (!s) return Fail(std::move(s.error()));
  NamedEvent ev;
  ev.sem_ = *s;
  return ev;
}

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : sem_(std::exchange(other.sem_, nullptr)), unlink_name_(std::move(other.unlink_name_)) {
  other.unlink_name_.clear();
}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    Close();
    sem_ = std::exchange(other.sem_, nullptr);
    unlink_name_ = std::exchange(other.unlink_name_, {});
  }
  return *this;
}

NamedEvent::~NamedEvent() { Close(); }

void NamedEvent::Close() {
  if (sem_ != nullptr) sem_close(AsSem(sem_));
  sem_ = nullptr;
  if (!unlink_name_.empty()) sem_unlink(unlink_name_.c_str());
  unlink_name_.clear();
}

Result<void> NamedEvent::Set() {
  if (sem_ == nullptr) return Fail("shm: event is closed");
  // An auto-reset event holds one wake-up at most. Two setters racing past
  // the check can leave a second count; Wait drains it.
  int value = 0;
  if (sem_getvalue(AsSem(sem_), &value) != 0) return Fail(SyscallError("SetEvent", errno));
  if (value > 0) return {};
  if (sem_post(AsSem(sem_)) != 0) return Fail(SyscallError("SetEvent", errno));
  return {};
}

Result<bool> NamedEvent::Wait(std::chrono::nanoseconds timeout) {
  if (sem_ == nullptr) return Fail("shm: event is closed");
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (timeout.count() > 0) {
    auto total = static_cast<std::int64_t>(deadline.tv_nsec) + timeout.count() % 1'000'000'000;
    deadline.tv_sec += static_cast<time_t>(timeout.count() / 1'000'000'000 + total / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(total % 1'000'000'000);
  }
  while (sem_clockwait(AsSem(sem_), CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) return Fail(SyscallError("WaitForSingleObject", errno));
  }
  while (sem_trywait(AsSem(sem_)) == 0) {
  }
  return true;
}

Result<bool> MappingExists(std::string_view name) {
  auto posix = PosixName(name);
  if (!posix) return Fail(std::move(posix.error()));
  int fd = OpenObject(*posix, O_RDONLY);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  if (errno == ENOENT) return false;
  return Fail(ErrnoError(errno));
}

}  // namespace kivo::shm
