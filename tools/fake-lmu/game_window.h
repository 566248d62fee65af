// The stand-in game's window on an X display: the game's title, the class
// its executable gives it, the process id, a solid background. It stays as
// placed until it is closed with the object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::fakelmu {

struct Geometry {
  int width = 1920, height = 1080;
  int x = 0, y = 0;
};

// "WxH+X+Y" with a positive size, all within the X protocol's 16 bits; none otherwise.
std::optional<Geometry> ParseGeometry(std::string_view text);

class GameWindow {
 public:
  // A window larger than the screen is made the screen's size unless
  // `exact`, as a full-screen game takes a smaller screen.
  static Result<std::unique_ptr<GameWindow>> Open(const std::string& title, const std::string& exe_name,
                                                  Geometry geometry, bool exact);
  ~GameWindow();
  GameWindow(const GameWindow&) = delete;
  GameWindow& operator=(const GameWindow&) = delete;

  unsigned long id() const { return window_; }

 private:
  GameWindow() = default;
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace kivo::fakelmu
