// A private X server for a test or benchmark: Xvfb on a display number it
// picks itself, DISPLAY pointed at it while the object lives, the server
// ended on every path, an abort of the test included (the server is told to
// end when the thread that started it does).
#pragma once

#include <string>

namespace win32::testing {

class Xvfb {
 public:
  Xvfb() = default;
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // False with `error` told when the server cannot start within 30 s.
  bool Start(std::string& error, int width = 1280, int height = 800);
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace win32::testing
