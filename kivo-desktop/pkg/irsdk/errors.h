// The reader's error values; callers compare with Is.
#pragma once

#include "pkg/base/error.h"

namespace kivo::irsdk {

inline constexpr Sentinel kNotConnected{"irsdk: not connected to iRacing"};
inline constexpr Sentinel kVarNotFound{"irsdk: variable not found"};
inline constexpr Sentinel kNotInitialised{"irsdk: not initialised"};
inline constexpr Sentinel kCorrupt{"irsdk: memory image is corrupt or truncated"};
inline constexpr Sentinel kSimNotRunning{"irsdk: iRacing sim is not running"};

}  // namespace kivo::irsdk
