// Which of the real engines a program runs, chosen once at its first use:
// KIVO_OVERLAY_ENGINE=qt or webkit names one; otherwise WebKit composites
// where a GPU is found, and Qt WebEngine, which draws in software for less
// than WebKit on Mesa's software GL, where none is.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cef/internal.h"

namespace cef {
namespace {

constexpr char kEngineVariable[] = "KIVO_OVERLAY_ENGINE";

bool ChooseQt() {
  if (const char* named = std::getenv(kEngineVariable)) {
    const std::string_view name = named;
    if (name == "qt") return true;
    if (name == "webkit") return false;
    std::fprintf(stderr, "%s=%s names no engine (qt, webkit): chosen by the GPU\n", kEngineVariable, named);
  }
  return !internal::HasRenderNode();
}

bool UsesQt() {
  static const bool qt = ChooseQt();
  return qt;
}

}  // namespace

namespace internal {

bool HasRenderNode() {
  DIR* dir = opendir("/dev/dri");
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir))
    if (std::string_view(entry->d_name).starts_with("renderD") &&
        faccessat(dirfd(dir), entry->d_name, R_OK | W_OK, 0) == 0)
      found = true;
  closedir(dir);
  return found;
}

Engine& GetEngine() { return UsesQt() ? QtEngine() : WebKitEngine(); }
}  // namespace internal

CefString CefEngineVersion() { return UsesQt() ? internal::QtVersion() : internal::WebKitVersion(); }

CefString CefRuntimeLibraryPath() { return UsesQt() ? internal::QtLibrary() : internal::WebKitLibrary(); }

}  // namespace cef
