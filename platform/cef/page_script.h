// The parts of the script every document runs first that both real engines
// share; each engine composes its own script around them (how messages
// reach the engine and how a load is asked about are its own).
#pragma once

#include <string>

namespace cef::internal {

// Holds sockets, event sources, XMLHttpRequest and beacons to the script's
// `allowed(url)`, with `open` the native XMLHttpRequest open; defines
// `resolve(url)` and `refuse(url)` for the engine's own fetch().
std::string ConnectionGuards();

// The router's window functions (QUERY, CANCEL) and the drawn area's (AREA)
// over the script's `post(message)`, and window.__kivoBridge, through which
// the engine answers queries.
std::string RouterFunctions();

}  // namespace cef::internal
