// What the WebKitGTK backend's parts share. One GTK thread is the runtime's
// UI thread: it owns the web context, every offscreen web view and every
// callback into the client. WebKit's own web and network processes are the
// renderer and utility processes; the page's half of the message router runs
// on the UI thread behind the page script's messages.
#pragma once

#include <string>

// Before GLib, whose TRUE and FALSE macros would break the platform layer's.
#include "cef/cef.h"
#include "cef/engine/page_router.h"
#include "d3d/d3d11.h"

#include <webkit2/webkit2.h>

namespace cef::webkit {

// The engine's own scheme: "kivo-engine://policy/?url=<address>" asks the
// client's request hooks about an address the page wants to open a socket to.
inline constexpr char kEngineScheme[] = "kivo-engine";

// Every document's policy, as if sent in a header: loads from anywhere but
// the runtime's custom schemes, and sockets to anything but loopback, never
// start, and no worker runs (a worker runs none of the page script's checks).
// What is left is asked of the client per request.
std::string ContentSecurityPolicy(const std::string& customSchemes);

// The script injected at the start of every document: the router's window
// functions, console lines, errors and blocked loads posted to the engine.
// `secret` is the browser's (internal::RouterFunctions).
std::string PageScript(const std::string& secret);
using internal::kCancelFunction;
using internal::kQueryFunction;
inline constexpr char kMessageHandler[] = "kivo";
// The page's word on where it draws: (x, y, width, height) in page pixels.
inline constexpr char kAreaFunction[] = "kivoDrawnArea";
// The engine's own: (x, y, width, height) scrolls the document to (x, y)
// once it has the view's size and keeps it there, resolving once that is
// drawn.
inline constexpr char kScrollFunction[] = "__kivoScrollTo";

// "software" makes the engine draw unaccelerated, its frames the view's
// snapshots: exact, but on this machine's software GL dearer than the
// compositor (see the README); anything else composites with acceleration.
inline constexpr char kRenderingVariable[] = "KIVO_OVERLAY_RENDERING";

// A stream over a resource handler's body, read piece by piece.
GInputStream* NewHandlerStream(CefRefPtr<CefResourceHandler> handler);

class Browser;
// The browser showing the view, or null (UI thread).
CefRefPtr<Browser> FindBrowser(WebKitWebView* view);

}  // namespace cef::webkit
