/*
 * Provides the two kinds of image source: a read-only view of a shared-memory object, and a byte
 * vector held by the process. OpenSharedMemory checks the name, the object's privacy and its size,
 * in that order, before it maps anything, then hands the descriptor and view to a SharedMem. That
 * source compares the object's size with the view at each Bytes call. The data-valid event is
 * optional: when it cannot be opened, waits turn into plain sleeps and each later wait tries
 * again.
 */
#include "pkg/irsdk/source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/mutex.h"
#include "pkg/shm/event.h"
#include "pkg/shm/memory.h"
#include "pkg/shm/names.h"

namespace kivo::irsdk {
namespace {

class SharedMem final : public Source {
 public:
  // Takes over the view, which Close unmaps. A missing event is no error here, because
  // CurrentEvent retries it.
  SharedMem(base::File object, const void* view, std::size_t size, std::string eventName)
      : object_(std::move(object)), view_(view), size_(size), eventName_(std::move(eventName)) {
    TryOpenEvent();
  }
  ~SharedMem() override { (void)Close(); }  // unmapping has no failure to act on

  // Empty once the object no longer covers the view: its owner cut it, and
  // the lost pages would fault. The reader sees that as a detached sim.
  std::span<const std::uint8_t> Bytes() const override {
    if (view_ == nullptr) return {};
    struct stat st {};
    // With 8192 bytes mapped and the object cut to 4096, the second half has no backing, so the
    // whole view is withheld. An object that has grown still passes.
    if (fstat(object_.Descriptor(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < size_) return {};
    return {static_cast<const std::uint8_t*>(view_), size_};
  }

  Result<void> Close() override {
    Result<void> result;
    if (view_ != nullptr && munmap(const_cast<void*>(view_), size_) != 0) result = Fail(shm::ErrnoError(errno));
    // Cleared even when munmap fails, so a second Close does not unmap the same range again.
    view_ = nullptr;
    std::lock_guard lock(eventMu_);
    event_.reset();
    // Without this flag a later wait would find no event and open it again on a closed source.
    closed_ = true;
    return result;
  }

  bool WaitForData(std::chrono::nanoseconds timeout) override {
    auto event = CurrentEvent();
    if (!event) {
      // Sleeping out the timeout keeps a caller that waits in a loop from spinning while there is
      // no event.
      std::this_thread::sleep_for(timeout);
      return false;
    }
    // The cast drops fractions: 1.5 ms waits 1 ms, and anything under 1 ms becomes 0.
    auto got = event->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    return got && *got;
  }

 private:
  // The waiter keeps its own reference, so Close never pulls the event from
  // under a wait in progress.
  std::shared_ptr<shm::NamedEvent> CurrentEvent() {
    std::lock_guard lock(eventMu_);
    // The event may be created after the mapping was opened, so each wait without one tries again
    // until Close.
    if (!event_ && !closed_) TryOpenEventLocked();
    return event_;
  }
  void TryOpenEvent() {
    std::lock_guard lock(eventMu_);
    TryOpenEventLocked();
  }
  void TryOpenEventLocked() KIVO_REQUIRES(eventMu_) {
    auto ev = shm::NamedEvent::Open(eventName_);
    if (ev) event_ = std::make_shared<shm::NamedEvent>(std::move(*ev));
  }

  base::File object_;  // kept open for the size checks
  const void* view_;
  std::size_t size_;
  std::string eventName_;
  base::Mutex eventMu_;
  std::shared_ptr<shm::NamedEvent> event_ KIVO_GUARDED_BY(eventMu_);
  bool closed_ KIVO_GUARDED_BY(eventMu_) = false;
};

class MemSource final : public Source, public StaticSource {
 public:
  explicit MemSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::uint8_t> Bytes() const override { return bytes_; }
  // Emptying the vector gives the empty Bytes that Source promises after closing.
  Result<void> Close() override {
    bytes_.clear();
    return {};
  }
  bool WaitForData(std::chrono::nanoseconds) override { return true; }
  bool Static() const override { return true; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

Result<std::shared_ptr<Source>> OpenSharedMemory(std::string_view mapName, std::string_view eventName) {
  auto name = shm::PosixName(mapName);
  if (!name) return Fail(Wrap(std::move(name.error()), "irsdk: invalid mem map name"));
  int fd = shm::OpenObject(*name, O_RDONLY);
  if (fd < 0) return Fail(Wrap(shm::ErrnoError(errno), "irsdk: cannot open file mapping"));
  base::File object = base::File::Adopt(fd, *name);
  if (auto ok = shm::CheckPrivate(fd, *name); !ok) return Fail(Wrap(std::move(ok.error()), "irsdk"));
  // The object's own size, never page-rounded: touching past it would fault.
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(Wrap(shm::ErrnoError(errno), "irsdk: cannot query view size"));
  // mmap rejects a length of 0. The largest size accepted is 2^31 - 1 = 2147483647 bytes, which
  // still fits a signed 32-bit integer.
  if (st.st_size <= 0 || st.st_size >= (std::int64_t{1} << 31)) {
    return Fail(Errorf("irsdk: unexpected view size {}", st.st_size));
  }
  auto size = static_cast<std::size_t>(st.st_size);
  // MAP_SHARED lets the sim's later writes show through this view, and PROT_READ keeps this
  // process from changing them.
  void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return Fail(Wrap(shm::ErrnoError(errno), "irsdk: cannot map view"));
  return std::shared_ptr<Source>(std::make_shared<SharedMem>(std::move(object), view, size, std::string(eventName)));
}

std::shared_ptr<Source> MemorySource(std::vector<std::uint8_t> bytes) {
  return std::make_shared<MemSource>(std::move(bytes));
}

}  // namespace kivo::irsdk
