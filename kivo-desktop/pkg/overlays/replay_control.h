// What the overlays need of a sim to move its replay: the seam the game
// adapters meet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::overlays {

class ReplayControl {
 public:
  virtual ~ReplayControl() = default;
  virtual bool CanSeekReplay() = 0;
  // Moves the sim's replay of that session to that session time (s).
  virtual Result<void> SeekReplay(std::int64_t session_num, double session_time) = 0;
};

// A sim name ("iracing") to that sim's replay control, or an error.
using ReplayLookup = std::function<Result<std::shared_ptr<ReplayControl>>(std::string_view sim)>;

}  // namespace kivo::overlays
