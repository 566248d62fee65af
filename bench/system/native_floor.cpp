// native_floor: the least a native overlay costs on this machine, beside the
// system benchmark's own road and the browser peer's. It reads the sim as the
// desktop program does (the project's reader of its shared memory) and, at
// each record the sim publishes, draws in each of its windows a
// pedal-trace-like widget whole with cairo (a rounded panel, two scrolling
// traces and the record's brake and throttle bars, where the pedal trace has
// them) into a shared-memory image and puts it with XShmPutImage. The windows
// are translucent and borderless.
//
//   native_floor X,Y,WIDTH,HEIGHT [X,Y,WIDTH,HEIGHT ...]
//
// Prints "ready" once every window is mapped and the sim's memory is open;
// runs until standard input ends or SIGTERM. Failures print "error <text>" and
// exit 1.

// Before Xlib, whose macros (Bool, Status) would rewrite its names.
#include "pkg/irsdk/irsdk.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <cairo.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int kHistory = 240;  // 4 s of samples at 60 Hz
constexpr auto kOpenWithin = std::chrono::seconds(10);

volatile std::sig_atomic_t stopping = 0;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a widget's traces and bars go: the traces' box, the brake bar's left
// edge, the bars' width and the throttle bar's offset from the brake's.
struct Parts {
  double left, top, width, height, bars, bar, next;
};

// The pedal trace's parts at its 150 px design height (card, traces, bars,
// steering) where they leave the traces a third of the width; else the
// traces across the window and the bars at its right.
Parts PartsOf(double w, double h) {
  const double k = h / 150, pad = 10 * k, height = h - 2 * pad, bars = w - pad - height - 44 * k;
  const double left = pad + 108 * k, width = bars - 6 * k - left;
  if (width >= w / 3) return {left, pad, width, height, bars, 14 * k, 18 * k};
  return {12, 12, w - 84, h - 24, w - 60, 18, 24};
}

// One widget: its window, a shared-memory image the size of it and a cairo
// surface on that memory. The segment is marked for removal once both sides
// have it, so no exit path leaves it behind.
class Widget {
 public:
  Widget(Display* display, const XVisualInfo& visual, Colormap colormap, Rect rect) : display_(display), rect_(rect) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.colormap = colormap;
    attributes.border_pixel = 0;
    attributes.background_pixel = 0;
    window_ = XCreateWindow(display, DefaultRootWindow(display), rect.x, rect.y, static_cast<unsigned>(rect.width),
                            static_cast<unsigned>(rect.height), 0, visual.depth, InputOutput, visual.visual,
                            CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel, &attributes);
    XStoreName(display, window_, "native floor");
    gc_ = XCreateGC(display, window_, 0, nullptr);
    image_ = XShmCreateImage(display, visual.visual, static_cast<unsigned>(visual.depth), ZPixmap, nullptr, &info_,
                             static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height));
    if (image_ == nullptr) return;
    info_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    attached_ = info_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &info_);
    XSync(display, False);
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (!attached_) return;
    surface_ = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image_->data), CAIRO_FORMAT_ARGB32,
                                                   rect.width, rect.height, image_->bytes_per_line);
    cr_ = cairo_create(surface_);
    XMapRaised(display, window_);
  }
  ~Widget() {
    if (cr_ != nullptr) cairo_destroy(cr_);
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
    if (attached_) XShmDetach(display_, &info_);
    if (image_ != nullptr && info_.shmaddr != nullptr && info_.shmaddr != reinterpret_cast<char*>(-1)) {
      shmdt(info_.shmaddr);
    }
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
  }
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  bool ok() const { return cr_ != nullptr; }

  // Draws the whole widget for the traces' last samples and puts it.
  void Draw(const std::vector<double>& throttle, const std::vector<double>& brake, std::size_t newest) {
    const double w = rect_.width, h = rect_.height;
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr_, 0, 0, 0, 0);
    cairo_paint(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    RoundedRect(0.5, 0.5, w - 1, h - 1, 10);
    cairo_set_source_rgba(cr_, 0.07, 0.08, 0.1, 0.78);
    cairo_fill_preserve(cr_);
    cairo_set_source_rgba(cr_, 1, 1, 1, 0.12);
    cairo_set_line_width(cr_, 1);
    cairo_stroke(cr_);
    const Parts p = PartsOf(w, h);
    cairo_set_source_rgba(cr_, 1, 1, 1, 0.08);
    for (int i = 1; i < 4; ++i) {
      cairo_move_to(cr_, p.left, p.top + p.height * i / 4);
      cairo_line_to(cr_, p.left + p.width, p.top + p.height * i / 4);
    }
    cairo_stroke(cr_);
    Trace(throttle, newest, p.left, p.top, p.width, p.height, 0.2, 0.85, 0.35);
    Trace(brake, newest, p.left, p.top, p.width, p.height, 0.95, 0.25, 0.25);
    Bar(brake[newest], p.bars, p.top, p.bar, p.height, 0.95, 0.25, 0.25);
    Bar(throttle[newest], p.bars + p.next, p.top, p.bar, p.height, 0.2, 0.85, 0.35);
    cairo_surface_flush(surface_);
    XShmPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(rect_.width),
                 static_cast<unsigned>(rect_.height), False);
  }

 private:
  void RoundedRect(double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr_, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr_, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr_, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr_);
  }

  void Trace(const std::vector<double>& values, std::size_t newest, double x, double y, double w, double h, double r,
             double g, double b) {
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n; ++i) {
      const double v = values[(newest + 1 + i) % n];
      const double px = x + w * static_cast<double>(i) / static_cast<double>(n - 1), py = y + h * (1 - v);
      if (i == 0) {
        cairo_move_to(cr_, px, py);
      } else {
        cairo_line_to(cr_, px, py);
      }
    }
    cairo_set_source_rgba(cr_, r, g, b, 1);
    cairo_set_line_width(cr_, 2);
    cairo_stroke(cr_);
  }

  void Bar(double v, double x, double y, double w, double h, double r, double g, double b) {
    cairo_set_source_rgba(cr_, 1, 1, 1, 0.1);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_fill(cr_);
    cairo_set_source_rgba(cr_, r, g, b, 0.9);
    cairo_rectangle(cr_, x, y + h * (1 - v), w, h * v);
    cairo_fill(cr_);
  }

  Display* display_;
  Rect rect_;
  Window window_ = 0;
  GC gc_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

