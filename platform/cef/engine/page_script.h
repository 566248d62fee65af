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
// the engine answers queries; `routed(message)` posts with the document's
// key, first the document's own message ('document'), which alone carries
// the engine's `secret`: the page's own scripts run after it and cannot read
// it, so a document message they write is told from the engine's.
std::string RouterFunctions(const std::string& secret);

// The document kept scrolled to `origin` (the view's corner in the page,
// `[0, 0]` until the engine moves it): nothing else scrolls it (a press held
// at the view's edge would, dragging a selection). `moveTo(x, y, width,
// height)` scrolls it to (x, y) once it has the view's new size (before,
// the scroll would stop at the old size's end) and resolves three animation
// frames later, when the engine's pipeline (which holds a frame or two) has
// drawn it.
std::string ScrollPin();

}  // namespace cef::internal
