#include "webview/app.h"

#include <cstdlib>
#include <string_view>

#include "webview/headless.h"
#include "webview/window_backend.h"

namespace kivo::webview {

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

Backend ChooseBackend() {
  const char* wanted = std::getenv("KIVO_WEBVIEW");
  if (wanted != nullptr && std::string_view(wanted) == "headless") return Backend::kHeadless;
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) return Backend::kHeadless;
  return WindowBackendBuilt() ? Backend::kWindow : Backend::kHeadless;
}

Result<std::unique_ptr<App>> App::New(AppOptions options) {
  Backend backend = options.backend == Backend::kAuto ? ChooseBackend() : options.backend;
  if (backend == Backend::kWindow) return NewWindowApp(std::move(options));
  return NewHeadlessApp(std::move(options));
}

}  // namespace kivo::webview
