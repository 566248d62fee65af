#include "d3d/screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "pkg/base/frame_trace.h"
#include "pkg/base/mutex.h"
#include "win32/x11.h"

namespace d3d::screen {
namespace {

bool Empty(const RECT& r) { return r.left >= r.right || r.top >= r.bottom; }

RECT Union(const RECT& a, const RECT& b) {
  if (Empty(a)) return b;
  if (Empty(b)) return a;
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

constexpr RECT kAll{0, 0, INT32_MAX, INT32_MAX};

// How long a put's completion is waited for before a round trip settles it.
constexpr auto kCompletionWait = std::chrono::milliseconds(200);

// One picture of a window the server reads from: a shared-memory segment
// when the server takes one, else memory sent with each put.
class Buffer {
 public:
  bool Make(Display* display, Visual* visual, int width, int height, bool shm) {
    const auto w = static_cast<unsigned>(width), h = static_cast<unsigned>(height);
    if (shm) {
      image_ = XShmCreateImage(display, visual, 32, ZPixmap, nullptr, &shm_, w, h);
      if (image_ && Attach(display)) return true;
      Forget();
    }
    memory_.assign(std::size_t(width) * height * 4, 0);
    image_ =
        XCreateImage(display, visual, 32, ZPixmap, 0, reinterpret_cast<char*>(memory_.data()), w, h, 32, width * 4);
    return image_ != nullptr;
  }

  // Frees the server's side too while its connection lives.
  void Release(Display* display) {
    if (display && image_ && Shared()) XShmDetach(display, &shm_);
    Forget();
  }

  std::uint8_t* Pixels() const { return reinterpret_cast<std::uint8_t*>(image_->data); }
  std::size_t Stride() const { return static_cast<std::size_t>(image_->bytes_per_line); }
  bool Shared() const { return shm_.shmaddr != nullptr; }
  ShmSeg Segment() const { return shm_.shmseg; }
  XImage* image() const { return image_; }

  // Shared puts of this picture the server may still be reading; a
  // picture put again before its first put ended has more than one.
  int busy = 0;
  // What of the window's content this picture lacks; all of it until drawn.
  RECT stale = kAll;

 private:
  bool Attach(Display* display) {
    shm_.shmid = shmget(IPC_PRIVATE, Stride() * static_cast<std::size_t>(image_->height), IPC_CREAT | 0600);
    if (shm_.shmid < 0) return false;
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes when both sides detach.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = image_->data = nullptr;
      return false;
    }
    shm_.readOnly = True;
    if (!XShmAttach(display, &shm_)) return false;
    XSync(display, False);
    return true;
  }

  void Forget() {
    if (image_) {
      image_->data = nullptr;  // not Xlib's to free
      XDestroyImage(image_);
    }
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    image_ = nullptr;
    shm_ = {};
    memory_.clear();
    busy = 0;
    stale = kAll;
  }

  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  std::vector<std::uint8_t> memory_;
};

// A window's two pictures: one is composed while the server may still be
// reading the other; each catches up on only what changed since it was
// last drawn.
class WindowImage {
 public:
  ~WindowImage() { Forget(); }

  bool Fits(const win32::x11::Surface& s, bool shm) const {
    return gc_ && generation_ == s.generation && window_ == s.window && width_ == s.width && height_ == s.height &&
           shm == shm_;
  }

  bool Make(const win32::x11::Surface& s, bool shm, Stats& stats) {
    Release(s.generation);
    generation_ = s.generation;
    display_ = s.display;
    window_ = s.window;
    width_ = s.width;
    height_ = s.height;
    shm_ = shm;
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    for (Buffer& b : buffers_) {
      if (!b.Make(display_, static_cast<Visual*>(s.visual), width_, height_, shm)) return false;
      ++stats.buffers;
    }
    return true;
  }

  // Both pictures lack what changed.
  void Changed(const RECT& area) {
    for (Buffer& b : buffers_) b.stale = Union(b.stale, area);
  }

  // The picture to draw next: the one the server is not showing.
  Buffer& Back() { return buffers_[shown_ < 0 ? 0 : 1 - shown_]; }
  Buffer* Shown() { return shown_ < 0 ? nullptr : &buffers_[shown_]; }

