#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <system_error>
#include <utility>

#include "webview/window_backend.h"

namespace kivo::webview {

namespace {

// Only its owner (this user or root) may change what the program runs.
Result<void> CheckOwned(const struct stat& st, const std::filesystem::path& path) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return Fail(path.string() + " belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Fail(path.string() + " can be changed by other users");
  return {};
}

// `regular`: a file, else a folder; a link is neither.
Result<void> CheckEntry(const std::filesystem::path& path, bool regular) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    return Fail(path.string() + ": " + std::generic_category().message(err));
  }
  if (regular ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
    return Fail(path.string() + (regular ? " is not a regular file" : " is not a folder"));
  }
  return CheckOwned(st, path);
}

}  // namespace

bool WindowBackendBuilt() { return KIVO_WINDOW_MODULE_BUILT; }

Result<const WindowModule*> LoadWindowModule(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kWindowModuleFile;
  for (auto [entry, regular] : {std::pair{dir, false}, std::pair{path, true}}) {
    if (auto checked = CheckEntry(entry, regular); !checked) return Fail(std::move(checked.error()));
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(path.string() + " did not load: " + ::dlerror());
  auto entry = reinterpret_cast<const WindowModule* (*)()>(::dlsym(handle, kWindowModuleEntry));
  const WindowModule* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr || module->version != kWindowModuleVersion || module->options_size != sizeof(AppOptions) ||
      module->new_app == nullptr) {
    return Fail(path.string() + " is not this build's window module");
  }
  return module;
}

Result<const WindowModule*> LoadWindowModule() {
  if (!WindowBackendBuilt()) return Fail("this build has no window backend; set KIVO_WEBVIEW=headless");
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("the program's own file: " + ec.message());
  return LoadWindowModule(self.parent_path());
}

}  // namespace kivo::webview
