#include "d3d/screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "win32/x11.h"

namespace d3d::screen {
namespace {

// One window's image on the server side: a shared-memory segment when the
// server takes one, else a buffer sent with each put.
class WindowImage {
 public:
  ~WindowImage() { Forget(); }

  bool Fits(const win32::x11::Surface& s, bool shm) const {
    return image_ && generation_ == s.generation && window_ == s.window && image_->width == s.width &&
           image_->height == s.height && shm == (shm_.shmaddr != nullptr);
  }

  void Make(const win32::x11::Surface& s, bool shm) {
    Release(s.generation);
    generation_ = s.generation;
    display_ = s.display;
    window_ = s.window;
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    auto* visual = static_cast<Visual*>(s.visual);
    if (shm) {
      image_ = XShmCreateImage(display_, visual, 32, ZPixmap, nullptr, &shm_, static_cast<unsigned>(s.width),
                               static_cast<unsigned>(s.height));
      if (image_ && AttachSegment()) return;
      Release(s.generation);
      display_ = s.display;
      window_ = s.window;
      gc_ = XCreateGC(display_, window_, 0, nullptr);
    }
    buffer_.assign(std::size_t(s.width) * s.height * 4, 0);
    image_ = XCreateImage(display_, visual, 32, ZPixmap, 0, reinterpret_cast<char*>(buffer_.data()),
                          static_cast<unsigned>(s.width), static_cast<unsigned>(s.height), 32, s.width * 4);
  }

  std::uint8_t* Pixels() const { return reinterpret_cast<std::uint8_t*>(image_->data); }
  std::size_t Stride() const { return static_cast<std::size_t>(image_->bytes_per_line); }
  bool Shared() const { return shm_.shmaddr != nullptr; }
  std::uint64_t generation() const { return generation_; }

  void Put() {
    const auto w = static_cast<unsigned>(image_->width), h = static_cast<unsigned>(image_->height);
    if (Shared())
      XShmPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, w, h, False);
    else
      XPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, w, h);
    // The next frame writes the same memory: the server must be done with it.
    XSync(display_, False);
  }

  std::optional<software::ContentKey> key;

  // Frees the server's side too while its connection (`generation`) lives.
  void Release(std::uint64_t generation) {
    if (generation == generation_ && display_) {
      if (image_ && Shared()) {
        XShmDetach(display_, &shm_);
        XSync(display_, False);
      }
      if (gc_) XFreeGC(display_, gc_);
    }
    Forget();
  }

 private:
  bool AttachSegment() {
    shm_.shmid = shmget(IPC_PRIVATE, Stride() * static_cast<std::size_t>(image_->height), IPC_CREAT | 0600);
    if (shm_.shmid < 0) return false;
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes when both sides detach.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = image_->data = nullptr;
      return false;
    }
    shm_.readOnly = False;
    if (!XShmAttach(display_, &shm_)) return false;
    XSync(display_, False);
    return true;
  }

  void Forget() {
    if (image_) {
      image_->data = nullptr;  // not Xlib's to free
      XDestroyImage(image_);
    }
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    image_ = nullptr;
    gc_ = nullptr;
    shm_ = {};
    buffer_.clear();
  }

  std::uint64_t generation_ = 0;
  Display* display_ = nullptr;
  ::Window window_ = 0;
  GC gc_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  std::vector<std::uint8_t> buffer_;
};

struct State {
  std::mutex mu;
  std::map<HWND, std::unique_ptr<WindowImage>> images;
  std::atomic<bool> plain{false};
  Stats stats;
};

State& St() {
  static State state;
  return state;
}

void Draw(HWND hwnd, bool force) {
  State& st = St();
  std::lock_guard lock(st.mu);
  std::unique_ptr<WindowImage>& image = st.images[hwnd];
  if (!image) image = std::make_unique<WindowImage>();
  const bool drawn = win32::x11::Draw(hwnd, [&](const win32::x11::Surface& s) {
    const auto key = software::ContentOf(hwnd, s.width, s.height);
    const bool same = key == image->key;
    if (!force && same) return;
    const bool shm = !st.plain.load() && XShmQueryExtension(s.display);
    if (!image->Fits(s, shm)) image->Make(s, shm);
    software::ComposeInto(hwnd, s.width, s.height, image->Pixels(), image->Stride());
    image->Put();
    ++(image->Shared() ? st.stats.shmPuts : st.stats.plainPuts);
    if (same) ++st.stats.redraws;
    image->key = key;
  });
  if (!drawn) image->key.reset();
}

// Images of windows that show nothing any more are freed with their server
// side.
void Prune(const std::vector<HWND>& committed) {
  State& st = St();
  std::lock_guard lock(st.mu);
  win32::x11::WithConnection([&](_XDisplay*, std::uint64_t generation) {
    std::erase_if(st.images, [&](auto& entry) {
      if (std::find(committed.begin(), committed.end(), entry.first) != committed.end()) return false;
      entry.second->Release(generation);
      return true;
    });
  });
}

// Every image goes with the connection it was made on.
void ReleaseAll(_XDisplay*) {
  State& st = St();
  std::lock_guard lock(st.mu);
  for (auto& [hwnd, image] : st.images) image->Release(image->generation());
  st.images.clear();
}

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    win32::x11::OnContentNeeded(&Redraw);
    win32::x11::OnDetach(&ReleaseAll);
  });
}

}  // namespace

void Changed() {
  if (!win32::x11::Attached()) return;
  Install();
  const std::vector<HWND> committed = software::CommittedWindows();
  Prune(committed);
  for (HWND hwnd : committed) Draw(hwnd, false);
}

void Redraw(HWND hwnd) { Draw(hwnd, true); }

void UsePutImage(bool on) { St().plain = on; }

Stats GetStats() {
  std::lock_guard lock(St().mu);
  return St().stats;
}

}  // namespace d3d::screen