  void Put(Buffer& b, const RECT& area, Stats& stats) {
    const RECT r{std::max(0, area.left), std::max(0, area.top), std::min(width_, area.right),
                 std::min(height_, area.bottom)};
    shown_ = &b == &buffers_[0] ? 0 : 1;
    if (Empty(r)) return;
    const auto x = static_cast<int>(r.left), y = static_cast<int>(r.top);
    const auto w = static_cast<unsigned>(r.right - r.left), h = static_cast<unsigned>(r.bottom - r.top);
    // A shared put reports its end with an event; the other picture is
    // drawn meanwhile, so nothing waits on the server here.
    if (b.Shared()) {
      XShmPutImage(display_, window_, gc_, b.image(), x, y, x, y, w, h, True);
      ++b.busy;
      ++stats.shmPuts;
    } else {
      XPutImage(display_, window_, gc_, b.image(), x, y, x, y, w, h);
      ++stats.plainPuts;
    }
    XFlush(display_);
    kivo::base::trace::Put();
    stats.lastPut = r;
    stats.pixelsPut += std::uint64_t{w} * h;
  }

  // Marks pictures whose put the server reported done.
  void Completed(ShmSeg segment) {
    for (Buffer& b : buffers_)
      if (b.Shared() && b.Segment() == segment && b.busy > 0) --b.busy;
  }

  void Settled() {
    for (Buffer& b : buffers_) b.busy = 0;
  }

  std::optional<software::ContentKey> key;
  int width() const { return width_; }
  int height() const { return height_; }
  Display* display() const { return display_; }

  // Frees the server's side too while its connection (`generation`) lives.
  void Release(std::uint64_t generation) {
    const bool live = generation == generation_ && display_;
    for (Buffer& b : buffers_) b.Release(live ? display_ : nullptr);
    if (live && gc_) {
      XFreeGC(display_, gc_);
      XSync(display_, False);
    }
    Forget();
  }
  std::uint64_t generation() const { return generation_; }

 private:
  void Forget() {
    for (Buffer& b : buffers_) b.Release(nullptr);
    gc_ = nullptr;
    shown_ = -1;
    key.reset();
  }

  std::uint64_t generation_ = 0;
  Display* display_ = nullptr;
  ::Window window_ = 0;
  GC gc_ = nullptr;
  int width_ = 0, height_ = 0;
  bool shm_ = false;
  Buffer buffers_[2];
  int shown_ = -1;
};

struct State {
  kivo::base::Mutex mu;
  std::map<HWND, std::unique_ptr<WindowImage>> images;
  std::atomic<bool> plain{false};
  Stats stats;
};

State& St() {
  static State state;
  return state;
}

// Takes in the server's reports of finished shared puts, for every window.
void TakeCompletions(Display* display) {
  const int type = XShmGetEventBase(display) + ShmCompletion;
  XEvent e;
  while (XCheckTypedEvent(display, type, &e)) {
    const auto& done = reinterpret_cast<const XShmCompletionEvent&>(e);
    for (auto& [hwnd, image] : St().images) image->Completed(done.shmseg);
  }
}

// Until the server is done reading the picture; a round trip settles it
// when its report is late.
void WaitUntilRead(WindowImage& image, Buffer& b) {
  Display* display = image.display();
  const auto deadline = std::chrono::steady_clock::now() + kCompletionWait;
  TakeCompletions(display);
  while (b.busy > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      XSync(display, False);
      image.Settled();
      break;
    }
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()) + 1);
    XEventsQueued(display, QueuedAfterReading);
    TakeCompletions(display);
    ++St().stats.completionWaits;
  }
}

void Draw(HWND hwnd, bool force) {
  State& st = St();
  std::lock_guard lock(st.mu);
  std::unique_ptr<WindowImage>& image = st.images[hwnd];
  if (!image) image = std::make_unique<WindowImage>();
  const bool drawn = win32::x11::Draw(hwnd, [&](const win32::x11::Surface& s) {
    const bool shm = !st.plain.load() && XShmQueryExtension(s.display);
    if (!image->Fits(s, shm) && !image->Make(s, shm, st.stats)) {
      image->Release(s.generation);
      return;
    }
    const RECT whole{0, 0, s.width, s.height};
    const auto key = software::ContentOf(hwnd, s.width, s.height);
    const bool same = image->Shown() && key == image->key;
    if (same && !force) return;
    if (same && image->Shown()) {
      // Exposed with nothing new: the shown picture is whole and current.
      image->Put(*image->Shown(), whole, st.stats);
      ++st.stats.asked;
      ++st.stats.redraws;
      return;
    }
    const RECT changed =
        image->Shown() && image->key && key ? software::ChangedBetween(hwnd, *image->key, *key) : whole;
    image->Changed(changed);
    image->key = key;
    if (Empty(changed) && !force) return;
    Buffer& back = image->Back();
    WaitUntilRead(*image, back);
    software::ComposeArea(hwnd, s.width, s.height, back.Pixels(), back.Stride(), back.stale);
    back.stale = {};
    image->Put(back, force ? whole : changed, st.stats);
    if (force) ++st.stats.asked;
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
