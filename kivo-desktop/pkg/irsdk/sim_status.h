// The sim's local status endpoint: whether the sim is running. Plain HTTP on
// loopback, bounded by an overall time limit; at most the first 4096 bytes of
// the answer are read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/base/error.h"

namespace kivo::irsdk {

// The sim's own port for the endpoint.
inline constexpr std::uint16_t kSimStatusPort = 32034;

// The port this run asks: kSimStatusPort, or in development builds the
// environment's KIVO_SIM_STATUS_PORT, where a stand-in sim of a namespaced
// run (shm::SimNamespace) listens. A value that is not a port is refused: the
// program reports it and exits with status 2.
std::uint16_t SimStatusPort();

// "http://127.0.0.1:<port>/get_sim_status?object=simStatus".
std::string SimStatusURL(std::uint16_t port = SimStatusPort());

// True when the answer is 200 and its first 4096 bytes hold "running:1".
// Transport failures (the time limit included) are returned as the client
// words them; another status gives "irsdk: sim status returned <code reason>".
Result<bool> CheckSimStatus(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace kivo::irsdk
