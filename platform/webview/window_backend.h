// The window backend: GTK 3 and WebKitGTK, with an Ayatana tray. It is a
// module beside the program (kWindowModuleFile), built only where those
// libraries are installed and loaded only when a window is wanted, so that a
// headless run never maps the toolkit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "webview/app.h"

namespace kivo::webview {

inline constexpr char kWindowModuleFile[] = "kivo-window.so";

// Whether this build made the module.
bool WindowBackendBuilt();

// What the module hands the program. Both come from one build; the version
// and size refuse a module left from another.
struct WindowModule {
  std::uint32_t version;
  std::size_t options_size;
  Result<std::unique_ptr<App>> (*new_app)(AppOptions options);
};
inline constexpr std::uint32_t kWindowModuleVersion = 1;
inline constexpr char kWindowModuleEntry[] = "kivo_window_module";

// The module beside the running program; fails where this build made none.
Result<const WindowModule*> LoadWindowModule();
// The module in `dir`, kept loaded for the life of the process.
// Refused when the file or its folder is a link, or is writable by anyone but
// its owner, or is owned by someone other than this user or root.
Result<const WindowModule*> LoadWindowModule(const std::filesystem::path& dir);

}  // namespace kivo::webview

extern "C" const kivo::webview::WindowModule* kivo_window_module();
