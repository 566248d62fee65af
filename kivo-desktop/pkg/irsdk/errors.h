// The reader's error values; callers compare with Is.
#pragma once

#include "pkg/base/error.h"

namespace kivo::irsdk {

extern const Error kNotConnected;    // "irsdk: not connected to iRacing"
extern const Error kVarNotFound;     // "irsdk: variable not found"
extern const Error kNotInitialised;  // "irsdk: not initialised"
extern const Error kCorrupt;         // "irsdk: memory image is corrupt or truncated"
extern const Error kSimNotRunning;   // "irsdk: iRacing sim is not running"

}  // namespace kivo::irsdk
