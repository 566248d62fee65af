// The sim's local status endpoint: whether the sim is running. Plain HTTP on
// loopback, bounded by an overall time limit; at most the first 4096 bytes of
// the answer are read.
#pragma once

#include <chrono>
#include <string>

#include "pkg/base/error.h"

namespace kivo::irsdk {

// True when the answer is 200 and its first 4096 bytes hold "running:1".
// Transport failures (the time limit included) are returned as the client
// words them; another status gives "irsdk: sim status returned <code reason>".
Result<bool> CheckSimStatus(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace kivo::irsdk