bool ParseRect(const char* text, Rect& rect) {
  return std::sscanf(text, "%d,%d,%d,%d", &rect.x, &rect.y, &rect.width, &rect.height) == 4 && rect.width > 0 &&
         rect.height > 0;
}

// True while standard input is open; never blocks.
bool InputOpen() {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return true;
  char buffer[256];
  return read(0, buffer, sizeof buffer) > 0;
}

// The sim's shared memory, opened as the desktop program opens it (the sim
// is started before the floor, but may still be laying its memory out).
std::unique_ptr<kivo::irsdk::IRSDK> OpenSim() {
  auto sim = kivo::irsdk::IRSDK::New({kivo::irsdk::WithSimStatusCheck(false)});
  const auto deadline = std::chrono::steady_clock::now() + kOpenWithin;
  while (!sim->Connect()) {
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    const timespec pause{0, 50'000'000};
    nanosleep(&pause, nullptr);
  }
  return sim;
}

int Run(Display* display, const std::vector<Rect>& rects) {
  XVisualInfo visual{};
  if (!XMatchVisualInfo(display, DefaultScreen(display), 32, TrueColor, &visual)) {
    std::printf("error no 32-bit visual\n");
    return 1;
  }
  auto sim = OpenSim();
  if (sim == nullptr) {
    std::printf("error the sim's shared memory did not open\n");
    return 1;
  }
  Colormap colormap = XCreateColormap(display, DefaultRootWindow(display), visual.visual, AllocNone);
  int status = 0;
  {
    std::vector<std::unique_ptr<Widget>> widgets;
    for (const Rect& rect : rects) widgets.push_back(std::make_unique<Widget>(display, visual, colormap, rect));
    for (const auto& widget : widgets) {
      if (!widget->ok()) {
        std::printf("error cannot attach a shared-memory image\n");
        status = 1;
      }
    }
    XSync(display, False);
    if (status == 0) std::printf("ready\n");
    std::fflush(stdout);
    std::vector<double> throttle(kHistory, 0), brake(kHistory, 0);
    std::size_t k = 0;
    while (status == 0 && !stopping && InputOpen()) {
      // Waits up to 32 ms for the sim's next record.
      auto fresh = sim->FreezeVarBuffer();
      if (!fresh) {
        const timespec pause{0, 10'000'000};  // the sim is gone or between layouts
        nanosleep(&pause, nullptr);
      }
      if (!fresh || !*fresh) continue;
      throttle[k % kHistory] = sim->GetFloat("ThrottleRaw").value_or(0);
      brake[k % kHistory] = sim->GetFloat("BrakeRaw").value_or(0);
      sim->UnfreezeVarBuffer();
      for (const auto& widget : widgets) widget->Draw(throttle, brake, k % kHistory);
      XSync(display, False);
      ++k;
    }
  }
  XFreeColormap(display, colormap);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Rect> rects;
  for (int i = 1; i < argc; ++i) {
    Rect rect;
    if (!ParseRect(argv[i], rect)) {
      std::fprintf(stderr, "usage: native_floor X,Y,WIDTH,HEIGHT [X,Y,WIDTH,HEIGHT ...]\n");
      return 2;
    }
    rects.push_back(rect);
  }
  if (rects.empty()) {
    std::fprintf(stderr, "usage: native_floor X,Y,WIDTH,HEIGHT [X,Y,WIDTH,HEIGHT ...]\n");
    return 2;
  }
  std::signal(SIGTERM, [](int) { stopping = 1; });
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr || !XShmQueryExtension(display)) {
    std::printf("error no display with MIT-SHM\n");
    return 1;
  }
  const int status = Run(display, rects);
  XCloseDisplay(display);
  return status;
}
