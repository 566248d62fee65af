/*
 * Reads a window geometry from text and puts a plain window on an X display through Xlib. Opening
 * connects to the default display, fits the size, creates the window and sets its title, class and
 * process id before mapping it, so they are in place when it appears. The object owns the
 * connection and the window until its destructor releases both.
 */
#include "game_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kivo::fakelmu {
namespace {

Display* Of(void* display) { return static_cast<Display*>(display); }

void SetText(Display* d, ::Window w, const char* property, const std::string& text) {
  XChangeProperty(d, w, XInternAtom(d, property, False), XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

}  // namespace

std::optional<Geometry> ParseGeometry(std::string_view text) {
  // The protocol carries sizes and positions in 16 bits; larger ones wrap
  // into another window or a protocol error that ends the process.
  constexpr int kMax = 32767;
  Geometry g;
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  // Reads one number at the shared cursor, then its separator; '\0' asks for the end of the text
  // instead. "1280x720+10+-5" gives 1280, 720, 10 and -5, since from_chars takes a minus sign but
  // no plus.
  const auto number = [&](int& out, int lo, char after) {
    const auto [next, ec] = std::from_chars(at, end, out);
    if (ec != std::errc{} || out < lo || out > kMax) return false;
    at = next;
    if (after == '\0') return at == end;
    if (at == end || *at != after) return false;
    ++at;
    return true;
  };
  if (!number(g.width, 1, 'x') || !number(g.height, 1, '+') || !number(g.x, -kMax, '+') || !number(g.y, -kMax, '\0')) {
    return std::nullopt;
  }
  return g;
}

Result<std::unique_ptr<GameWindow>> GameWindow::Open(const std::string& title, const std::string& exe_name,
                                                     Geometry geometry, bool exact) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return Fail("no X display to open the game's window on");
  std::unique_ptr<GameWindow> window(new GameWindow);
  window->display_ = d;
  if (!exact) {
    // Only the size shrinks: 1920x1080 on a 1280x720 screen opens as 1280x720, at the same x and
    // y.
    geometry.width = std::min(geometry.width, DisplayWidth(d, DefaultScreen(d)));
    geometry.height = std::min(geometry.height, DisplayHeight(d, DefaultScreen(d)));
  }
  XSetWindowAttributes a{};
  a.background_pixel = 0x2a3a2a;
  const ::Window w = XCreateWindow(d, DefaultRootWindow(d), geometry.x, geometry.y,
                                   static_cast<unsigned>(geometry.width), static_cast<unsigned>(geometry.height), 0,
                                   CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &a);
  window->window_ = w;
  XStoreName(d, w, title.c_str());
  SetText(d, w, "_NET_WM_NAME", title);
  // Named after the executable, as the game's own window is.
  std::string name = exe_name;
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string cls = name;
  XClassHint hint{name.data(), cls.data()};
  XSetClassHint(d, w, &hint);
  // Xlib reads format 32 data as an array of long, even where long has 64 bits, so an int would be
  // read past its end.
  const long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(d, w);
  // Waits until the server has handled the buffered requests, so other clients can find the window
  // once its id is announced.
  XSync(d, False);
  return window;
}

GameWindow::~GameWindow() {
  // Needs the connection still open, so it comes first.
  XDestroyWindow(Of(display_), window_);
  XCloseDisplay(Of(display_));
}

}  // namespace kivo::fakelmu
