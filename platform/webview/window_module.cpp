/*
 * Opens the module file, looks up its entry point by name and returns its table only if version,
 * AppOptions size and new_app pass, so options are not handed to a module that lays them out
 * differently.
 */
#include <dlfcn.h>

#include <string>
#include <utility>

#include "pkg/base/module_file.h"
#include "webview/window_backend.h"

namespace kivo::webview {

bool WindowBackendBuilt() { return KIVO_WINDOW_MODULE_BUILT; }

Result<const WindowModule*> LoadWindowModule(const std::filesystem::path& dir) {
  std::string why;
  void* handle = base::OpenModuleFile(dir, kWindowModuleFile, why);
  if (handle == nullptr) return Fail(std::move(why));
  auto entry = reinterpret_cast<const WindowModule* (*)()>(::dlsym(handle, kWindowModuleEntry));
  const WindowModule* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr || module->version != kWindowModuleVersion || module->options_size != sizeof(AppOptions) ||
      module->new_app == nullptr) {
    return Fail((dir / kWindowModuleFile).string() + " is not this build's window module");
  }
  // The table lies in the module's own data, so the handle must not be closed.
  return module;
}

Result<const WindowModule*> LoadWindowModule() {
  // Checked first, so the error names the cause and not a missing file.
  if (!WindowBackendBuilt()) return Fail("this build has no window backend; set KIVO_WEBVIEW=headless");
  std::string why;
  const std::filesystem::path dir = base::ProgramFolder(why);
  if (dir.empty()) return Fail(std::move(why));
  return LoadWindowModule(dir);
}

}  // namespace kivo::webview
