// The headless backend: the windows and tray are models, and the pages,
// the runtime script, the bridge (POST /kivo/call) and the events (a stream
// at /kivo/events) are served on 127.0.0.1 to a browser. Every request must
// name this server in Host and must come from its origin when it says where
// it comes from (and always, for a call). Calls and events must carry the
// per-run token in their kTokenHeader: the address printed on standard error
// hands it to the page in its fragment, which the browser never sends, and
// the page runtime keeps it for the tab. The browser's clipboard is the page's.
#pragma once

#include <memory>

#include "webview/app.h"

namespace kivo::webview {

Result<std::unique_ptr<App>> NewHeadlessApp(AppOptions options);

}  // namespace kivo::webview
