// The window backend: GTK 3 and WebKitGTK, with an Ayatana tray. Built only
// where those libraries are installed.
#pragma once

#include <memory>

#include "webview/app.h"

namespace kivo::webview {

bool WindowBackendBuilt();

// Fails where the backend is not built or no display can be opened.
Result<std::unique_ptr<App>> NewWindowApp(AppOptions options);

}  // namespace kivo::webview
