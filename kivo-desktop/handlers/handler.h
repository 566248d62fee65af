// The HTTP shape of the main window's assets: a handler answers one request
// synchronously, and a middleware wraps a handler in another. Handlers keep no
// state of their own, so the framework may call them from several threads.
#pragma once

#include <functional>

#include "pkg/localserver/server.h"

namespace kivo::handlers {

using Request = localserver::Request;
using Response = localserver::Response;
using Handler = std::function<Response(const Request&)>;
using Middleware = std::function<Handler(Handler next)>;

// `handler` behind `layers`, the first of them outermost.
Handler Chain(std::initializer_list<Middleware> layers, Handler handler);

// A 302 answer to `location`.
Response Redirect(std::string location);

}  // namespace kivo::handlers
