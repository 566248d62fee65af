// The switches a program inherits for Qt WebEngine's Chromium in its
// environment (QTWEBENGINE_CHROMIUM_FLAGS), read as Qt reads them, and the
// ones of those the engine passes on: never one that can open an inspector,
// in any spelling Chromium or Qt takes for it, nor one that Qt's application
// object would take as its own (the engine hands Chromium's switches to it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cef::qt {

struct InheritedSwitches {
  std::vector<std::string> kept;  // whole switches, each one word
  // The names of those left out (no value: a value may be a secret), with
  // why; words that are no switch are left out without a word.
  struct Dropped {
    std::string name;
    const char* why;
  };
  std::vector<Dropped> dropped;
};

InheritedSwitches FilterInheritedSwitches(std::string_view flags);

// The words of the variable as Qt splits them: at spaces alone, a pair of
// double quotes holding spaces and dropped.
std::vector<std::string> SplitAsQt(std::string_view flags);

}  // namespace cef::qt
