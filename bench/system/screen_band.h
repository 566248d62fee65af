// One rectangle of the root window of $DISPLAY as the screen shows it, read
// through a shared-memory image (MIT-SHM): the system benchmark's screen
// readers (screen_watch, damage_count). Used on one thread, its display's.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstddef>
#include <vector>

namespace kivo::bench {

// A band of the root window in a shared-memory image; the segment is
// marked for removal as soon as both sides have it, so no exit path leaves it.
class Band {
 public:
  Band(Display* display, int x, int y, int width, int height) : display_(display), x_(x), y_(y) {
    const int screen = DefaultScreen(display);
    image_ =
        XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                        ZPixmap, nullptr, &info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (image_ == nullptr) return;
    info_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    attached_ = info_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &info_);
    XSync(display, False);
    shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ~Band() {
    if (attached_) XShmDetach(display_, &info_);
    if (image_ != nullptr && info_.shmaddr != nullptr && info_.shmaddr != reinterpret_cast<char*>(-1)) {
      shmdt(info_.shmaddr);
    }
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
  }
  Band(const Band&) = delete;
  Band& operator=(const Band&) = delete;

  bool ok() const { return attached_; }
  int height() const { return image_->height; }

  // The band as the screen shows it now.
  const std::vector<char>& Read() {
    XShmGetImage(display_, DefaultRootWindow(display_), image_, x_, y_, AllPlanes);
    bytes_.assign(image_->data, image_->data + static_cast<std::size_t>(image_->bytes_per_line) * image_->height);
    return bytes_;
  }

 private:
  Display* display_;
  int x_, y_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
  std::vector<char> bytes_;
};

}  // namespace kivo::bench
