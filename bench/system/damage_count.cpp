// damage_count: frames on screen per window, counted by XDamage on the root
// window of $DISPLAY, for the system benchmark's frame rates: the same count
// for our overlay host, the browser peer and the native floor.
//
//   damage_count X,Y,WIDTH,HEIGHT [X,Y,WIDTH,HEIGHT ...]
//
// Commands on standard input, one a line:
//   count MS   counts for MS ms; answers "frames <n> <n> ...", one count a
//              rectangle: the screen updates that touched its inside
// End of input ends it; failures print "error <text>" and exit 1.
//
// A compositor's one update may arrive as several rectangles; those within
// kSameUpdateNs of the first one a window saw count once, far less than a
// frame's 16.7 ms at 60 Hz.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kSameUpdateNs = 3'000'000;
// Clear of a window's edge, where a neighbour's shadow or border may reach.
constexpr int kInset = 4;

std::int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  std::int64_t last = 0;
  long frames = 0;
  bool Touches(const XRectangle& r) const {
    return r.x < x + width - kInset && r.x + r.width > x + kInset && r.y < y + height - kInset &&
           r.y + r.height > y + kInset;
  }
};

void Count(Display* display, int damage_event, std::vector<Rect>& rects, long ms) {
  for (Rect& rect : rects) rect.frames = 0, rect.last = 0;
  // What came before the count is not counted.
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
  }
  const std::int64_t end = NowNs() + ms * 1'000'000;
  const int fd = ConnectionNumber(display);
  for (std::int64_t now = NowNs(); now < end; now = NowNs()) {
    if (XPending(display) == 0) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, static_cast<int>((end - now) / 1'000'000) + 1);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != damage_event + XDamageNotify) continue;
    const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
    for (Rect& rect : rects) {
      if (!rect.Touches(notify.area) || now - rect.last < kSameUpdateNs) continue;
      rect.last = now;
      ++rect.frames;
    }
  }
  std::printf("frames");
  for (const Rect& rect : rects) std::printf(" %ld", rect.frames);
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
  if (display == nullptr || !XDamageQueryExtension(display, &damage_event, &damage_error)) {
    std::printf("error no display with DAMAGE\n");
    return 1;
  }
  Damage damage = XDamageCreate(display, DefaultRootWindow(display), XDamageReportRawRectangles);
  XSync(display, False);
  int status = 0;
  std::string line;
  while (status == 0 && std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    long ms = 0;
    in >> command >> ms;
    if (command == "count" && ms > 0) {
      Count(display, damage_event, rects, ms);
    } else {
      std::printf("error unknown command %s\n", line.c_str());
      status = 1;
    }
    std::fflush(stdout);
  }
  XDamageDestroy(display, damage);
  XCloseDisplay(display);
  return status;
}
