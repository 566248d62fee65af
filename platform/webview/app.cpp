#include "webview/app.h"

#include <cstdio>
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
  const bool chosen = options.backend == Backend::kAuto;
  Backend backend = chosen ? ChooseBackend() : options.backend;
  if (backend != Backend::kWindow) return NewHeadlessApp(std::move(options));
  Result<const WindowModule*> module = LoadWindowModule();
  if (module) return (*module)->new_app(std::move(options));
  if (!chosen) return Fail(Wrap(std::move(module.error()), "the window backend"));
  // A window backend that cannot be loaded leaves the program as a build
  // without one would be: headless.
  // The program's log goes to the console too: one line, not two.
  if (options.logger) {
    options.logger->Warn("Running headless", {{"reason", module.error().message()}});
  } else {
    std::fprintf(stderr, "%s; running headless\n", module.error().message().c_str());
  }
  return NewHeadlessApp(std::move(options));
}

}  // namespace kivo::webview
