/*
 * Opens a plain X11 window bearing the sim's class name, the given title and this process's id,
 * and passes button presses to a callback. A task of its own reads the events while callers move,
 * hide or raise the window over the same display connection. The destructor ends that task before
 * the window and connection go.
 */
#include "sim_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/base/task.h"

namespace kivo::fakeiracing {

struct SimWindow::Impl {
  Display* display = nullptr;
  ::Window window = 0;
  Atom wmState = 0;
  // Runs on the event task, not on the thread that opened the window.
  ClickFn onClick;
  // An eventfd that wakes Run out of its poll when the window is to go.
  int stopFd = -1;
  kivo::base::Task events;

  // What a window manager keeps on a managed window: normal or iconic.
  void SetState(long state) {
    // Xlib takes 32-bit property data as an array of long, even where long has 64 bits. The second
    // value is the icon window, here none.
    const long value[2] = {state, 0};
    XChangeProperty(display, window, wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value), 2);
  }

  void Run() {
    for (;;) {
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {stopFd, POLLIN, 0}};
      // Events Xlib has already read into its queue no longer show on the socket, so the queue is
      // asked first; polling alone could sleep on a waiting click. An interrupted poll is simply
      // tried again.
      if (XPending(display) == 0 && poll(fds, 2, -1) < 0) continue;
      // When the poll was skipped, revents is still the 0 it was initialised with, and the queued
      // events are handled first.
      if (fds[1].revents & POLLIN) return;
      while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        if (e.type == ButtonPress) onClick(e.xbutton.x, e.xbutton.y);
      }
    }
  }
};

Result<std::unique_ptr<SimWindow>> SimWindow::Open(const std::string& title, int x, int y, int width, int height,
                                                   bool fit_screen, ClickFn onClick) {
  // Has to precede the other Xlib calls, since the event task and the callers share one
  // connection.
  XInitThreads();
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(nullptr);
  if (!impl->display) return std::unexpected(Error("no X display to open the sim's window on"));
  Display* d = impl->display;
  impl->onClick = std::move(onClick);
  impl->wmState = XInternAtom(d, "WM_STATE", False);
  // Shrinks but never enlarges: 1920x1080 on a 1366x768 screen becomes 1366x768.
  if (fit_screen) {
    width = std::min(width, DisplayWidth(d, DefaultScreen(d)));
    height = std::min(height, DisplayHeight(d, DefaultScreen(d)));
  }
  XSetWindowAttributes a{};
  a.background_pixel = 0x204060;
  a.event_mask = ButtonPressMask;
  impl->window =
      XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
  XStoreName(d, impl->window, title.c_str());
  XChangeProperty(d, impl->window, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  // XClassHint wants writable char pointers, hence named strings instead of literals.
  std::string name = "iRacingSim64DX11", cls = "iRacingSim64DX11";
  XClassHint hint{name.data(), cls.data()};
  XSetClassHint(d, impl->window, &hint);
  // A long for the same reason as in SetState, though the property is 32 bits wide.
  const long pid = getpid();
  XChangeProperty(d, impl->window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  impl->SetState(NormalState);
  XMapWindow(d, impl->window);
  // Waits until the server has handled the requests, so the window exists there once Open returns
  // its id.
  XSync(d, False);
  // Created before the task starts, because Run polls it from its first round.
  impl->stopFd = eventfd(0, EFD_CLOEXEC);
  // Stays valid when the unique_ptr moves into the SimWindow, as the Impl itself does not move.
  Impl* raw = impl.get();
  (void)impl->events.Start([raw](const kivo::Context&) { raw->Run(); });  // a new task: nothing to refuse
  return std::unique_ptr<SimWindow>(new SimWindow(std::move(impl)));
}

SimWindow::SimWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The write comes first: Run does not watch the task's context, so stopping the task would not by
// itself wake the poll. The descriptor and display are released after Stop because Run uses both.
SimWindow::~SimWindow() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(impl_->stopFd, &one, sizeof one);
  impl_->events.Stop();
  close(impl_->stopFd);
  XDestroyWindow(impl_->display, impl_->window);
  XCloseDisplay(impl_->display);
}

unsigned long SimWindow::id() const { return impl_->window; }

void SimWindow::Move(int x, int y) {
  XMoveWindow(impl_->display, impl_->window, x, y);
  XSync(impl_->display, False);
}

// Sets the iconic state itself and then unmaps, so the window reads as minimized without relying
// on a window manager; Restore does the reverse.
void SimWindow::Minimize() {
  impl_->SetState(IconicState);
  XUnmapWindow(impl_->display, impl_->window);
  XSync(impl_->display, False);
}

void SimWindow::Restore() {
  impl_->SetState(NormalState);
  XMapWindow(impl_->display, impl_->window);
  XSync(impl_->display, False);
}

// Takes the input focus too, since raising changes just the stacking order.
void SimWindow::Raise() {
  XRaiseWindow(impl_->display, impl_->window);
  XSetInputFocus(impl_->display, impl_->window, RevertToParent, CurrentTime);
  XSync(impl_->display, False);
}

}  // namespace kivo::fakeiracing
