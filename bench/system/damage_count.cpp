// damage_count: frames on screen per window, for the system benchmark's frame
// rates: the same count for our overlay host, the browser peer and the native
// floor.
//
//   damage_count X,Y,WIDTH,HEIGHT [X,Y,WIDTH,HEIGHT ...]
//
// Commands on standard input, one a line:
//   count MS   counts for MS ms; answers "frames <n> <n> ...", one count a
//              rectangle: the new pictures its inside showed
// End of input ends it; failures print "error <text>" and exit 1.
//
// XDamage on the root window of $DISPLAY says when to look; a frame is a
// picture of the rectangle that differs from the last one counted. A
// compositor may show one frame of a page in several updates, milliseconds
// apart (Chromium's second damage in a frame), and damage under a window that
// leaves it as it was is no frame of it: so the count never exceeds the
// pictures the page drew. A rectangle is read once its damage has been quiet
// for kQuietNs (an update that arrives as several rectangles is read whole),
// or kLongestNs after its first damage under damage that never stops.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "screen_band.h"

namespace {

constexpr std::int64_t kQuietNs = 1'000'000;
constexpr std::int64_t kLongestNs = 4'000'000;
// Clear of a window's edge, where a neighbour's shadow or border may reach.
constexpr int kInset = 4;

std::int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// One rectangle's inside: its damage, its last picture and its frames.
class Watched {
 public:
  Watched(Display* display, const Rect& r)
      : rect_(r),
        band_(display, r.x + kInset, r.y + kInset, std::max(1, r.width - 2 * kInset),
              std::max(1, r.height - 2 * kInset)) {}

  bool ok() const { return rect_.width > 2 * kInset && rect_.height > 2 * kInset && band_.ok(); }
  long frames() const { return frames_; }

  // What it shows now is what the next frame must differ from.
  void Start() {
    frames_ = 0;
    touched_ = false;
    shown_ = band_.Read();
  }

  void Damaged(const XRectangle& r, std::int64_t now) {
    if (r.x >= rect_.x + rect_.width - kInset || r.x + r.width <= rect_.x + kInset ||
        r.y >= rect_.y + rect_.height - kInset || r.y + r.height <= rect_.y + kInset)
      return;
    if (!touched_) first_ = now;
    touched_ = true;
    last_ = now;
  }

  // Reads it when its damage is due; the time it is next due, or `never`.
  std::int64_t Look(std::int64_t now, std::int64_t never) {
    if (!touched_) return never;
    const std::int64_t due = std::min(last_ + kQuietNs, first_ + kLongestNs);
    if (now < due) return due;
    Read();
    return never;
  }

  // Reads it if damage came since the last read.
  void Finish() {
    if (touched_) Read();
  }

 private:
  void Read() {
    touched_ = false;
    if (const std::vector<char>& now = band_.Read(); now != shown_) {
      shown_ = now;
      ++frames_;
    }
  }

  Rect rect_;
  kivo::bench::Band band_;
  std::vector<char> shown_;
  long frames_ = 0;
  bool touched_ = false;
  std::int64_t first_ = 0, last_ = 0;
};

void Count(Display* display, int damage_event, std::vector<std::unique_ptr<Watched>>& windows, long ms) {
  // What came before the count is not counted.
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
  }
  for (auto& w : windows) w->Start();
  const std::int64_t end = NowNs() + ms * 1'000'000;
  const int fd = ConnectionNumber(display);
  for (std::int64_t now = NowNs(); now < end; now = NowNs()) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != damage_event + XDamageNotify) continue;
      const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
      for (auto& w : windows) w->Damaged(notify.area, now);
    }
    now = NowNs();
    std::int64_t wake = end;
    for (auto& w : windows) wake = std::min(wake, w->Look(now, end));
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, wake - now) / 1'000'000) + 1);
  }
  for (auto& w : windows) w->Finish();
  std::printf("frames");
  for (const auto& w : windows) std::printf(" %ld", w->frames());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Rect> rects;
  for (int i = 1; i < argc; ++i) {
    Rect rect;
    if (std::sscanf(argv[i], "%d,%d,%d,%d", &rect.x, &rect.y, &rect.width, &rect.height) != 4) {
      std::fprintf(stderr, "usage: damage_count X,Y,WIDTH,HEIGHT [X,Y,WIDTH,HEIGHT ...]\n");
      return 2;
    }
    rects.push_back(rect);
  }
  Display* display = XOpenDisplay(nullptr);
  int damage_event = 0, damage_error = 0;
  if (display == nullptr || !XDamageQueryExtension(display, &damage_event, &damage_error) ||
      !XShmQueryExtension(display)) {
    std::printf("error no display with DAMAGE and MIT-SHM\n");
    return 1;
  }
  int status = 0;
  {
    std::vector<std::unique_ptr<Watched>> windows;
    for (const Rect& r : rects) {
      windows.push_back(std::make_unique<Watched>(display, r));
      if (!windows.back()->ok()) {
        std::printf("error cannot read %d,%d,%d,%d\n", r.x, r.y, r.width, r.height);
        status = 1;
      }
    }
    Damage damage = XDamageCreate(display, DefaultRootWindow(display), XDamageReportRawRectangles);
    XSync(display, False);
    std::string line;
    while (status == 0 && std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string command;
      long ms = 0;
      in >> command >> ms;
      if (command == "count" && ms > 0) {
        Count(display, damage_event, windows, ms);
      } else {
        std::printf("error unknown command %s\n", line.c_str());
        status = 1;
      }
      std::fflush(stdout);
    }
    XDamageDestroy(display, damage);
  }
  XCloseDisplay(display);
  return status;
}
