/*
 * Answers for a build without the window backend: NewWindowApp only ever fails.
 */
#include "webview/window_backend.h"

namespace kivo::webview {

bool WindowBackendBuilt() { return false; }

Result<std::unique_ptr<App>> NewWindowApp(AppOptions) {
  return Fail("this build has no window backend; set KIVO_WEBVIEW=headless");
}

}  // namespace kivo::webview
