// Keeps a named mapping's name alive while this process has it open, as a
// Windows mapping lives while any handle to it is open: every user holds a
// shared lock on the object, and whoever closes it last (so gets the
// exclusive lock) removes the mapping's and its event's names. The game
// plug-in follows the same rule from its side; under Wine, where it cannot,
// it holds a POSIX lock on the file instead and removes the name itself.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::rf2sdk {

class NameHold {
 public:
  // Holds the existing mapping `mapping` (paired with `event`);
  // base::kNotFound when there is none.
  static Result<NameHold> Take(std::string_view mapping, std::string_view event);

  NameHold() = default;
  NameHold(NameHold&& other) noexcept;
  NameHold& operator=(NameHold&& other) noexcept;
  ~NameHold();

  // Lets go; removes both names when no one else holds the mapping.
  void Release();

 private:
  int fd_ = -1;
  std::string mapping_;
  std::string event_;
};

}  // namespace kivo::rf2sdk
