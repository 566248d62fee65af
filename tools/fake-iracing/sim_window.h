// The stand-in sim's main window on an X display: the sim's title and
// class, a solid background, and clicks reported; it can be moved,
// minimised, restored and raised on command, the way a window manager would
// change a real one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/error.h"

namespace kivo::fakeiracing {

class SimWindow {
 public:
  using ClickFn = std::function<void(int x, int y)>;
  // With `fit_screen` a window larger than the screen is made the screen's
  // size, as a full-screen game takes a smaller screen.
  static Result<std::unique_ptr<SimWindow>> Open(const std::string& title, int x, int y, int width, int height,
                                                 bool fit_screen, ClickFn onClick);
  ~SimWindow();
  SimWindow(const SimWindow&) = delete;
  SimWindow& operator=(const SimWindow&) = delete;

  unsigned long id() const;
  void Move(int x, int y);
  void Minimize();
  void Restore();
  void Raise();

  struct Impl;

 private:
  explicit SimWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::fakeiracing
